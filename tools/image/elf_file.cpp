/*
 * Reads a little-endian ELF file of either class into one set of 64-bit wide structures. load
 * keeps the raw bytes, then fills segments, sections, symbols and the name index in that order,
 * since symbols need the section table and the index needs the symbols. The lookups, relocations
 * and flatten work later on that stored state. Field reads go through reader, which checks them
 * against the file size, and malformed input ends in a format_error that names the path.
 */
#include "elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace elf {

namespace {

// A view over bytes and a path owned by the caller; it holds references, so both must outlive it.
struct reader {
    const std::vector<uint8_t> &b;
    const std::string &path;

    void need(uint64_t off, uint64_t len) const
    {
        // Subtracting instead of adding off and len keeps a huge value from wrapping past the
        // check. In a 100-byte file, offset 90 with length 20 fails because 20 > 10.
        if (off > b.size() || len > b.size() - off)
            throw format_error(path + ": truncated ELF file (field at " + std::to_string(off) + ")");
    }
    uint64_t u(uint64_t off, unsigned width) const
    {
        need(off, width);
        // Assembles the value byte by byte, lowest first, so it depends on neither host byte order
        // nor alignment: bytes 34 12 give 0x1234. The width can be at most 8.
        uint64_t v = 0;
        for (unsigned i = 0; i < width; i++)
            v |= uint64_t(b[off + i]) << (8 * i);
        return v;
    }
    std::string str(uint64_t tab_off, uint64_t tab_size, uint64_t idx) const
    {
        // An empty table fails here even for index 0.
        if (idx >= tab_size)
            throw format_error(path + ": string index out of range");
        need(tab_off, tab_size);
        const char *p = reinterpret_cast<const char *>(b.data() + tab_off + idx);
        size_t max = tab_size - idx;
        size_t n = strnlen(p, max);
        // No NUL before the end of the table means the name would run into whatever follows it.
        if (n == max)
            throw format_error(path + ": unterminated string");
        return std::string(p, n);
    }
};

} // namespace

file load(const std::string &path)
{
    file f;
    f.path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw format_error(path + ": cannot open");
    f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    reader r{f.bytes, path};
    // The 16 identification bytes must exist before they are indexed directly below.
    r.need(0, 16);
    if (std::memcmp(f.bytes.data(), "\x7f" "ELF", 4) != 0)
        throw format_error(path + ": not an ELF file");
    if (f.bytes[4] != 1 && f.bytes[4] != 2)
        throw format_error(path + ": unknown ELF class");
    if (f.bytes[5] != 1)
        throw format_error(path + ": not a little-endian ELF file");
    f.is64 = f.bytes[4] == 2;
    const unsigned w = f.is64 ? 8 : 4;

    f.type = uint16_t(r.u(16, 2));
    f.machine = uint16_t(r.u(18, 2));
    uint64_t phoff = r.u(f.is64 ? 0x20 : 0x1c, w);
    uint64_t shoff = r.u(f.is64 ? 0x28 : 0x20, w);
    uint64_t phentsize = r.u(f.is64 ? 0x36 : 0x2a, 2);
    uint64_t phnum = r.u(f.is64 ? 0x38 : 0x2c, 2);
    uint64_t shentsize = r.u(f.is64 ? 0x3a : 0x2e, 2);
    uint64_t shnum = r.u(f.is64 ? 0x3c : 0x30, 2);
    uint64_t shstrndx = r.u(f.is64 ? 0x3e : 0x32, 2);
    // Larger entries are accepted because the tables are walked with the stated size; smaller ones
    // would make fields overlap the next entry.
    if (shnum == 0 || shentsize < (f.is64 ? 64u : 40u))
        throw format_error(path + ": no usable section table");
    if (phnum && phentsize < (f.is64 ? 56u : 32u))
        throw format_error(path + ": bad program header size");

    for (uint64_t i = 0; i < phnum; i++) {
        uint64_t p = phoff + i * phentsize;
        // Only the type is kept; it is the first field in both classes, so no case split is
        // needed.
        f.segments.push_back(segment{uint32_t(r.u(p, 4))});
    }

    for (uint64_t i = 0; i < shnum; i++) {
        uint64_t p = shoff + i * shentsize;
        section s;
        if (f.is64) {
            s.type = uint32_t(r.u(p + 4, 4));
            s.flags = r.u(p + 8, 8);
            s.addr = r.u(p + 16, 8);
            s.offset = r.u(p + 24, 8);
            s.size = r.u(p + 32, 8);
            s.link = uint32_t(r.u(p + 40, 4));
            s.info = uint32_t(r.u(p + 44, 4));
            s.entsize = r.u(p + 56, 8);
        } else {
            s.type = uint32_t(r.u(p + 4, 4));
            s.flags = r.u(p + 8, 4);
            s.addr = r.u(p + 12, 4);
            s.offset = r.u(p + 16, 4);
            s.size = r.u(p + 20, 4);
            s.link = uint32_t(r.u(p + 24, 4));
            s.info = uint32_t(r.u(p + 28, 4));
            s.entsize = r.u(p + 36, 4);
        }
        // The name table is itself a section and may come later, so the name's index is parked
        // here as decimal text.
        s.name = std::to_string(r.u(p, 4)); // resolved below
        // A NOBITS section takes no room in the file, so its offset and size say nothing about
        // stored bytes.
        if (s.type != SHT_NOBITS && s.type != 0)
            r.need(s.offset, s.size);
        f.sections.push_back(s);
    }
    if (shstrndx >= f.sections.size())
        throw format_error(path + ": bad section name table index");
    const section &names = f.sections[shstrndx];
    // The loop rewrites names only, so the offset and size read through the reference stay valid,
    // even when it reaches the name table itself.
    for (auto &s : f.sections)
        s.name = r.str(names.offset, names.size, std::stoull(s.name));

    for (const auto &s : f.sections) {
        if (s.type != SHT_SYMTAB)
            continue;
        if (s.link >= f.sections.size())
            throw format_error(path + ": bad symbol string table");
        const section &strs = f.sections[s.link];
        // The step is the fixed entry size of the class, not the section's entsize, and a partial
        // entry at the end is ignored.
        const uint64_t esz = f.is64 ? 24 : 16;
        for (uint64_t off = 0; off + esz <= s.size; off += esz) {
            uint64_t p = s.offset + off;
            symbol y;
            uint64_t name;
            // The two classes order the fields differently: info and section index come before the
            // value in 64-bit files and after the size in 32-bit ones.
            if (f.is64) {
                name = r.u(p, 4);
                uint8_t info = uint8_t(r.u(p + 4, 1));
                // The info byte packs two fields: 0x12 means binding 1 and type 2.
                y.bind = info >> 4;
                y.type = info & 15;
                y.shndx = uint16_t(r.u(p + 6, 2));
                y.value = r.u(p + 8, 8);
                y.size = r.u(p + 16, 8);
            } else {
                name = r.u(p, 4);
                y.value = r.u(p + 4, 4);
                y.size = r.u(p + 8, 4);
                uint8_t info = uint8_t(r.u(p + 12, 1));
                y.bind = info >> 4;
                y.type = info & 15;
                y.shndx = uint16_t(r.u(p + 14, 2));
            }
            y.name = r.str(strs.offset, strs.size, name);
            f.symbols.push_back(y);
        }
        // Just the first symbol table is read.
        break;
    }
    for (size_t i = 0; i < f.symbols.size(); i++) {
        const symbol &y = f.symbols[i];
        // Undefined symbols stay in the symbols vector, where relocations refer to them by index,
        // but cannot be looked up by name.
        if (y.name.empty() || y.shndx == SHN_UNDEF)
            continue;
        auto it = f.by_name.find(y.name);
        // A global definition takes precedence over a local one of the
        // same name.
        if (it == f.by_name.end() || (f.symbols[it->second].bind == 0 && y.bind != 0))
            f.by_name[y.name] = i;
    }
    return f;
}

