// A small ELF64 builder for packager tests: load segments with one section
// each, a symbol table and RELA relocations, laid out like a linked kernel
// proper.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_elf {

constexpr uint64_t kmap = 0xffffffff80000000ull;
constexpr uint16_t shn_abs = 0xfff1;

// Each one yields a program header and a section over the same file range. Fields without a
// default must be set by the caller.
struct segment {
    uint32_t type = 1;  // PT_LOAD
    uint64_t offset, vaddr, paddr, filesz, memsz, align = 0x200000;
};

struct symbol {
    std::string name;
    int segment;     // index into segments; -1 absolute, -2 undefined
    uint64_t value;  // virtual address (or the absolute value)
};

// Produces only a RELA record. The bytes at the site keep the fill pattern, so a test that needs a
// real value there has to write it into the built file itself.
struct reloc {
    int segment;     // section (segment) the site lies in
    uint64_t where;  // virtual address of the site
    uint32_t type;
    // Index 0 is the null symbol that build() puts first, so symbols[0] is 1.
    uint32_t symbol; // 1-based index into symbols
    int64_t addend = 0;
};

struct file {
    uint64_t entry = 0x1000080;
    std::vector<segment> segments;
    std::vector<symbol> symbols;
    std::vector<reloc> relocs;
    // Relocations against a section without SHF_ALLOC (debug data).
    std::vector<reloc> debug_relocs;
    // Write relocation sections for the loaded sections (a link without
    // --emit-relocs has none).
    bool emit_relocs = true;
};

// Grows the buffer with zeros when the value would end past it, and never shrinks it. Values are
// stored in host byte order.
template <class T> void put(std::vector<uint8_t> &b, uint64_t off, T v)
{
    if (b.size() < off + sizeof v)
        b.resize(off + sizeof v);
    std::memcpy(b.data() + off, &v, sizeof v);
}

