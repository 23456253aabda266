// The payload packager: ELF checks, relocation lists, gzip member, in-place
// excess and the generated constants.
#include "payload_pack.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace payload {
namespace {

// ELF64 constants used here.
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint64_t SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_LORESERVE = 0xff00;
constexpr uint16_t SHN_ABS = 0xfff1;
constexpr uint16_t SHN_XINDEX = 0xffff;

// x86-64 relocation types that can occur in the kernel proper.
constexpr uint32_t R_NONE = 0, R_64 = 1, R_PC32 = 2, R_PLT32 = 4, R_32 = 10, R_32S = 11,
                   R_PC64 = 24;

struct segment {
    unsigned index;  // program header number
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
    bool percpu;     // linked at virtual address 0
};

struct section {
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size, entsize;
    uint32_t link, info;
};

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

[[noreturn]] void fail(const std::string &msg) { throw pack_error(msg); }

struct elf_reader {
    const std::vector<uint8_t> &b;
    template <class T> T get(uint64_t off) const
    {
        if (off > b.size() || sizeof(T) > b.size() - off)
            fail("ELF file truncated: field at " + hex(off) + " lies beyond its end");
        T v;
        std::memcpy(&v, b.data() + off, sizeof(T));
        return v;
    }
    void need(uint64_t off, uint64_t len, const std::string &what) const
    {
        if (off > b.size() || len > b.size() - off)
            fail("ELF file truncated: " + what + " at " + hex(off) + "+" + hex(len) +
                 " lies beyond its end");
    }
};

struct elf_file {
    uint64_t entry = 0, phoff = 0, shoff = 0;
    uint16_t phnum = 0, shnum = 0, shstrndx = 0;
    std::vector<segment> loads;
    uint64_t image_end = 0;  // end of every segment's file data
    std::vector<section> sections;
};

elf_file parse(const std::vector<uint8_t> &bytes)
{
    elf_reader r{bytes};
    elf_file f;
    r.need(0, 64, "ELF header");
    if (std::memcmp(bytes.data(), "\x7f" "ELF", 4) != 0)
        fail("not an ELF file (bad magic)");
    if (bytes[4] != 2 || bytes[5] != 1)
        fail("not a little-endian ELF64 file");
    if (r.get<uint16_t>(0x10) != 2)
        fail("ELF file is not an executable (e_type " + hex(r.get<uint16_t>(0x10)) + ")");
    if (r.get<uint16_t>(0x12) != 62)
        fail("ELF file is not for x86-64 (e_machine " + hex(r.get<uint16_t>(0x12)) + ")");
    f.entry = r.get<uint64_t>(0x18);
    f.phoff = r.get<uint64_t>(0x20);
    f.shoff = r.get<uint64_t>(0x28);
    f.phnum = r.get<uint16_t>(0x38);
    f.shnum = r.get<uint16_t>(0x3c);
    f.shstrndx = r.get<uint16_t>(0x3e);
    if (r.get<uint16_t>(0x36) != 56)
        fail("program header size is not 56");
    if (f.phnum == 0)
        fail("ELF file has no program headers");
    r.need(f.phoff, (uint64_t)f.phnum * 56, "program headers");
    f.image_end = f.phoff + (uint64_t)f.phnum * 56;
    bool have_percpu = false;
    for (unsigned i = 0; i < f.phnum; ++i) {
        uint64_t ph = f.phoff + (uint64_t)i * 56;
        uint32_t type = r.get<uint32_t>(ph);
        uint64_t offset = r.get<uint64_t>(ph + 0x08);
        uint64_t filesz = r.get<uint64_t>(ph + 0x20);
        r.need(offset, filesz, "data of program header " + std::to_string(i));
        f.image_end = std::max(f.image_end, offset + filesz);
        if (type != PT_LOAD)
            continue;
        segment s{i,
                  offset,
                  r.get<uint64_t>(ph + 0x10),
                  r.get<uint64_t>(ph + 0x18),
                  filesz,
                  r.get<uint64_t>(ph + 0x28),
                  r.get<uint64_t>(ph + 0x30),
                  false};
        std::string name = "load segment " + std::to_string(f.loads.size()) +
                           " (program header " + std::to_string(i) + ")";
        if (s.align == 0 || s.align % segment_align)
            fail(name + ": alignment " + hex(s.align) + " is not a multiple of 2 MiB");
        if (s.filesz > s.memsz)
            fail(name + ": file size " + hex(s.filesz) + " exceeds memory size " + hex(s.memsz));
        if (s.paddr < phys_base)
            fail(name + ": physical address " + hex(s.paddr) + " below " + hex(phys_base));
        if (f.loads.empty() && s.paddr != phys_base)
            fail(name + ": the first load segment must start at physical " + hex(phys_base) +
                 ", not " + hex(s.paddr));
        if (s.vaddr == 0) {
            if (have_percpu)
                fail(name + ": a second segment linked at virtual address 0");
            s.percpu = have_percpu = true;
        } else if (s.vaddr != kernel_map_base + s.paddr) {
            fail(name + ": virtual address " + hex(s.vaddr) +
                 " is neither KERNEL_MAP_BASE + physical address (" +
                 hex(kernel_map_base + s.paddr) + ") nor 0");
        }
        uint64_t dest = s.paddr - phys_base;
        if (dest > s.offset)
            fail(name + ": destination offset " + hex(dest) + " lies above its source offset " +
                 hex(s.offset) + "; moving it would overwrite data not yet moved");
        if (!f.loads.empty()) {
            const segment &p = f.loads.back();
            if (s.paddr < p.paddr + p.memsz)
                fail(name + ": physical address " + hex(s.paddr) +
                     " is not above the end of the previous load segment (" +
                     hex(p.paddr + p.memsz) + "); segments must be in ascending order");
            if (s.offset < p.offset + p.filesz)
                fail(name + ": file data at " + hex(s.offset) +
                     " is not above the previous load segment's (ending at " +
                     hex(p.offset + p.filesz) + "); segments must be in ascending order");
        }
        if (s.paddr + s.memsz - phys_base > kernel_map_size)
            fail(name + ": ends beyond the 1 GiB kernel mapping");
        f.loads.push_back(s);
    }
    if (f.loads.empty())
        fail("ELF file has no load segment");

    if (f.shoff && f.shnum) {
        if (r.get<uint16_t>(0x3a) != 64)
            fail("section header size is not 64");
        r.need(f.shoff, (uint64_t)f.shnum * 64, "section headers");
        for (unsigned i = 0; i < f.shnum; ++i) {
            uint64_t sh = f.shoff + (uint64_t)i * 64;
            section s;
            uint32_t name = r.get<uint32_t>(sh);
            s.type = r.get<uint32_t>(sh + 4);
            s.flags = r.get<uint64_t>(sh + 8);
            s.addr = r.get<uint64_t>(sh + 0x10);
            s.offset = r.get<uint64_t>(sh + 0x18);
            s.size = r.get<uint64_t>(sh + 0x20);
            s.link = r.get<uint32_t>(sh + 0x28);
            s.info = r.get<uint32_t>(sh + 0x2c);
            s.entsize = r.get<uint64_t>(sh + 0x38);
            s.name = std::to_string(name);  // resolved below
            if (s.type != SHT_NOBITS)
                r.need(s.offset, s.size, "section " + std::to_string(i));
            f.sections.push_back(s);
        }
        if (f.shstrndx < f.sections.size()) {
            const section &strs = f.sections[f.shstrndx];
            for (section &s : f.sections) {
                uint64_t off = std::stoull(s.name);
                std::string n;
                for (uint64_t k = off; k < strs.size && bytes[strs.offset + k]; ++k)
                    n += (char)bytes[strs.offset + k];
                s.name = n;
            }
        }
    }
    return f;
}

// The load segment whose file data holds [vaddr, vaddr + len), or null.
const segment *segment_of(const elf_file &f, uint64_t vaddr, uint64_t len)
{
    for (const segment &s : f.loads)
        if (vaddr >= s.vaddr && vaddr - s.vaddr <= s.filesz && len <= s.filesz - (vaddr - s.vaddr))
            return &s;
    return nullptr;
}

struct symbol {
    std::string name;
    uint64_t value;
    uint16_t shndx;
};

std::vector<symbol> read_symbols(const elf_file &f, const std::vector<uint8_t> &b,
                                 unsigned symtab_index)
{
    elf_reader r{b};
    const section &st = f.sections[symtab_index];
    if (st.type != SHT_SYMTAB)
        fail("relocation section refers to section " + std::to_string(symtab_index) +
             ", which is not a symbol table");
    if (st.link >= f.sections.size())
        fail("symbol table without string table");
    const section &strs = f.sections[st.link];
    std::vector<symbol> syms;
    for (uint64_t off = 0; off + 24 <= st.size; off += 24) {
        uint64_t e = st.offset + off;
        symbol s;
        uint32_t name = r.get<uint32_t>(e);
        s.shndx = r.get<uint16_t>(e + 6);
        s.value = r.get<uint64_t>(e + 8);
        for (uint64_t k = name; k < strs.size && b[strs.offset + k]; ++k)
            s.name += (char)b[strs.offset + k];
        syms.push_back(s);
    }
    return syms;
}

const char *type_name(uint32_t t)
{
    switch (t) {
    case R_64: return "R_X86_64_64";
    case R_PC32: return "R_X86_64_PC32";
    case R_PLT32: return "R_X86_64_PLT32";
    case R_32: return "R_X86_64_32";
    case R_32S: return "R_X86_64_32S";
    case R_PC64: return "R_X86_64_PC64";
    default: return "unknown";
    }
}

// Offset of the zero-initialised data from the first load address: the
// symbol __bss_start when the ELF file defines it, else the end of the last
// load segment's file data.
uint64_t find_bss_offset(const elf_file &f, const std::vector<uint8_t> &b)
{
    for (unsigned i = 0; i < f.sections.size(); ++i) {
        if (f.sections[i].type != SHT_SYMTAB)
            continue;
        for (const symbol &s : read_symbols(f, b, i)) {
            if (s.name != "__bss_start" || s.shndx == SHN_UNDEF)
                continue;
            if (s.value < kernel_map_base + phys_base)
                fail("__bss_start " + hex(s.value) + " lies below the start of the image");
            return s.value - kernel_map_base - phys_base;
        }
    }
    const segment &last = f.loads.back();
    return last.paddr + last.filesz - phys_base;
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back((uint8_t)(x >> (8 * i)));
}

} // namespace

