// vmk_modbuild: turns a module's merged relocatable object (the output of
// "ld -r" over its compiled sources) into a module file.
//
// It adds what the compiler does not produce:
//   - a local __pfx_<function> symbol on the 16-byte NOP pad before every
//     function;
//   - the patch lists .call_sites (every direct call, the entry-hook calls
//     that __mcount_loc also lists included), .return_sites (every jump to
//     __x86_return_thunk), .retpoline_sites (every call or jump to an
//     indirect-branch thunk) and .static_call_sites (every call or jump to a
//     __SCT__ trampoline: site, then the trampoline with bit 0 set for a
//     jump). Sites are found from the relocations of the code sections and
//     checked against the instruction bytes;
//   - .modinfo (the given strings, then srcversion, depends, retpoline,
//     intree, name, vermagic);
//   - __versions: one entry per undefined symbol in symbol-table order, then
//     module_layout;
//   - the module record __this_module in .gnu.linkonce.this_module with its
//     name and the init and exit slots relocated to init_module and
//     cleanup_module;
//   - __ksymtab, __kcrctab and __ksymtab_strings for the exports given;
//   - .note.gnu.build-id and .note.Kovra.
// Checksums come from kovra_exports.def and kovra_module_exports.def.
//
// srcversion: the first 92 bits of the SHA-1 over the module's source files
// (each file's bytes followed by one NUL, in the order given), written as 23
// upper-case hexadecimal digits.
// build-id: the SHA-1 of the finished file with the 20 descriptor bytes of
// .note.gnu.build-id set to zero.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kovra_elf.h"
#include "kovra_host_records.h"
#include "kovra_modversions.h"

using namespace kelf;

