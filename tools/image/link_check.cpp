/*
 * Walks a loaded ELF file and collects a message for each thing that would keep the image from
 * running on its own at more than one address. The passes go from the file header and segments to
 * the section table, then the relocation records the linker kept, then the symbol table. A finding
 * does not end the run: messages gather in one list in that order, and an empty list means the
 * link passed. The helpers in the unnamed namespace group relocation types and turn addresses into
 * readable places for the messages.
 */
#include "link_check.h"

#include <cstdio>
#include <set>

namespace {

// x86-64 relocation types.
enum : uint32_t {
    R_NONE = 0,
    R_64 = 1,
    R_PC32 = 2,
    R_PLT32 = 4,
    R_GOTPCREL = 9,
    R_32 = 10,
    R_32S = 11,
    R_16 = 12,
    R_PC16 = 13,
    R_8 = 14,
    R_PC8 = 15,
    R_PC64 = 24,
    R_SIZE32 = 32,
    R_SIZE64 = 33,
    R_GOTPCRELX = 41,
    R_REX_GOTPCRELX = 42,
};

// Types accepted whatever symbol they name. R_NONE changes nothing and the two SIZE types store a
// symbol's size, so they do not depend on the load address. A type that is neither here nor in
// absolute() is reported by its number.
bool pc_relative(uint32_t t)
{
    switch (t) {
    case R_NONE: case R_PC32: case R_PLT32: case R_PC16: case R_PC8: case R_PC64:
    case R_SIZE32: case R_SIZE64:
    // GOT-relative forms are harmless only while no GOT exists; its size is
    // checked separately.
    case R_GOTPCREL: case R_GOTPCRELX: case R_REX_GOTPCRELX:
        return true;
    }
    return false;
}

// These store an address itself, whole or cut to fewer bits, so the result holds at one load
// address unless the symbol is an absolute value.
bool absolute(uint32_t t)
{
    return t == R_64 || t == R_32 || t == R_32S || t == R_16 || t == R_8;
}

std::string hex(uint64_t v)
{
    // The longest result is "0x", 16 digits and the NUL, 19 bytes.
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

// The function or object that holds an address, for the messages.
std::string where(const elf::file &f, uint64_t addr)
{
    const elf::symbol *best = nullptr;
    for (const auto &y : f.symbols) {
        // Reserved section indices start at 0xff00 and include SHN_ABS, whose values are not
        // places in the image. Types up to 2 are untyped symbols, objects and functions.
        if (y.name.empty() || y.shndx == elf::SHN_UNDEF || y.shndx >= 0xff00 || y.type > 2)
            continue;
        // The nearest symbol at or below the address wins, and the first one listed wins a tie.
        // With symbols at 0x100 and 0x180, address 0x190 is shown as the second plus 0x10. The
        // symbol's size is not consulted.
        if (y.value <= addr && (!best || y.value > best->value))
            best = &y;
    }
    if (!best)
        return hex(addr);
    return best->name + "+" + hex(addr - best->value);
}

} // namespace

std::vector<std::string> check_protected_mode_link(const elf::file &f)
{
    std::vector<std::string> errs;
    if (!f.is64 || f.machine != 62)
        errs.push_back("not an x86-64 ELF file");
    if (f.type != elf::ET_EXEC)
        errs.push_back("not a fixed executable link (ELF type " + std::to_string(f.type) +
                       "): the image must not be a dynamic object");
    for (const auto &p : f.segments) {
        if (p.type == elf::PT_DYNAMIC)
            errs.push_back("dynamic segment present: the image must not need a dynamic loader");
        if (p.type == elf::PT_INTERP)
            errs.push_back("interpreter segment present");
    }

    static const std::set<std::string> ctor_names = {
        ".init_array", ".fini_array", ".preinit_array", ".ctors", ".dtors", ".init", ".fini"};
    bool have_emitted_relocs = false;
    for (const auto &s : f.sections) {
        const bool alloc = s.flags & elf::SHF_ALLOC;
        if (s.type == elf::SHT_DYNAMIC || s.type == elf::SHT_DYNSYM)
            errs.push_back("section " + s.name + ": dynamic linking data");
        if (alloc && (s.type == elf::SHT_REL || s.type == elf::SHT_RELA) && s.size)
            errs.push_back("section " + s.name + ": run-time (dynamic) relocations");
        if (s.size && (s.type == elf::SHT_INIT_ARRAY || s.type == elf::SHT_FINI_ARRAY ||
                       s.type == elf::SHT_PREINIT_ARRAY || ctor_names.count(s.name)))
            errs.push_back("section " + s.name + ": global constructors or destructors (" +
                           std::to_string(s.size) + " bytes); nothing would run them");
        if (s.size && (s.name == ".got" || s.name == ".got.plt" || s.name == ".plt" ||
                       s.name == ".iplt"))
            errs.push_back("section " + s.name + ": global offset or linkage table");
        if (!alloc && (s.type == elf::SHT_REL || s.type == elf::SHT_RELA))
            have_emitted_relocs = true;
    }
    // Without these records the loop below would find nothing to test and an absolute address
    // would go unnoticed, so their absence is itself an error.
    if (!have_emitted_relocs)
        errs.push_back("the link carries no relocation records (link with --emit-relocs)");

    // Link-time relocations kept in the output: every one that applies to
    // the loaded image must be PC-relative, or absolute only against an
    // absolute value.
    for (const auto &s : f.sections) {
        if (s.flags & elf::SHF_ALLOC)
            continue;
        if (s.type != elf::SHT_REL && s.type != elf::SHT_RELA)
            continue;
        // The info field of a relocation section is the index of the section it patches. Records
        // for sections that are not loaded, such as debug data, are passed over.
        if (s.info >= f.sections.size() || !(f.sections[s.info].flags & elf::SHF_ALLOC))
            continue;
        const elf::section &target = f.sections[s.info];
        for (const auto &r : f.relocations(s)) {
            std::string symname = "?";
            bool abs_sym = false;
            if (r.sym < f.symbols.size()) {
                const auto &y = f.symbols[r.sym];
                abs_sym = y.shndx == elf::SHN_ABS;
                // Section symbols usually have no name, so the section's own name is shown
                // instead.
                symname = y.name.empty() && y.shndx < f.sections.size()
                              ? f.sections[y.shndx].name
                              : y.name;
            }
            if (pc_relative(r.type) || (absolute(r.type) && abs_sym))
                continue;
            std::string what = absolute(r.type) ? "absolute relocation"
                                                : "relocation of type " + std::to_string(r.type);
            // In a linked file a relocation's offset is an address, which is why where() can look
            // it up directly.
            errs.push_back(what + " in " + target.name + " at " + where(f, r.offset) +
                           " against " + symname +
                           ": the image runs at more than one address");
        }
    }

    // Everything referenced must be defined by the image itself: an
    // undefined (even weak) reference would be a call into a library that
    // is not there.
    for (size_t i = 1; i < f.symbols.size(); i++) {
        const auto &y = f.symbols[i];
        if (y.shndx == elf::SHN_UNDEF && !y.name.empty())
            errs.push_back(std::string(y.bind == elf::STB_WEAK ? "weak " : "") + "symbol " +
                           y.name + " is used but not defined by the image");
    }
    return errs;
}