void derive_relocations(const std::vector<uint8_t> &bytes, packed_payload &out)
{
    elf_file f = parse(bytes);
    elf_reader r{bytes};
    out.bss_offset = find_bss_offset(f, bytes);
    out.relocs64.clear();
    out.relocs_inv32.clear();
    out.relocs32.clear();

    const segment *percpu = nullptr;
    for (const segment &s : f.loads)
        if (s.percpu)
            percpu = &s;
    // Whether a section lies in the per-CPU area.
    auto section_is_percpu = [&](uint16_t shndx) {
        if (!percpu || shndx >= f.sections.size())
            return false;
        const section &s = f.sections[shndx];
        return (s.flags & SHF_ALLOC) && s.addr >= percpu->vaddr &&
               s.addr + s.size <= percpu->vaddr + percpu->memsz && s.addr < kernel_map_base;
    };

    bool have_relocations = false;
    for (unsigned i = 0; i < f.sections.size(); ++i) {
        const section &rs = f.sections[i];
        if (rs.type == SHT_REL)
            fail("section " + rs.name + ": REL relocations are not supported (x86-64 uses RELA)");
        if (rs.type != SHT_RELA)
            continue;
        if (rs.info >= f.sections.size())
            fail("section " + rs.name + " applies to a section that does not exist");
        const section &target_sec = f.sections[rs.info];
        if (!(target_sec.flags & SHF_ALLOC))
            continue;  // debugging information and other unloaded data
        have_relocations = true;
        if (rs.link >= f.sections.size())
            fail("section " + rs.name + " has no symbol table");
        std::vector<symbol> syms = read_symbols(f, bytes, rs.link);
        for (uint64_t off = 0; off + 24 <= rs.size; off += 24) {
            uint64_t e = rs.offset + off;
            uint64_t where = r.get<uint64_t>(e);
            uint64_t info = r.get<uint64_t>(e + 8);
            uint32_t type = (uint32_t)info;
            uint32_t symi = (uint32_t)(info >> 32);
            if (type == R_NONE)
                continue;
            if (symi >= syms.size())
                fail("section " + rs.name + ": relocation at " + hex(where) +
                     " names symbol " + std::to_string(symi) + ", which does not exist");
            const symbol &sym = syms[symi];
            std::string what = std::string(type_name(type)) + " at " + hex(where) + " in " +
                               target_sec.name + " against " +
                               (sym.name.empty() ? "a section" : sym.name);
            unsigned width;
            switch (type) {
            case R_64: case R_PC64: width = 8; break;
            case R_PC32: case R_PLT32: case R_32: case R_32S: width = 4; break;
            default:
                fail("unsupported relocation type " + std::to_string(type) + " at " + hex(where) +
                     " in " + target_sec.name);
            }
            if (sym.shndx == SHN_UNDEF)
                continue;  // an undefined weak symbol: the value 0 does not move
            if (sym.shndx == SHN_XINDEX)
                fail(what + ": extended section indices are not supported");
            bool absolute = sym.shndx == SHN_ABS ||
                            (sym.shndx >= SHN_LORESERVE) ||
                            (sym.shndx < f.sections.size() &&
                             !(f.sections[sym.shndx].flags & SHF_ALLOC));
            bool target_percpu = !absolute && section_is_percpu(sym.shndx);
            bool site_percpu = section_is_percpu((uint16_t)rs.info);

            std::vector<uint32_t> *list = nullptr;
            switch (type) {
            case R_64:
                if (!absolute && !target_percpu)
                    list = &out.relocs64;
                break;
            case R_32:
            case R_32S:
                if (!absolute && !target_percpu)
                    list = &out.relocs32;
                break;
            case R_PC32:
            case R_PLT32:
                // A PC-relative reference moves with its site; only one from
                // the kernel mapping to the fixed per-CPU area changes.
                if (target_percpu && !site_percpu)
                    list = &out.relocs_inv32;
                break;
            case R_PC64:
                if (target_percpu && !site_percpu)
                    fail(what + ": a 64-bit PC-relative reference to the per-CPU area cannot be "
                                "listed");
                break;
            }
            if (!list)
                continue;

            const segment *seg = segment_of(f, where, width);
            if (!seg)
                fail("relocation site out of range: " + what +
                     " does not lie in the file data of a load segment");
            uint64_t image_off = seg->paddr + (where - seg->vaddr) - phys_base;
            uint64_t kaddr = kernel_map_base + phys_base + image_off;
            if (image_off > out.bss_offset)
                fail("relocation site out of range: " + what + " lies at offset " +
                     hex(image_off) + ", above PAYLOAD_BSS_OFFSET " + hex(out.bss_offset));
            if ((uint64_t)(int64_t)(int32_t)(uint32_t)kaddr != kaddr)
                fail("relocation site out of range: " + what + " at kernel address " +
                     hex(kaddr) + " does not fit a sign-extended 32-bit entry");
            list->push_back((uint32_t)kaddr);
        }
    }
    if (!have_relocations)
        fail("no relocation sections for loaded sections: link the kernel proper with "
             "--emit-relocs");
    for (auto *list : {&out.relocs64, &out.relocs_inv32, &out.relocs32}) {
        std::sort(list->begin(), list->end());
        auto dup = std::adjacent_find(list->begin(), list->end());
        if (dup != list->end())
            fail("relocation site " + hex(kernel_map_base | *dup) +
                 " is listed twice; it would be adjusted twice");
    }
    // The image: everything up to the end of the segments' file data, with
    // the section headers dropped.
    out.elf_image.assign(bytes.begin(), bytes.begin() + f.image_end);
    std::memset(out.elf_image.data() + 0x28, 0, 8);  // e_shoff
    std::memset(out.elf_image.data() + 0x3a, 0, 6);  // e_shentsize, e_shnum, e_shstrndx

    uint64_t end = 0;
    for (const segment &s : f.loads)
        end = std::max(end, s.paddr + s.memsz);
    out.mem_size = end - phys_base;
    if (out.bss_offset > out.mem_size)
        fail("PAYLOAD_BSS_OFFSET " + hex(out.bss_offset) + " lies beyond the memory span " +
             hex(out.mem_size));
    const segment &text = f.loads.front();
    out.text_size = (text.memsz + segment_align - 1) & ~(segment_align - 1);
    if (f.loads.size() > 1 && phys_base + out.text_size > f.loads[1].paddr)
        fail("the text segment rounded up to 2 MiB (" + hex(out.text_size) +
             ") overlaps the next load segment at " + hex(f.loads[1].paddr));

    if (f.entry < phys_base || !std::any_of(f.loads.begin(), f.loads.end(), [&](const segment &s) {
            return f.entry >= s.paddr && f.entry < s.paddr + s.filesz;
        }))
        fail("entry point " + hex(f.entry) + " is not a physical address inside a load segment");
    out.entry_offset = f.entry - phys_base;
}