namespace {

// One symbol that a module may import, with its checksum. Both strings point at literals made by
// the macros below, so nothing has to be freed. main tests the first character of module to decide
// whether an import adds a dependency.
struct ExportInfo {
    const char *module;
    const char *name;
    u32 crc;
};

// Expands the .def list once with macros that turn each line into a push_back. The three kinds of
// export are handled alike, because an importer needs just the name and the checksum computed from
// name and signature.
std::vector<ExportInfo> host_exports() {
    std::vector<ExportInfo> v;
#define KOVRA_EXPORT_FUNC(n, sig) v.push_back({"", #n, kovra_symbol_crc(#n, sig)});
#define KOVRA_EXPORT_DATA(n, sig) v.push_back({"", #n, kovra_symbol_crc(#n, sig)});
#define KOVRA_EXPORT_ABS(n, sig) v.push_back({"", #n, kovra_symbol_crc(#n, sig)});
#include "kovra_exports.def"
#undef KOVRA_EXPORT_FUNC
#undef KOVRA_EXPORT_DATA
#undef KOVRA_EXPORT_ABS
    return v;
}

// Uses the same expansion, but keeps the exporting module's name. main needs it to work out
// dependencies and to confirm that an export belongs to the module being built.
std::vector<ExportInfo> module_exports() {
    std::vector<ExportInfo> v;
#define KOVRA_MODULE_EXPORT(m, n, sig) v.push_back({#m, #n, kovra_symbol_crc(#n, sig)});
#include "kovra_module_exports.def"
#undef KOVRA_MODULE_EXPORT
    return v;
}

// A section under construction. SHT_NOBITS sections keep their length in nobits_size and leave
// data empty, so use size() when the type is not known.
struct Section {
    std::string name;
    u32 type = SHT_PROGBITS;
    u64 flags = 0;
    u64 align = 1;
    u64 entsize = 0;
    std::vector<u8> data;
    u64 nobits_size = 0;
    int link = -1;  // model index of a linked section (SHF_LINK_ORDER)
    bool want_symbol = false;
    u64 size() const { return type == SHT_NOBITS ? nobits_size : data.size(); }
};

// With section at -1, special tells an absolute symbol (SHN_ABS) from an undefined one (0). For a
// symbol in a section, value is an offset from the start of that section.
struct Symbol {
    std::string name;
    u8 bind = STB_LOCAL;
    u8 type = STT_NOTYPE;
    u8 other = 0;
    int section = -1;   // model index, -1 undefined
    u16 special = 0;    // SHN_ABS when absolute
    u64 value = 0;
    u64 size = 0;
};

// The offset counts from the start of the target section. A sym of -1 means no symbol and is
// written as symbol index 0.
struct Reloc {
    u64 offset;
    int sym;  // model symbol index
    u32 type;
    s64 addend;
};

// Sections and symbols refer to each other by position in these vectors. After load() both vectors
// only grow at the end, so indices stay valid, but references and pointers to elements may not
// survive an addition. File indices are assigned separately during layout.
struct Model {
    std::vector<Section> sections;
    std::vector<Symbol> symbols;
    std::map<int, std::vector<Reloc>> relocs;  // by target section
};

// Filled by load() and read when main builds .modinfo, so load() has to run first.
std::vector<std::string> g_object_modinfo;

// Ends the program with status 1. The output is written as the last step, so an error found before
// that creates no file.
[[noreturn]] void die(const std::string &msg) {
    std::fprintf(stderr, "vmk_modbuild: %s\n", msg.c_str());
    std::exit(1);
}

// Returns an index rather than a reference because a later addition may move the vector's
// elements. It does not look for an existing section of the same name.
int add_section(Model &m, const std::string &name, u32 type, u64 flags, u64 align) {
    Section s;
    s.name = name;
    s.type = type;
    s.flags = flags;
    s.align = align;
    m.sections.push_back(s);
    return (int)m.sections.size() - 1;
}

int section_index(const Model &m, const std::string &name) {
    for (size_t i = 0; i < m.sections.size(); ++i)
        if (m.sections[i].name == name) return (int)i;
    return -1;
}

// Finds the symbol that stands for a section or appends one. A new one is local with value 0, so a
// relocation's addend alone gives the offset in the section. Because it may append, do not hold a
// reference into m.symbols across a call.
int section_symbol(Model &m, int sec) {
    for (size_t i = 0; i < m.symbols.size(); ++i)
        if (m.symbols[i].type == STT_SECTION && m.symbols[i].section == sec) return (int)i;
    Symbol s;
    s.type = STT_SECTION;
    s.section = sec;
    m.symbols.push_back(s);
    return (int)m.symbols.size() - 1;
}

// Returns the first match in table order, or -1. With defined_only set, a symbol counts if it lies
// in a section or is absolute.
int find_symbol(const Model &m, const std::string &name, bool defined_only) {
    for (size_t i = 0; i < m.symbols.size(); ++i) {
        const Symbol &s = m.symbols[i];
        if (s.name == name && s.type != STT_SECTION && (!defined_only || s.section >= 0 || s.special)) return (int)i;
    }
    return -1;
}

void append(std::vector<u8> &v, const void *p, size_t n) {
    const u8 *b = (const u8 *)p;
    v.insert(v.end(), b, b + n);
}

void pad_to(std::vector<u8> &v, size_t align) {
    while (v.size() % align) v.push_back(0);
}

// Translates the parsed object into the model in three passes: sections, symbols, relocations.
// Each pass relies on the index maps filled before it, then unused imports are removed and the
// relocations renumbered. File entry 0 is skipped in the section and symbol tables because ELF
// reserves it as the null entry.
Model load(const Reader &r) {
    Model m;
    // Maps a file section index to a model index; -1 marks a section that was not carried over.
    std::vector<int> sec_map(r.section_count(), -1);
    for (size_t i = 1; i < r.section_count(); ++i) {
        const Shdr &sh = r.section(i);
        const std::string &name = r.section_name(i);
        // Symbol, string and relocation tables are not copied, since main writes new ones from the
        // model. Group sections go too, which is why SHF_GROUP is cleared from the members below.
        if (sh.type == SHT_SYMTAB || sh.type == SHT_RELA || sh.type == SHT_GROUP) continue;
        if (sh.type == SHT_STRTAB) continue;
        // A build-id from the input would describe other bytes; main adds a fresh note.
        if (name == ".note.gnu.build-id") continue;
        if (name == ".modinfo") {
            // Strings the sources put there themselves come first.
            if (sh.type == SHT_PROGBITS) g_object_modinfo = modinfo_strings(r.section_data(i), sh.size);
            continue;
        }
        if (name == "__versions" || name == ".gnu.linkonce.this_module" || name == "__ksymtab" ||
            name == "__kcrctab" || name == "__ksymtab_strings" || name == ".call_sites" || name == ".return_sites" ||
            name == ".retpoline_sites" || name == ".static_call_sites" || name == ".note.Kovra")
            die("the object already carries " + name + ", which this tool writes");
        if (name == ".init_array" || name == ".fini_array" || name == ".ctors" || name == ".dtors" ||
            name.compare(0, 12, ".init_array.") == 0 || name.compare(0, 12, ".fini_array.") == 0)
            die("the object has " + name + ": module code has no global constructors or destructors");
        if (section_index(m, name) >= 0) die("duplicate section " + name + " after the merge");
        Section s;
        s.name = name;
        s.type = sh.type;
        s.flags = sh.flags & ~(u64)SHF_GROUP;
        // ELF gives alignment 0 and 1 the same meaning. Storing 1 keeps the modulo in pad_to()
        // from dividing by zero.
        s.align = sh.addralign ? sh.addralign : 1;
        s.entsize = sh.entsize;
        if (sh.type == SHT_NOBITS) s.nobits_size = sh.size;
        else s.data.assign(r.section_data(i), r.section_data(i) + sh.size);
        sec_map[i] = (int)m.sections.size();
        m.sections.push_back(s);
    }
    for (size_t i = 1; i < r.section_count(); ++i) {
        const Shdr &sh = r.section(i);
        if (sec_map[i] < 0 || !(sh.flags & SHF_LINK_ORDER)) continue;
        // This needs a pass of its own because a section may be linked to one that comes later in
        // the file and had no model index yet. A link to a dropped section becomes -1.
        if (sh.link < r.section_count()) m.sections[sec_map[i]].link = sec_map[sh.link];
    }
    std::vector<int> sym_map(r.symbol_count(), -1);
    for (size_t i = 1; i < r.symbol_count(); ++i) {
        const Sym &s = r.symbol(i);
        Symbol o;
        o.name = r.symbol_name(i);
        o.bind = st_bind(s.info);
        o.type = st_type(s.info);
        o.other = s.other;
        o.value = s.value;
        o.size = s.size;
        if (s.shndx == SHN_COMMON) die("common symbol " + o.name + " (compile with -fno-common)");
        if (s.shndx == SHN_ABS) {
            // File-name symbols are left out. Their map entry stays -1, so a relocation against
            // one would stop the build below.
            if (o.type == STT_FILE) continue;
            o.special = SHN_ABS;
        } else if (s.shndx != SHN_UNDEF) {
            o.section = sec_map[s.shndx];
            if (o.section < 0) continue;  // symbol of a dropped section
        }
        sym_map[i] = (int)m.symbols.size();
        m.symbols.push_back(o);
    }
    for (size_t i = 1; i < r.section_count(); ++i) {
        const Shdr &sh = r.section(i);
        if (sh.type != SHT_RELA) continue;
        int target = sec_map[sh.info];
        if (target < 0) {
            // An empty relocation section for dropped content can be ignored, but real entries
            // would lose their target, so they are an error.
            if (r.rela_count(i)) die("relocations for dropped section " + r.section_name(sh.info));
            continue;
        }
        for (size_t k = 0; k < r.rela_count(i); ++k) {
            Rela ra = r.rela(i, k);
            u32 si = r_sym(ra.info);
            // Both "no symbol" and "dropped symbol" end up as -1 here. The next line tells them
            // apart by testing si, since file index 0 legitimately means no symbol.
            int ms = si ? sym_map[si] : -1;
            if (si && ms < 0) die("relocation against a dropped symbol in " + r.section_name(sh.info));
            if (ra.offset > m.sections[target].size()) die("relocation offset outside " + r.section_name(sh.info));
            m.relocs[target].push_back({ra.offset, ms, r_type(ra.info), ra.addend});
        }
    }
    // Undefined symbols that no relocation uses (the compiler leaves
    // _GLOBAL_OFFSET_TABLE_ behind, for one) are not imports: drop them.
    std::vector<bool> used(m.symbols.size(), false);
    // Marks every symbol that some relocation names; the loop below relies on this to decide which
    // undefined symbols are real imports.
    for (auto &kv : m.relocs)
        for (const Reloc &rl : kv.second)
            if (rl.sym >= 0) used[rl.sym] = true;
    std::vector<int> keep(m.symbols.size(), -1);
    std::vector<Symbol> kept;
    for (size_t i = 0; i < m.symbols.size(); ++i) {
        const Symbol &s = m.symbols[i];
        // Defined and absolute symbols stay even when nothing refers to them. __this_module is
        // kept because main later turns that undefined entry into the definition.
        if (s.section < 0 && !s.special && !used[i] && s.name != "__this_module") continue;
        keep[i] = (int)kept.size();
        kept.push_back(s);
    }
    m.symbols.swap(kept);
    // The swap changed the symbol positions, so each relocation is moved to the new index. Symbols
    // named by a relocation were marked used and therefore kept, so keep[] cannot give -1 here.
    for (auto &kv : m.relocs)
        for (Reloc &rl : kv.second)
            if (rl.sym >= 0) rl.sym = keep[rl.sym];
    return m;
}

// Section order of the module file; relocation sections follow their
// targets. Unknown sections go with their kind.
int section_rank(const Section &s) {
    // A listed name ranks at its position times ten, which leaves room between neighbours for
    // sections known only by kind. For example .exit.text is 20 and __ksymtab is 30, so an
    // unlisted code section at 25 falls between them.
    static const char *order[] = {".text", ".init.text", ".exit.text", "__ksymtab", "__kcrctab", "__mcount_loc",
                                  ".rodata.str1.8", ".rodata.str1.1", ".smp_locks", ".rodata", ".modinfo",
                                  "__param", ".retpoline_sites", ".return_sites", ".call_sites",
                                  ".note.gnu.property", ".note.gnu.build-id", ".note.Kovra", "__ksymtab_strings",
                                  "__versions", "__jump_table", "__patchable_function_entries", ".data",
                                  ".data..read_mostly", ".exit.data", ".init.data", "__dyndbg",
                                  ".static_call_sites", ".gnu.linkonce.this_module", ".bss", ".comment",
                                  ".note.GNU-stack"};
    const int n = sizeof order / sizeof order[0];
    for (int i = 0; i < n; ++i)
        if (s.name == order[i]) return i * 10;
    // Code is tested first because it is normally also allocated and read-only, and would
    // otherwise match the read-only data rule further down.
    if (s.flags & SHF_EXECINSTR) return 25;      // after .exit.text
    if (s.type == SHT_NOBITS) return 295;        // before .comment
    if ((s.flags & SHF_ALLOC) && !(s.flags & SHF_WRITE)) return 95;  // beside .rodata
    if (s.flags & SHF_ALLOC) return 225;         // beside .data
    // What is left is not loaded. It goes between .comment (300) and .note.GNU-stack (310).
    return 305;
}

// depends_given separates a --depends with an empty value, which claims that there are no
// dependencies and is checked, from an option that was not passed.
struct Options {
    std::string name, input, output, depends;
    bool depends_given = false;
    std::vector<std::string> modinfo, exports, sources;
};

bool starts_with(const std::string &s, const char *p) { return s.compare(0, std::strlen(p), p) == 0; }

// Any source that cannot be read ends the build. The order of the list matters, since the files
// are joined before hashing.
std::string srcversion(const std::vector<std::string> &sources) {
    std::vector<u8> all;
    for (const std::string &f : sources) {
        std::vector<u8> b;
        std::string err;
        if (!read_file(f, &b, &err)) die(err);
        all.insert(all.end(), b.begin(), b.end());
        all.push_back(0);
    }
    u8 d[20];
    sha1(all.data(), all.size(), d);
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    // Eleven bytes give 22 digits and the upper half of the twelfth gives the last one; the inner
    // size test drops its lower half.
    for (int i = 0; i < 12 && s.size() < 23; ++i) {
        s += hex[d[i] >> 4];
        if (s.size() < 23) s += hex[d[i] & 15];
    }
    return s;
}

// Appends one ELF note: three 32-bit words, the owner, then the descriptor, the last two padded to
// 4 bytes. The stored sizes leave out the padding, while namesz counts the NUL. For "GNU" with 20
// bytes the descriptor starts at 12 + 4 = 16 and the note takes 36 bytes. Padding is measured from
// the start of v, so an earlier note must end on a 4-byte boundary, as these do.
void add_note(std::vector<u8> &v, const char *owner, u32 type, const std::vector<u8> &desc) {
    u32 namesz = (u32)std::strlen(owner) + 1, descsz = (u32)desc.size();
    append(v, &namesz, 4);
    append(v, &descsz, 4);
    append(v, &type, 4);
    append(v, owner, namesz);
    pad_to(v, 4);
    append(v, desc.data(), desc.size());
    pad_to(v, 4);
}

}  // namespace