// Throws instead of returning a default, so a missing symbol cannot pass for address 0.
uint64_t file::sym(const std::string &name) const
{
    auto it = by_name.find(name);
    if (it == by_name.end())
        throw format_error(path + ": symbol " + name + " is not defined");
    return symbols[it->second].value;
}

// Returns the first match or null. The pointer refers into the sections vector, so it is valid as
// long as that vector is not changed.
const section *file::find_section(const std::string &name) const
{
    for (const auto &s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::vector<relocation> file::relocations(const section &s) const
{
    reader r{bytes, path};
    std::vector<relocation> out;
    const bool rela = s.type == SHT_RELA;
    // Entries with an addend are one word longer: 24 against 16 bytes, or 12 against 8. Without
    // one, e.addend keeps its initial value.
    const uint64_t esz = is64 ? (rela ? 24 : 16) : (rela ? 12 : 8);
    for (uint64_t off = 0; off + esz <= s.size; off += esz) {
        uint64_t p = s.offset + off;
        relocation e;
        if (is64) {
            e.offset = r.u(p, 8);
            uint64_t info = r.u(p + 8, 8);
            // The split differs by class: 0x500000002 in a 64-bit file and 0x502 in a 32-bit one
            // both mean type 2, symbol 5.
            e.type = uint32_t(info & 0xffffffff);
            e.sym = uint32_t(info >> 32);
            if (rela)
                e.addend = int64_t(r.u(p + 16, 8));
        } else {
            e.offset = r.u(p, 4);
            uint32_t info = uint32_t(r.u(p + 4, 4));
            e.type = info & 0xff;
            e.sym = info >> 8;
            if (rela)
                e.addend = int32_t(r.u(p + 8, 4));
        }
        out.push_back(e);
    }
    return out;
}

// Section addresses serve directly as offsets into the result, so the image is taken to start at
// address 0. Gaps and NOBITS sections read as zero.
std::vector<uint8_t> file::flatten(uint64_t end) const
{
    std::vector<uint8_t> out(end, 0);
    for (const auto &s : sections) {
        if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS || s.size == 0)
            continue;
        // A section wholly past the end is left out, but one that straddles it is an error: with
        // end 0x1000, 0x200 bytes at 0xf00 would reach 0x1100.
        if (s.addr >= end)
            continue;
        if (s.addr + s.size > end)
            throw format_error(path + ": section " + s.name + " runs past the stored part");
        std::memcpy(out.data() + s.addr, bytes.data() + s.offset, s.size);
    }
    return out;
}

} // namespace elf