std::vector<uint8_t> gzip_member(const std::vector<uint8_t> &data)
{
    // The densest deflate data the compressor can make; the boot image's
    // inflater reads any valid deflate stream.
    libdeflate_compressor *c = libdeflate_alloc_compressor(12);
    if (!c)
        fail("cannot set up the deflate compressor");
    std::vector<uint8_t> out = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
    size_t header = out.size();
    out.resize(header + libdeflate_deflate_compress_bound(c, data.size()));
    size_t made = libdeflate_deflate_compress(c, data.data(), data.size(), out.data() + header,
                                              out.size() - header);
    libdeflate_free_compressor(c);
    if (made == 0)
        fail("deflate failed: the output does not fit its bound");
    out.resize(header + made);
    uint32_t crc = (uint32_t)crc32(0, Z_NULL, 0);
    for (size_t off = 0; off < data.size(); off += 1u << 30)
        crc = (uint32_t)crc32(crc, data.data() + off,
                              (uInt)std::min<size_t>(data.size() - off, 1u << 30));
    put32(out, crc);
    put32(out, (uint32_t)data.size());
    return out;
}

uint64_t measure_inplace_excess(const std::vector<uint8_t> &member,
                                const std::vector<uint8_t> &expected)
{
    if (member.size() < 18)
        fail("gzip member too short");
    std::vector<uint8_t> out(expected.size() + 1);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        fail("inflateInit2 failed");
    const size_t header = 10;
    z.next_in = const_cast<Bytef *>(member.data() + header);
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    size_t in_left = member.size() - header;
    int64_t excess = 0;
    int ret = Z_OK;
    while (ret == Z_OK && in_left) {
        z.avail_in = 1;
        ret = inflate(&z, Z_NO_FLUSH);
        in_left -= 1 - z.avail_in;
        int64_t ahead = (int64_t)z.total_out - (int64_t)(header + z.total_in);
        excess = std::max(excess, ahead);
    }
    uint64_t produced = z.total_out;
    inflateEnd(&z);
    if (ret != Z_STREAM_END)
        fail("the gzip member does not inflate back (zlib code " + std::to_string(ret) + ")");
    if (produced != expected.size() || !std::equal(expected.begin(), expected.end(), out.begin()))
        fail("the gzip member inflates to something other than the payload");
    return (uint64_t)excess;
}