// Runs in one fixed sequence. Imports are settled before .modinfo and __versions, which list them,
// and the patch lists are taken from the object's own code relocations. Everything that adds
// sections, symbols or relocations comes before layout, where file indices are frozen. The
// build-id comes last because it covers the finished bytes.
int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances the loop's own counter, so the value is not read again as an option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--name") o.name = next();
        else if (a == "--input") o.input = next();
        else if (a == "--output") o.output = next();
        else if (a == "--modinfo") o.modinfo.push_back(next());
        else if (a == "--export") o.exports.push_back(next());
        else if (a == "--source") o.sources.push_back(next());
        else if (a == "--depends") { o.depends = next(); o.depends_given = true; }
        else die("unknown argument " + a);
    }
    if (o.name.empty() || o.input.empty() || o.output.empty()) die("usage: --name N --input OBJ --output KO ...");
    // The name must be shorter than the field, so that a NUL remains after it in the module
    // record.
    if (o.name.size() >= KOVRA_MODULE_NAME_LEN) die("module name too long");
    // Strings in .modinfo are separated by NUL bytes, so one inside a string would split it in
    // two.
    for (const std::string &mi : o.modinfo)
        if (mi.find('=') == std::string::npos || mi.find('\0') != std::string::npos) die("bad modinfo string " + mi);

    std::vector<u8> bytes;
    std::string err;
    if (!read_file(o.input, &bytes, &err)) die(err);
    Reader r;
    if (!r.parse(bytes, &err)) die(o.input + ": " + err);
    Model m = load(r);

    // Section fix-ups: code aligned to 16, patch lists without link order.
    for (Section &s : m.sections) {
        if (s.flags & SHF_EXECINSTR) s.align = std::max<u64>(s.align, 16);
        // The flag and the link are cleared together, so the layout writes a link of 0 for these
        // lists.
        if (s.name == "__patchable_function_entries" || s.name == "__mcount_loc") {
            s.flags &= ~(u64)SHF_LINK_ORDER;
            s.link = -1;
            s.align = 1;
        }
    }

    // Imports: every undefined global except __this_module.
    auto hexp = host_exports();
    auto mexp = module_exports();
    std::vector<std::pair<std::string, u32>> imports;
    std::vector<std::string> needed_modules;
    for (const Symbol &s : m.symbols) {
        if (s.section >= 0 || s.special || s.type == STT_SECTION || s.name.empty()) continue;
        if (s.name == "__this_module") continue;
        if (s.bind == STB_WEAK) die("weak undefined symbol " + s.name);
        // A name gets one __versions entry, however many undefined symbols carry it.
        bool dup = false;
        for (auto &im : imports) dup |= im.first == s.name;
        if (dup) continue;
        // The host's list is searched first, and a module's export counts only if the host has
        // none of that name. The module's own exports are excluded, so it cannot satisfy an
        // undefined symbol with an export it promised to define itself.
        const ExportInfo *found = nullptr;
        for (const ExportInfo &e : hexp)
            if (s.name == e.name) found = &e;
        for (const ExportInfo &e : mexp)
            if (!found && s.name == e.name && o.name != e.module) found = &e;
        if (!found) die("undefined symbol " + s.name + " is exported neither by the host nor by a module");
        imports.push_back({s.name, found->crc});
        // Modules are recorded in the order in which they are first needed, and that order carries
        // over into the depends string.
        if (*found->module &&
            std::find(needed_modules.begin(), needed_modules.end(), found->module) == needed_modules.end())
            needed_modules.push_back(found->module);
    }
    std::string depends;
    for (const std::string &d : needed_modules) depends += (depends.empty() ? "" : ",") + d;
    if (o.depends_given) {
        // The lists are compared as sets, so order, repeats and empty items do not matter: "b,a"
        // agrees with a computed "a,b". The text as given is then what .modinfo receives.
        std::set<std::string> given, computed(needed_modules.begin(), needed_modules.end());
        size_t p = 0;
        while (p < o.depends.size()) {
            size_t q = o.depends.find(',', p);
            if (q == std::string::npos) q = o.depends.size();
            if (q > p) given.insert(o.depends.substr(p, q - p));
            p = q + 1;
        }
        if (given != computed) die("DEPENDS \"" + o.depends + "\" differs from the exporting modules \"" + depends + "\"");
        depends = o.depends;
    }

    // init_module / cleanup_module.
    int init_sym = find_symbol(m, "init_module", true);
    // cleanup_module is optional. Without it the exit slot of the module record gets no relocation
    // and stays zero.
    int exit_sym = find_symbol(m, "cleanup_module", true);
    if (init_sym < 0 || m.symbols[init_sym].bind != STB_GLOBAL) die("no global init_module");
    if (exit_sym >= 0 && m.symbols[exit_sym].bind != STB_GLOBAL) die("cleanup_module is not global");

    // __pfx_ symbols: one per function address whose 16 preceding bytes are NOPs.
    {
        // Keyed by section and offset, since several symbols can name the same function and its
        // pad should get one symbol.
        std::map<std::pair<int, u64>, int> by_addr;
        for (size_t i = 0; i < m.symbols.size(); ++i) {
            const Symbol &s = m.symbols[i];
            if (s.type != STT_FUNC || s.section < 0) continue;
            if (!(m.sections[s.section].flags & SHF_EXECINSTR)) continue;
            // A .cold symbol marks a split-off part of a function, not an entry point with a pad
            // of its own.
            if (s.name.size() > 5 && s.name.compare(s.name.size() - 5, 5, ".cold") == 0) continue;
            auto key = std::make_pair(s.section, s.value);
            auto it = by_addr.find(key);
            bool alias = s.name == "init_module" || s.name == "cleanup_module";
            // The first name at an address stays, except that init_module and cleanup_module give
            // way to another name. If init_module and my_init share an address, the pad becomes
            // __pfx_my_init in either order.
            if (it == by_addr.end() || (!alias && (m.symbols[it->second].name == "init_module" ||
                                                   m.symbols[it->second].name == "cleanup_module")))
                by_addr[key] = (int)i;
        }
        for (auto &kv : by_addr) {
            // This is a copy on purpose: the push_back at the end of the loop body may move the
            // symbols.
            const Symbol fn = m.symbols[kv.second];
            const Section &sec = m.sections[fn.section];
            if (fn.value < 16 || fn.value > sec.data.size()) continue;
            bool pad = true;
            // All 16 bytes must be the one-byte NOP 0x90; with anything else there the function
            // gets no pad symbol.
            for (u64 k = fn.value - 16; k < fn.value; ++k) pad &= sec.data[k] == 0x90;
            if (!pad) continue;
            Symbol p;
            p.name = "__pfx_" + fn.name;
            p.bind = STB_LOCAL;
            p.type = STT_FUNC;
            p.section = fn.section;
            // The symbol covers exactly the pad: for a function at 0x40 it starts at 0x30 and ends
            // where the function begins.
            p.value = fn.value - 16;
            p.size = 16;
            m.symbols.push_back(p);
        }
    }

    // Direct calls and jumps are PLT32 whatever the target (the assembler
    // writes PC32 for a module-local one).
    for (auto &kv : m.relocs) {
        const Section &sec = m.sections[kv.first];
        if (!(sec.flags & SHF_EXECINSTR)) continue;
        for (Reloc &rl : kv.second) {
            if (rl.type != R_X86_64_PC32 || rl.offset < 1 || rl.offset + 4 > sec.data.size() || rl.sym < 0) continue;
            // A branch displacement counts from the end of its 4-byte field, hence the addend of
            // -4. Through a section symbol the addend also contains the target's offset, so its
            // value cannot be tested.
            if (rl.addend != -4 && m.symbols[rl.sym].type != STT_SECTION) continue;
            // The byte before the field is the opcode: 0xe8 is a near call and 0xe9 a near jump.
            // Other PC-relative uses, such as data accesses, keep their type.
            u8 op = sec.data[rl.offset - 1];
            if (op == 0xe8 || op == 0xe9) rl.type = R_X86_64_PLT32;
        }
    }

    // Patch lists from the code relocations.
    struct Site { int sec; u64 off; };
    std::vector<Site> calls, returns, retpolines;
    // Unlike Site, this keeps the trampoline's symbol and whether the branch is a jump, since both
    // go into the list entry.
    struct StaticSite { int sec; u64 off; int sym; bool tail; };
    std::vector<StaticSite> statics;
    for (auto &kv : m.relocs) {
        const Section &sec = m.sections[kv.first];
        if (!(sec.flags & SHF_EXECINSTR)) continue;
        for (const Reloc &rl : kv.second) {
            if ((rl.type != R_X86_64_PLT32 && rl.type != R_X86_64_PC32) || rl.sym < 0) continue;
            // A branch names its target as symbol - 4, or, for a target in
            // the module, as section symbol + offset - 4.
            bool local = m.symbols[rl.sym].type == STT_SECTION;
            if (rl.addend != -4 && !local) continue;
            if (rl.offset + 4 > sec.data.size()) die("relocation outside " + sec.name);
            static const std::string none;
            // A target reached through a section symbol is given no name here. Such a call can
            // still enter .call_sites, but not the lists that are chosen by name.
            const std::string &n = local ? none : m.symbols[rl.sym].name;
            const u8 *d = sec.data.data();
            bool thunk = starts_with(n, "__x86_indirect_thunk_");
            bool sct = starts_with(n, "__SCT__");
            if (rl.offset >= 1 && d[rl.offset - 1] == 0xe8) {
                // Sites are recorded at the first byte of the instruction, not at the relocated
                // field: a call at 0x20 has its relocation at 0x21. One call may enter several
                // lists, as a call to an indirect-branch thunk is also a direct call.
                u64 at = rl.offset - 1;
                calls.push_back({kv.first, at});
                if (thunk) retpolines.push_back({kv.first, at});
                if (sct) statics.push_back({kv.first, at, rl.sym, false});
                if (n == "__x86_return_thunk") die("call of __x86_return_thunk in " + sec.name);
            } else if (rl.offset >= 1 && d[rl.offset - 1] == 0xe9) {
                u64 at = rl.offset - 1;
                // A jump to any other target is an ordinary tail jump and is not listed.
                if (n == "__x86_return_thunk") returns.push_back({kv.first, at});
                if (thunk) retpolines.push_back({kv.first, at});
                if (sct) statics.push_back({kv.first, at, rl.sym, true});
            } else if (rl.offset >= 2 && d[rl.offset - 2] == 0x0f && (d[rl.offset - 1] & 0xf0) == 0x80) {
                // Conditional near jumps have two opcode bytes, 0x0f then 0x80 to 0x8f, so the
                // instruction starts two bytes before the field.
                u64 at = rl.offset - 2;
                if (n == "__x86_return_thunk") returns.push_back({kv.first, at});
                if (thunk) retpolines.push_back({kv.first, at});
                // A static call entry can mark just a call or a plain jump, so a conditional jump
                // has no form in that list.
                if (sct) die("conditional jump to a static call in " + sec.name);
            } else if (n == "__x86_return_thunk" || thunk || n == "__fentry__") {
                // No list can describe such a reference, so the build stops rather than leave it
                // out silently.
                die("reference to " + n + " that is not a call or jump in " + sec.name);
            }
        }
    }
    // Relocations need not arrive in address order. Sorting by section and then offset puts each
    // list in a fixed order.
    auto by_place = [](const Site &a, const Site &b) { return a.sec != b.sec ? a.sec < b.sec : a.off < b.off; };
    std::sort(calls.begin(), calls.end(), by_place);
    std::sort(returns.begin(), returns.end(), by_place);
    std::sort(retpolines.begin(), retpolines.end(), by_place);
    std::sort(statics.begin(), statics.end(),
              [](const StaticSite &a, const StaticSite &b) { return a.sec != b.sec ? a.sec < b.sec : a.off < b.off; });
    // Writes one 4-byte entry per site, or no section at all when there are no sites.
    auto site_list = [&](const char *name, const std::vector<Site> &sites) {
        if (sites.empty()) return;
        int s = add_section(m, name, SHT_PROGBITS, SHF_ALLOC, 1);
        for (size_t k = 0; k < sites.size(); ++k) {
            m.sections[s].data.resize(m.sections[s].data.size() + 4, 0);
            // The bytes stay zero and the relocation supplies the value: the site's address minus
            // the entry's own address. For the third site (k = 2) at offset 0x20, that is code +
            // 0x20 - (list + 8).
            m.relocs[s].push_back({k * 4, section_symbol(m, sites[k].sec), R_X86_64_PC32, (s64)sites[k].off});
        }
    };
    site_list(".retpoline_sites", retpolines);
    site_list(".return_sites", returns);
    site_list(".call_sites", calls);
    if (!statics.empty()) {
        int s = add_section(m, ".static_call_sites", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 1);
        for (size_t k = 0; k < statics.size(); ++k) {
            m.sections[s].data.resize(m.sections[s].data.size() + 8, 0);
            m.relocs[s].push_back({k * 8, section_symbol(m, statics[k].sec), R_X86_64_PC32, (s64)statics[k].off});
            // The jump mark travels in the addend. Adding the address of this second word to its
            // resolved value gives the trampoline's address for a call, or that address plus 1 for
            // a jump.
            m.relocs[s].push_back({k * 8 + 4, statics[k].sym, R_X86_64_PC32, statics[k].tail ? 1 : 0});
        }
    }

    // .modinfo
    {
        std::string srcv = srcversion(o.sources);
        std::vector<std::string> strings;
        // Strings from the object come first, then those from the command line, then the generated
        // ones.
        strings = g_object_modinfo;
        for (const std::string &s : o.modinfo) strings.push_back(s);
        strings.push_back("srcversion=" + srcv);
        strings.push_back("depends=" + depends);
        strings.push_back("retpoline=Y");
        strings.push_back("intree=Y");
        strings.push_back("name=" + o.name);
        strings.push_back(std::string("vermagic=") + KOVRA_VERMAGIC);
        int s = add_section(m, ".modinfo", SHT_PROGBITS, SHF_ALLOC, 1);
        // The extra byte copies the NUL that ends each string.
        for (const std::string &x : strings) append(m.sections[s].data, x.c_str(), x.size() + 1);
    }

    // __versions
    {
        int s = add_section(m, "__versions", SHT_PROGBITS, SHF_ALLOC, 32);
        // Added only now, after dependencies were computed, so it is the last entry and is never
        // looked up as an import.
        imports.push_back({"module_layout", kovra_module_layout_crc()});
        for (auto &im : imports) {
            symbol_version_entry e;
            // Clearing the whole entry ends the name with a NUL and gives the unused bytes a fixed
            // value, so equal input yields equal output and build-id.
            std::memset(&e, 0, sizeof e);
            e.crc = im.second;
            if (im.first.size() >= sizeof e.name) die("symbol name too long for __versions: " + im.first);
            std::memcpy(e.name, im.first.c_str(), im.first.size());
            append(m.sections[s].data, &e, sizeof e);
        }
    }

    // The module record.
    {
        int s = add_section(m, ".gnu.linkonce.this_module", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 64);
        m.sections[s].data.assign(KOVRA_MODULE_RECORD_SIZE, 0);
        // The NUL is not copied; the zero fill and the length check made at the start provide it.
        std::memcpy(m.sections[s].data.data() + KOVRA_MODULE_NAME_OFFSET, o.name.c_str(), o.name.size());
        // A 64-bit absolute relocation, so that whoever loads the module stores the function's
        // address in the slot.
        m.relocs[s].push_back({KOVRA_MODULE_INIT_OFFSET, init_sym, R_X86_64_64, 0});
        if (exit_sym >= 0) m.relocs[s].push_back({KOVRA_MODULE_EXIT_OFFSET, exit_sym, R_X86_64_64, 0});
        // Undefined entries count here, because code that uses __this_module leaves one behind.
        // Turning that entry into the definition in place keeps the relocations that already point
        // at its index correct.
        int t = find_symbol(m, "__this_module", false);
        if (t >= 0 && (m.symbols[t].section >= 0 || m.symbols[t].special)) die("the object defines __this_module");
        if (t < 0) {
            Symbol sym;
            sym.name = "__this_module";
            m.symbols.push_back(sym);
            t = (int)m.symbols.size() - 1;
        }
        // The reference is taken only after the possible push_back above, which could have moved
        // the element.
        Symbol &ts = m.symbols[t];
        ts.bind = STB_GLOBAL;
        ts.type = STT_OBJECT;
        ts.section = s;
        ts.value = 0;
        ts.size = KOVRA_MODULE_RECORD_SIZE;
    }

    // Exports.
    if (!o.exports.empty()) {
        std::vector<std::string> names = o.exports;
        // Sorting gives the tables name order and also brings duplicates together, which
        // adjacent_find depends on.
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end()) die("an export is listed twice");
        int tab = add_section(m, "__ksymtab", SHT_PROGBITS, SHF_ALLOC, 4);
        int crc = add_section(m, "__kcrctab", SHT_PROGBITS, SHF_ALLOC, 4);
        int str = add_section(m, "__ksymtab_strings", SHT_PROGBITS, SHF_ALLOC | SHF_MERGE | SHF_STRINGS, 1);
        m.sections[str].entsize = 1;
        int str_sym = section_symbol(m, str);
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string &n = names[k];
            int sym = find_symbol(m, n, true);
            if (sym < 0 || m.symbols[sym].bind != STB_GLOBAL) die("export " + n + " is not a global symbol of the module");
            const ExportInfo *e = nullptr;
            // Name and module must both match, so an export listed for another module is not
            // accepted for this one.
            for (const ExportInfo &x : mexp)
                if (n == x.name && o.name == x.module) e = &x;
            if (!e) die("export " + n + " of module " + o.name + " is not listed in kovra_module_exports.def");
            // Each export adds its name, a NUL and one more NUL for the namespace. With "abc" at
            // offset 0, the namespace string is at 0 + 3 + 1 = 4 and the next name starts at 5.
            u64 stroff = m.sections[str].data.size();
            append(m.sections[str].data, n.c_str(), n.size() + 1);
            m.sections[str].data.push_back(0);  // empty namespace
            // An entry is three 32-bit relative references: the symbol, its name and its
            // namespace.
            m.sections[tab].data.resize(m.sections[tab].data.size() + 12, 0);
            m.relocs[tab].push_back({k * 12, sym, R_X86_64_PC32, 0});
            m.relocs[tab].push_back({k * 12 + 4, str_sym, R_X86_64_PC32, (s64)stroff});
            m.relocs[tab].push_back({k * 12 + 8, str_sym, R_X86_64_PC32, (s64)(stroff + n.size() + 1)});
            // Checksums are appended in the same loop as the entries, so position k in __kcrctab
            // belongs to entry k in __ksymtab.
            append(m.sections[crc].data, &e->crc, 4);
        }
    }

    // Notes.
    int build_id_sec;
    {
        build_id_sec = add_section(m, ".note.gnu.build-id", SHT_NOTE, SHF_ALLOC, 4);
        // The 20 zero bytes reserve the room; the real digest replaces them once the file is
        // complete.
        add_note(m.sections[build_id_sec].data, "GNU", 3, std::vector<u8>(20, 0));
        int k = add_section(m, ".note.Kovra", SHT_NOTE, SHF_ALLOC, 4);
        add_note(m.sections[k].data, "Kovra", 0x101, std::vector<u8>(4, 0));
        add_note(m.sections[k].data, "Kovra", 0x100, std::vector<u8>(1, 0));
    }

    // Every allocated section gets a section symbol (patch lists and tools
    // refer to them).
    for (size_t i = 0; i < m.sections.size(); ++i)
        if (m.sections[i].flags & SHF_ALLOC) section_symbol(m, (int)i);

    // ---- layout --------------------------------------------------------------
    std::vector<int> order;  // model section indices in file order
    for (size_t i = 0; i < m.sections.size(); ++i) order.push_back((int)i);
    // The sort is stable, so sections of equal rank keep their model order and the layout does not
    // vary between runs.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return section_rank(m.sections[a]) < section_rank(m.sections[b]); });
    // File section indices: null, then each section followed by its RELA.
    std::vector<int> file_index(m.sections.size(), 0);
    // Zero means that the section has no relocations. It cannot clash with a real index because
    // file section 0 is the null section.
    std::vector<int> rela_index(m.sections.size(), 0);
    int next = 1;
    for (int s : order) {
        // If .text comes first and has relocations, it gets index 1, its .rela section gets 2 and
        // the next section starts at 3.
        file_index[s] = next++;
        if (m.relocs.count(s) && !m.relocs[s].empty()) rela_index[s] = next++;
    }
    const int symtab_idx = next++, strtab_idx = next++, shstrtab_idx = next++;
    const int shnum = next;

    // Symbol table: null, locals, globals.
    std::vector<int> sym_order;
    for (size_t i = 0; i < m.symbols.size(); ++i)
        if (m.symbols[i].bind == STB_LOCAL) sym_order.push_back((int)i);
    // ELF wants local symbols ahead of the others and the index of the first non-local one in the
    // table's info field. The 1 counts the null symbol: five locals take 1 to 5, so this is 6.
    const u32 first_global = (u32)sym_order.size() + 1;
    for (size_t i = 0; i < m.symbols.size(); ++i)
        if (m.symbols[i].bind != STB_LOCAL) sym_order.push_back((int)i);
    std::vector<u32> sym_file(m.symbols.size(), 0);
    // Maps a model symbol index to its place in the file; the relocation records below are written
    // through it.
    for (size_t k = 0; k < sym_order.size(); ++k) sym_file[sym_order[k]] = (u32)k + 1;
    // Offset 0 in the string table must be an empty string, which unnamed symbols use, and the
    // first symbol must be all zero.
    std::vector<u8> strtab(1, 0), symtab(sizeof(Sym), 0);
    for (int si : sym_order) {
        const Symbol &s = m.symbols[si];
        Sym e{};
        if (!s.name.empty()) {
            e.name = (u32)strtab.size();
            append(strtab, s.name.c_str(), s.name.size() + 1);
        }
        e.info = st_info(s.bind, s.type);
        e.other = s.other;
        e.shndx = s.special ? s.special : (s.section >= 0 ? (u16)file_index[s.section] : (u16)SHN_UNDEF);
        e.value = s.value;
        e.size = s.size;
        append(symtab, &e, sizeof e);
    }
    std::vector<u8> shstrtab(1, 0);
    // Each call adds another copy of the name, even if it is already there, and returns where it
    // starts.
    auto name_off = [&](const std::string &n) {
        u32 off = (u32)shstrtab.size();
        append(shstrtab, n.c_str(), n.size() + 1);
        return off;
    };

    std::vector<Shdr> sh(shnum);
    std::vector<u8> out(sizeof(Ehdr), 0);
    std::vector<std::vector<u8>> rela_data(m.sections.size());
    for (int s : order) {
        auto it = m.relocs.find(s);
        if (it == m.relocs.end()) continue;
        for (const Reloc &rl : it->second) {
            // Symbol indices can be translated only now that the table order is fixed.
            Rela ra{rl.offset, r_info(rl.sym >= 0 ? sym_file[rl.sym] : 0, rl.type), rl.addend};
            append(rela_data[s], &ra, sizeof ra);
        }
    }
    for (int s : order) {
        const Section &sec = m.sections[s];
        Shdr &h = sh[file_index[s]];
        h.name = name_off(sec.name);
        h.type = sec.type;
        h.flags = sec.flags;
        h.addralign = sec.align;
        h.entsize = sec.entsize;
        h.link = sec.link >= 0 ? (u32)file_index[sec.link] : 0;
        // Only the aligned file position and the size are recorded; no bytes are added, so the
        // next section may start at the same offset.
        if (sec.type == SHT_NOBITS) {
            pad_to(out, sec.align);
            h.offset = out.size();
            h.size = sec.nobits_size;
        } else {
            // The header's offset is taken after the padding, so stored data begins on a multiple
            // of its alignment in the file.
            pad_to(out, sec.align);
            h.offset = out.size();
            h.size = sec.data.size();
            append(out, sec.data.data(), sec.data.size());
        }
        if (rela_index[s]) {
            Shdr &rh = sh[rela_index[s]];
            rh.name = name_off(".rela" + sec.name);
            rh.type = SHT_RELA;
            // Says that the info field holds a section index, here that of the section being
            // patched; link names the symbol table instead.
            rh.flags = SHF_INFO_LINK;
            rh.addralign = 8;
            rh.entsize = sizeof(Rela);
            rh.link = symtab_idx;
            rh.info = file_index[s];
            pad_to(out, 8);
            rh.offset = out.size();
            rh.size = rela_data[s].size();
            append(out, rela_data[s].data(), rela_data[s].size());
        }
    }
    pad_to(out, 8);
    sh[symtab_idx] = Shdr{name_off(".symtab"), SHT_SYMTAB, 0, 0, out.size(), symtab.size(), (u32)strtab_idx,
                          first_global, 8, sizeof(Sym)};
    append(out, symtab.data(), symtab.size());
    sh[strtab_idx] = Shdr{name_off(".strtab"), SHT_STRTAB, 0, 0, out.size(), strtab.size(), 0, 0, 1, 0};
    append(out, strtab.data(), strtab.size());
    // The table's own name goes in first, so that the size recorded on the next line covers it.
    u32 shstr_name = name_off(".shstrtab");
    sh[shstrtab_idx] = Shdr{shstr_name, SHT_STRTAB, 0, 0, out.size(), shstrtab.size(), 0, 0, 1, 0};
    append(out, shstrtab.data(), shstrtab.size());
    pad_to(out, 8);
    Ehdr eh{};
    // After the magic bytes come 64-bit class, little-endian data and ELF version 1.
    const u8 ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
    std::memcpy(eh.ident, ident, 16);
    eh.type = ET_REL;
    eh.machine = EM_X86_64;
    eh.version = 1;
    eh.shoff = out.size();
    eh.ehsize = sizeof(Ehdr);
    eh.shentsize = sizeof(Shdr);
    eh.shnum = (u16)shnum;
    eh.shstrndx = (u16)shstrtab_idx;
    // Space for this header was reserved when out was created. It is filled in here because the
    // position of the section headers was not known before.
    std::memcpy(out.data(), &eh, sizeof eh);
    append(out, sh.data(), sh.size() * sizeof(Shdr));

    // build-id over the finished file, descriptor zero.
    u8 id[20];
    // The hash includes the header and the section table, so apart from the descriptor itself
    // nothing may change after this point.
    sha1(out.data(), out.size(), id);
    // The descriptor follows 12 bytes of note header and the 4 bytes of "GNU" with its NUL, hence
    // 16. Setting these 20 bytes to zero again and hashing the file reproduces the id.
    std::memcpy(out.data() + sh[file_index[build_id_sec]].offset + 16, id, 20);

    if (!write_file(o.output, out, &err)) die(err);
    return 0;
}