// Rounds up to a multiple of a, which must not be 0: 13 to 8 gives 16, and 16 stays 16.
inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Appends all contents first and notes their offsets, then writes the section headers behind them
// and fills in the ELF and program headers at the front last.
inline std::vector<uint8_t> build(const file &f)
{
    // Reserves the ELF header and program headers. A segment with a lower file offset has its
    // first bytes overwritten by them at the end.
    std::vector<uint8_t> b(64 + 56 * f.segments.size());
    // Segment data: a recognisable byte pattern.
    for (const segment &s : f.segments) {
        if (b.size() < s.offset + s.filesz)
            b.resize(s.offset + s.filesz);
        // The step of 7 is odd, so values repeat only after 256 bytes and a shifted copy within
        // that range is noticed.
        for (uint64_t i = 0; i < s.filesz; ++i)
            b[s.offset + i] = (uint8_t)(i * 7 + 3);
    }
    // Sections: 0 null, 1..n one per segment, then .debug, .rela.<i>...,
    // .rela.debug, .symtab, .strtab, .shstrtab.
    struct sec {
        std::string name;
        uint32_t type;
        uint64_t flags, addr, offset, size;
        uint32_t link, info;
        uint64_t entsize;
    };
    std::vector<sec> secs = {{"", 0, 0, 0, 0, 0, 0, 0, 0}};
    for (size_t i = 0; i < f.segments.size(); ++i) {
        const segment &s = f.segments[i];
        // Type 1 is SHT_PROGBITS; flags 2 | 1 are SHF_ALLOC and SHF_WRITE.
        secs.push_back({"seg" + std::to_string(i), 1, 2 | 1, s.vaddr, s.offset, s.filesz, 0, 0, 0});
    }
    size_t n = f.segments.size();
    size_t debug_index = secs.size();
    uint64_t at = align_up(b.size(), 8);
    b.resize(at + 16);
    secs.push_back({".debug", 1, 0, 0, at, 16, 0, 0, 0});
    // Worked out ahead because the relocation sections link to a table that is added after them.
    // With two segments secs holds 4 entries here and 3 relocation sections follow, so .symtab is
    // number 7.
    size_t symtab_index = secs.size() + n + 1;
    // One pass per segment, and a last one with i == n for the debug relocations.
    for (size_t i = 0; i <= n; ++i) {
        const std::vector<reloc> &list = f.relocs;
        bool loaded = i < n;
        std::vector<uint8_t> data;
        auto emit = [&](const reloc &r) {
            size_t o = data.size();
            put<uint64_t>(data, o, r.where);
            // r_info keeps the symbol index in the high 32 bits and the type in the low 32.
            put<uint64_t>(data, o + 8, ((uint64_t)r.symbol << 32) | r.type);
            put<int64_t>(data, o + 16, r.addend);
        };
        if (i < n) {
            for (const reloc &r : list)
                if (r.segment == (int)i)
                    emit(r);
        } else {
            for (const reloc &r : f.debug_relocs)
                emit(r);
        }
        at = align_up(b.size(), 8);
        b.resize(at);
        b.insert(b.end(), data.begin(), data.end());
        // Without emit_relocs the section becomes type 0 (SHT_NULL) instead of being dropped, so
        // the later section indices, symtab_index among them, stay right. The info field names the
        // section the records apply to, which is i + 1 because of the null section.
        secs.push_back({i < n ? ".rela.seg" + std::to_string(i) : ".rela.debug",
                        loaded && !f.emit_relocs ? 0u : 4u, 0, 0, at,
                        data.size(), (uint32_t)symtab_index,
                        (uint32_t)(i < n ? i + 1 : debug_index), 24});
    }
    // Symbol table and its strings.
    std::string strtab(1, '\0');
    // Starts with the all-zero symbol that ELF requires at index 0.
    std::vector<uint8_t> syms(24, 0);
    for (const symbol &s : f.symbols) {
        size_t o = syms.size();
        put<uint32_t>(syms, o, (uint32_t)strtab.size());
        strtab += s.name + '\0';
        syms[o + 4] = 0x10;  // global, no type
        syms[o + 5] = 0;
        // Segment 0 is section 1, after the null section; 0 means undefined.
        uint16_t shndx = s.segment == -1 ? shn_abs : s.segment == -2 ? 0 : (uint16_t)(s.segment + 1);
        put<uint16_t>(syms, o + 6, shndx);
        put<uint64_t>(syms, o + 8, s.value);
        put<uint64_t>(syms, o + 16, 0);
    }
    at = align_up(b.size(), 8);
    b.resize(at);
    b.insert(b.end(), syms.begin(), syms.end());
    // The link is the string table's index, so .strtab has to be the very next section.
    secs.push_back({".symtab", 2, 0, 0, at, syms.size(), (uint32_t)(symtab_index + 1), 0, 24});
    at = b.size();
    b.insert(b.end(), strtab.begin(), strtab.end());
    secs.push_back({".strtab", 3, 0, 0, at, strtab.size(), 0, 0, 0});
    std::string shstr(1, '\0');
    std::vector<uint32_t> names;
    for (sec &s : secs) {
        names.push_back(s.name.empty() ? 0 : (uint32_t)shstr.size());
        if (!s.name.empty())
            shstr += s.name + '\0';
    }
    // The table's own name must go in before its bytes are copied and its size is taken.
    names.push_back((uint32_t)shstr.size());
    shstr += std::string(".shstrtab") + '\0';
    at = b.size();
    b.insert(b.end(), shstr.begin(), shstr.end());
    secs.push_back({".shstrtab", 3, 0, 0, at, shstr.size(), 0, 0, 0});
    uint64_t shoff = align_up(b.size(), 8);
    b.resize(shoff + 64 * secs.size());
    for (size_t i = 0; i < secs.size(); ++i) {
        const sec &s = secs[i];
        uint64_t o = shoff + 64 * i;
        put<uint32_t>(b, o, names[i]);
        put<uint32_t>(b, o + 4, s.type);
        put<uint64_t>(b, o + 8, s.flags);
        put<uint64_t>(b, o + 0x10, s.addr);
        put<uint64_t>(b, o + 0x18, s.offset);
        put<uint64_t>(b, o + 0x20, s.size);
        put<uint32_t>(b, o + 0x28, s.link);
        put<uint32_t>(b, o + 0x2c, s.info);
        put<uint64_t>(b, o + 0x30, 8);
        put<uint64_t>(b, o + 0x38, s.entsize);
    }
    // ELF header and program headers.
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    // Class 2 is 64-bit and data 1 little-endian; the remaining bytes are zero.
    std::memcpy(b.data(), ident, 16);
    // 2 is ET_EXEC, and 62 below is the x86-64 machine number.
    put<uint16_t>(b, 0x10, 2);
    put<uint16_t>(b, 0x12, 62);
    put<uint32_t>(b, 0x14, 1);
    put<uint64_t>(b, 0x18, f.entry);
    put<uint64_t>(b, 0x20, 64);
    put<uint64_t>(b, 0x28, shoff);
    put<uint16_t>(b, 0x34, 64);
    put<uint16_t>(b, 0x36, 56);
    put<uint16_t>(b, 0x38, (uint16_t)f.segments.size());
    put<uint16_t>(b, 0x3a, 64);
    put<uint16_t>(b, 0x3c, (uint16_t)secs.size());
    // .shstrtab was added last.
    put<uint16_t>(b, 0x3e, (uint16_t)(secs.size() - 1));
    for (size_t i = 0; i < f.segments.size(); ++i) {
        const segment &s = f.segments[i];
        uint64_t o = 64 + 56 * i;
        put<uint32_t>(b, o, s.type);
        // Readable and writable (PF_R | PF_W).
        put<uint32_t>(b, o + 4, 6);
        put<uint64_t>(b, o + 8, s.offset);
        put<uint64_t>(b, o + 0x10, s.vaddr);
        put<uint64_t>(b, o + 0x18, s.paddr);
        put<uint64_t>(b, o + 0x20, s.filesz);
        put<uint64_t>(b, o + 0x28, s.memsz);
        put<uint64_t>(b, o + 0x30, s.align);
    }
    return b;
}

} // namespace test_elf