packed_payload pack(const std::vector<uint8_t> &elf)
{
    packed_payload p;
    derive_relocations(elf, p);
    p.content = p.elf_image;
    put32(p.content, 0);
    for (uint32_t e : p.relocs64)
        put32(p.content, e);
    put32(p.content, 0);
    for (uint32_t e : p.relocs_inv32)
        put32(p.content, e);
    put32(p.content, 0);
    for (uint32_t e : p.relocs32)
        put32(p.content, e);
    if (p.content.size() > 0xffffffffull)
        fail("payload of " + hex(p.content.size()) + " bytes does not fit payload_output_size");
    p.gzip = gzip_member(p.content);
    if (p.gzip.size() > 0xffffffffull)
        fail("gzip member does not fit payload_input_size");
    p.input_size = p.gzip.size();
    p.output_size = p.content.size();
    p.inplace_excess = measure_inplace_excess(p.gzip, p.content);
    return p;
}

std::string constants_header(const packed_payload &p, const std::string &source_name,
                             const std::string &guard_name)
{
    std::string guard = "VMK_";
    for (char c : guard_name.substr(guard_name.find_last_of('/') + 1))
        guard += std::isalnum((unsigned char)c) ? (char)std::toupper((unsigned char)c) : '_';
    std::string s;
    s += "/* Generated by the payload packager from " + source_name + "; do not edit.\n";
    s += " * Plain numbers for C++, assembly and linker scripts. */\n";
    s += "#ifndef " + guard + "\n#define " + guard + "\n";
    auto def = [&](const char *name, uint64_t v, const char *what) {
        s += "/* " + std::string(what) + " */\n#define " + name + " " + hex(v) + "\n";
    };
    def("PAYLOAD_INPUT_SIZE", p.input_size, "bytes of the gzip member");
    def("PAYLOAD_OUTPUT_SIZE", p.output_size, "bytes of the decompressed payload (ELF image and lists)");
    def("PAYLOAD_MEM_SIZE", p.mem_size, "first load address to the end of the zero-initialised data");
    def("PAYLOAD_TEXT_SIZE", p.text_size, "text at the start of the image, rounded up to 2 MiB");
    def("PAYLOAD_BSS_OFFSET", p.bss_offset, "offset of the zero-initialised data; highest relocation site");
    def("PAYLOAD_INPLACE_EXCESS", p.inplace_excess,
        "largest lead of inflated bytes over consumed member bytes");
    s += "#endif\n";
    return s;
}

void write_outputs(const packed_payload &p, const output_paths &paths,
                   const std::string &source_name)
{
    std::string header = constants_header(p, source_name, paths.header);
    struct item {
        std::string path;
        const void *data;
        size_t size;
        std::string tmp;
    };
    std::vector<item> items;
    if (!paths.gzip.empty())
        items.push_back({paths.gzip, p.gzip.data(), p.gzip.size(), {}});
    if (!paths.content.empty())
        items.push_back({paths.content, p.content.data(), p.content.size(), {}});
    if (!paths.header.empty())
        items.push_back({paths.header, header.data(), header.size(), {}});
    auto cleanup = [&]() {
        for (item &it : items)
            if (!it.tmp.empty())
                std::remove(it.tmp.c_str());
    };
    for (item &it : items) {
        it.tmp = it.path + ".tmp." + std::to_string(getpid());
        FILE *f = std::fopen(it.tmp.c_str(), "wb");
        bool ok = f && std::fwrite(it.data, 1, it.size, f) == it.size;
        ok = f && std::fflush(f) == 0 && ok;
        if (f && std::fclose(f) != 0)
            ok = false;
        if (!ok) {
            std::string err = std::strerror(errno);
            cleanup();
            fail("cannot write " + it.tmp + ": " + err);
        }
    }
    for (item &it : items) {
        if (std::rename(it.tmp.c_str(), it.path.c_str()) != 0) {
            std::string err = std::strerror(errno);
            cleanup();
            fail("cannot rename " + it.tmp + " to " + it.path + ": " + err);
        }
        it.tmp.clear();
    }
}

} // namespace payload
