// vmk_modcheck: checks a module file the build made. Exits 1 with one line
// per finding when the file breaks the module format:
//   - container: relocatable x86-64 ELF64, System V, no program headers,
//     64-byte section headers, section-name table last, only the relocation
//     types modules use;
//   - .modinfo: exactly one, with name, vermagic (exactly the host's, blank
//     included), srcversion (23 upper-case hex digits), depends, retpoline,
//     intree, and parm/parmtype for every __param record;
//   - __versions: every undefined symbol once, nothing else but
//     module_layout last, each name NUL-terminated in its 56 bytes, each
//     checksum the one the host publishes (or the exporting module's);
//   - the module record: 1216 bytes, aligned 64, the name at 0x18, exactly
//     the init slot (0x138) relocated to init_module and the exit slot
//     (0x470) to cleanup_module;
//   - code shape and patch lists: every function has its __pfx_ pad, starts
//     with call __fentry__ (after ENDBR64) unless it is an exit function,
//     functions reached through pointers start with ENDBR64, and every entry
//     of __mcount_loc, __patchable_function_entries, .call_sites,
//     .return_sites, .retpoline_sites, .static_call_sites, .smp_locks and
//     __jump_table points at the instruction it names; every entry-hook
//     call, every direct call, every thunk and static-call branch and every
//     return-thunk jump is listed;
//   - exports: __ksymtab sorted, __kcrctab of the same length with the
//     exported checksums;
//   - notes: GNU property (IBT), build-id of 20 bytes, .note.Kovra.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kovra_elf.h"
#include "kovra_host.h"
#include "kovra_host_records.h"
#include "kovra_modversions.h"
#include "modcheck.h"

using namespace kelf;
using kovra_check::Finding;

namespace {


// A relocation without its offset, which serves as the key in Checker::rel.
struct RelocAt {
    u32 type;
    u32 sym;
    s64 addend;
};

// Indexes the relocations and known checksums once, so that the checks can ask what an instruction
// or table entry refers to. It keeps references, so the reader and the finding list must outlive
// it.
struct Checker {
    const Reader &r;
    Finding &f;
    std::map<size_t, std::map<u64, RelocAt>> rel;  // target section -> offset -> reloc
    std::map<std::string, u32> crcs;
    std::map<std::string, u32> module_crcs;

    Checker(const Reader &rd, Finding &fi) : r(rd), f(fi) {
        // Section 0 is the null section, so the walk starts at 1.
        for (size_t i = 1; i < r.section_count(); ++i) {
            if (r.section(i).type != SHT_RELA) continue;
            for (size_t k = 0; k < r.rela_count(i); ++k) {
                Rela ra = r.rela(i, k);
                // The info field of a relocation section is the index of the section it patches.
                // If two relocations share an offset, the later one replaces the earlier.
                rel[r.section(i).info][ra.offset] = {r_type(ra.info), r_sym(ra.info), ra.addend};
            }
        }
        for (auto &p : kovra::published_exports()) crcs[p.first] = p.second;
// The included list expands this macro once per export, filling module_crcs with a checksum
// computed from the name and signature.
#define KOVRA_MODULE_EXPORT(m, n, sig) module_crcs[#n] = kovra_symbol_crc(#n, sig);
#include "kovra_module_exports.def"
#undef KOVRA_MODULE_EXPORT
    }

    // Returns null when nothing is relocated at exactly this offset. The pointer leads into rel,
    // so it stays good as long as that entry is kept.
    const RelocAt *reloc(size_t sec, u64 off) const {
        auto a = rel.find(sec);
        if (a == rel.end()) return nullptr;
        auto b = a->second.find(off);
        return b == a->second.end() ? nullptr : &b->second;
    }

    std::string sym_name(u32 s) const { return r.symbol_name(s); }

    // Resolves the place a relocation names: (section, offset).
    bool place_of(const RelocAt &ra, s64 bias, size_t *sec, u64 *off) const {
        // Undefined symbols and reserved indexes, such as absolute symbols, lie in no section and
        // have no place.
        const Sym &s = r.symbol(ra.sym);
        if (s.shndx == SHN_UNDEF || s.shndx >= SHN_LORESERVE) return false;
        *sec = s.shndx;
        *off = s.value + ra.addend + bias;
        // The offset is unsigned, so a negative sum wraps to a huge value and fails this test as
        // well. An offset equal to the section size is refused.
        return *off < r.section(*sec).size;
    }

    bool is_code(size_t sec) const { return r.section(sec).flags & SHF_EXECINSTR; }

    const u8 *code(size_t sec, u64 off, size_t len) const {
        // Checking off first keeps size - off from wrapping. With a size of 16, offset 14 and
        // length 5, 5 > 2 and the result is null.
        if (!is_code(sec) || off > r.section(sec).size || len > r.section(sec).size - off) return nullptr;
        return r.section_data(sec) + off;
    }

    // The direct branch at (sec, off) of `len` bytes: target symbol name,
    // "(local)" for a target named by section and offset, "" for none.
    std::string branch_target(size_t sec, u64 off, size_t len) const {
        // The displacement is the last four bytes of the branch: at off + 1 for a five-byte call
        // or jump, at off + 2 for a six-byte conditional jump.
        const RelocAt *ra = reloc(sec, off + len - 4);
        if (!ra || (ra->type != R_X86_64_PLT32 && ra->type != R_X86_64_PC32)) return "";
        // Tested before the addend, because with a section symbol the addend carries the target's
        // offset and is seldom -4.
        if (st_type(r.symbol(ra->sym).info) == STT_SECTION) return "(local)";
        // The processor counts from the end of the four-byte field, so -4 means the symbol's own
        // start. Another addend would land elsewhere, and the branch is then treated as having no
        // named target.
        if (ra->addend != -4) return "";
        return sym_name(ra->sym);
    }
};

}  // namespace

// Runs every check and only adds findings, so one broken table doesn't hide the others. The order
// matters: the function pass collects pads and entry hooks, the table passes collect the listed
// sites, and the passes after them compare what the code holds with what was listed.
static void check_reader(const Reader &r, Finding &f) {
    Checker c(r, f);
    const Ehdr &eh = r.ehdr();
    // Byte 7 of the ELF identification is the OS/ABI, where 0 means System V.
    if (eh.ident[7] != 0) f.add("OS/ABI is not System V");
    if (eh.entry || eh.flags || eh.phoff || eh.phnum) f.add("entry, flags or program headers are not zero");
    if (eh.shstrndx != r.section_count() - 1) f.add("the section-name table is not the last section");
    for (size_t i = 1; i < r.section_count(); ++i) {
        if (r.section(i).type != SHT_RELA) continue;
        for (size_t k = 0; k < r.rela_count(i); ++k) {
            u32 t = r_type(r.rela(i, k).info);
            if (t != R_X86_64_64 && t != R_X86_64_PC32 && t != R_X86_64_PLT32 && t != R_X86_64_32S && t != R_X86_64_PC64)
                f.add("relocation type " + std::to_string(t) + " in " + r.section_name(i));
        }
    }

    // .modinfo
    std::vector<std::string> mi;
    // If this fails, mi stays empty and each key looked up below is reported as well.
    if (r.count_sections(".modinfo") != 1) f.add("not exactly one .modinfo");
    else mi = modinfo_strings(r.section_data(r.find_section(".modinfo")), r.section_file_size(r.find_section(".modinfo")));
    // Gives the first value of a key, or an empty string when there is none, and reports a key
    // that doesn't appear exactly once.
    auto one = [&](const char *key) -> std::string {
        auto v = modinfo_values(mi, key);
        if (v.size() != 1) f.add(std::string("modinfo key ") + key + " appears " + std::to_string(v.size()) + " times");
        return v.empty() ? "" : v[0];
    };
    std::string name = one("name");
    if (one("vermagic") != KOVRA_VERMAGIC) f.add("vermagic is not \"" KOVRA_VERMAGIC "\"");
    std::string srcv = one("srcversion");
    if (srcv.size() != 23 || srcv.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        f.add("srcversion is not 23 upper-case hexadecimal digits");
    // Called for its count alone: the key must be there, but its value is not judged.
    one("depends");
    if (one("retpoline") != "Y") f.add("retpoline is not Y");
    if (one("intree") != "Y") f.add("intree is not Y");

    // Symbols.
    std::set<std::string> undefined;
    std::map<std::string, size_t> defined;
    // Several symbols can share one address, so each place maps to a list of symbol indexes.
    std::map<std::pair<size_t, u64>, std::vector<size_t>> at;
    for (size_t i = 1; i < r.symbol_count(); ++i) {
        const Sym &s = r.symbol(i);
        std::string n = r.symbol_name(i);
        if (s.shndx == SHN_UNDEF) {
            if (!n.empty()) undefined.insert(n);
            continue;
        }
        if (st_type(s.info) == STT_SECTION || n.empty()) continue;
        // Local symbols are left out. Further down, being in this map means that a function is
        // visible outside the module.
        if (st_bind(s.info) != STB_LOCAL) defined[n] = i;
        if (s.shndx < SHN_LORESERVE) at[{s.shndx, s.value}].push_back(i);
    }

    // __versions
    size_t vi = r.find_section("__versions");
    if (!vi || r.count_sections("__versions") != 1) {
        f.add("not exactly one __versions");
    } else {
        const Shdr &vs = r.section(vi);
        // An entry is an 8-byte checksum field followed by a 56-byte name.
        if (vs.size % 64 || vs.addralign != 32) f.add("__versions is not a table of 64-byte entries aligned to 32");
        size_t n = vs.size / 64;
        std::set<std::string> seen;
        for (size_t k = 0; k < n; ++k) {
            symbol_version_entry e;
            std::memcpy(&e, r.section_data(vi) + 64 * k, 64);
            // Has to come before the name is made into a string, which would otherwise read on
            // past the entry.
            if (strnlen(e.name, 56) == 56) {
                f.add("__versions entry " + std::to_string(k) + " has no NUL");
                continue;
            }
            std::string sn = e.name;
            bool last = k + 1 == n;
            // Handled apart from the imports: it needs no undefined symbol behind it, and skipping
            // the rest keeps it out of seen.
            if (sn == "module_layout") {
                if (!last) f.add("module_layout is not the last __versions entry");
                if (e.crc != kovra_module_layout_crc()) f.add("module_layout checksum differs from the host's");
                continue;
            }
            if (!seen.insert(sn).second) f.add("__versions lists " + sn + " twice");
            if (!undefined.count(sn)) f.add("__versions lists " + sn + ", which the module does not import");
            u32 want;
            // The host's own exports are looked up first, so they win over a module export of the
            // same name.
            if (c.crcs.count(sn)) want = c.crcs[sn];
            else if (c.module_crcs.count(sn)) want = c.module_crcs[sn];
            else {
                f.add("__versions entry " + sn + " is exported by nobody");
                continue;
            }
            if (e.crc != want) {
                // Large enough for the longest name: 55 characters of name, 18 of the wide
                // checksum and 10 of the other, with the fixed text, come to 120.
                char b[128];
                std::snprintf(b, sizeof b, "checksum of %s is %#llx, the host publishes %#x", sn.c_str(),
                              (unsigned long long)e.crc, want);
                f.add(b);
            }
        }
        // The test for an empty table comes first, since n - 1 would wrap for n = 0.
        if (n == 0 || std::strcmp((const char *)r.section_data(vi) + 64 * (n - 1) + 8, "module_layout") != 0)
            f.add("__versions does not end with module_layout");
        // The reverse direction: the loop above proves that entries have imports, this one that
        // imports have entries.
        for (const std::string &u : undefined)
            if (!seen.count(u) && u != "module_layout") f.add("undefined symbol " + u + " has no __versions entry");
    }

    // Module record.
    size_t ti = r.find_section(".gnu.linkonce.this_module");
    if (!ti || r.count_sections(".gnu.linkonce.this_module") != 1) {
        f.add("not exactly one .gnu.linkonce.this_module");
    } else {
        const Shdr &t = r.section(ti);
        if (t.size != KOVRA_MODULE_RECORD_SIZE) f.add("module record is " + std::to_string(t.size) + " bytes, not 1216");
        if (t.addralign != 64 || !(t.flags & SHF_WRITE)) f.add("module record is not writable and aligned to 64");
        // The name field starts at 0x18 and is 56 bytes long, so it ends at 0x50. A shorter record
        // can't be read for its name.
        if (t.size >= 0x50) {
            const char *rn = (const char *)r.section_data(ti) + KOVRA_MODULE_NAME_OFFSET;
            if (strnlen(rn, 56) == 56 || name != rn) f.add("module record name differs from modinfo name");
        }
        // A copy, because each slot that is checked gets erased from it. What is left at the end
        // is a relocation that doesn't belong, and c.rel stays whole for the later passes.
        auto slots = c.rel.count(ti) ? c.rel[ti] : std::map<u64, RelocAt>();
        auto slot = [&](u64 off, const char *want, bool required) {
            auto it = slots.find(off);
            if (it == slots.end()) {
                if (required) f.add(std::string("module record slot at ") + std::to_string(off) + " is not relocated");
                return;
            }
            if (it->second.type != R_X86_64_64 || c.sym_name(it->second.sym) != want || it->second.addend != 0)
                f.add(std::string("module record slot does not point at ") + want);
            slots.erase(it);
        };
        slot(KOVRA_MODULE_INIT_OFFSET, "init_module", true);
        // The exit slot may be missing when the module has no cleanup_module. If it is relocated
        // all the same, its target is still checked.
        slot(KOVRA_MODULE_EXIT_OFFSET, "cleanup_module", defined.count("cleanup_module") > 0);
        if (!slots.empty()) f.add("module record has relocations besides the init and exit slots");
    }
    if (!defined.count("init_module")) f.add("no global init_module");

    // Functions: pads, entry hooks, landing pads.
    std::set<std::pair<size_t, u64>> address_taken;
    static const std::set<std::string> patch_lists = {"__mcount_loc", "__patchable_function_entries", ".call_sites",
                                                      ".return_sites", ".retpoline_sites", ".static_call_sites",
                                                      ".smp_locks", "__jump_table"};
    for (auto &sec : c.rel)
        for (auto &kv : sec.second) {
            // PLT32 belongs to direct branches, and patch lists merely name instructions to edit.
            // Neither makes a function reachable through a pointer, so both are passed over.
            if (kv.second.type == R_X86_64_PLT32 || patch_lists.count(r.section_name(sec.first))) continue;
            size_t s;
            u64 o;
            if (c.place_of(kv.second, 0, &s, &o) && c.is_code(s)) address_taken.insert({s, o});
        }
    std::set<std::pair<size_t, u64>> fentry_calls, pads;
    // One round per address that carries a symbol. A function and its aliases are therefore
    // checked once, under the name seen last.
    for (auto &kv : at) {
        size_t sec = kv.first.first;
        u64 off = kv.first.second;
        if (!c.is_code(sec)) continue;
        bool is_func = false, is_pfx = false;
        std::string fname;
        for (size_t si : kv.second) {
            std::string n = r.symbol_name(si);
            if (st_type(r.symbol(si).info) != STT_FUNC) continue;
            // A split-off cold part is not a function of its own.
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".cold") == 0) continue;
            if (n.compare(0, 6, "__pfx_") == 0) is_pfx = true;
            else {
                is_func = true;
                fname = n;
            }
        }
        if (is_pfx) pads.insert({sec, off});
        if (!is_func) continue;
        const u8 *p = c.code(sec, off, 1);
        // An offset below 16 has no room for a pad, and the test keeps the subtraction from
        // wrapping.
        const u8 *pad = off >= 16 ? c.code(sec, off - 16, 16) : nullptr;
        bool ok_pad = pad != nullptr;
        for (int b = 0; ok_pad && b < 16; ++b) ok_pad = pad[b] == 0x90;
        if (!ok_pad) f.add("function " + fname + " has no 16-byte NOP pad");
        // Counting first means that the lookup in the lambda finds an existing key and can't
        // insert one while the loop walks the map.
        bool has_pfx = at.count({sec, off - 16}) && [&] {
            for (size_t si : at[{sec, off - 16}])
                if (std::string(r.symbol_name(si)).compare(0, 6, "__pfx_") == 0) return true;
            return false;
        }();
        if (!has_pfx) f.add("function " + fname + " has no __pfx_ symbol");
        if (off % 16) f.add("function " + fname + " is not aligned to 16");
        // These four bytes are ENDBR64, the landing pad that indirect branch tracking demands at
        // the target of an indirect call or jump.
        bool endbr = c.code(sec, off, 4) && std::memcmp(p, "\xf3\x0f\x1e\xfa", 4) == 0;
        // A global function is held to the same rule as one whose address is taken here, since
        // code outside the module can point at it.
        if ((address_taken.count({sec, off}) || defined.count(fname)) && !endbr)
            f.add("function " + fname + " is reached through a pointer but has no ENDBR64");
        // ENDBR64 is four bytes long, so the hook sits at off + 4 behind it, or at off itself.
        u64 call_at = off + (endbr ? 4 : 0);
        const u8 *cp = c.code(sec, call_at, 5);
        bool hook = cp && cp[0] == 0xe8 && c.branch_target(sec, call_at, 5) == "__fentry__";
        bool exit_fn = r.section_name(sec) == ".exit.text";
        if (hook) fentry_calls.insert({sec, call_at});
        if (!hook && !exit_fn) f.add("function " + fname + " does not begin with call __fentry__");
        if (hook && exit_fn) f.add("exit function " + fname + " calls __fentry__");
    }

    // Patch lists.
    auto table = [&](const char *name, size_t es) -> size_t {
        size_t i = r.find_section(name);
        if (!i) return 0;
        if (r.count_sections(name) != 1 || r.section(i).size % es) {
            f.add(std::string(name) + " is malformed");
            return 0;
        }
        return i;
    };
    // Finds the code place that a table field names, provided the field has a relocation of
    // exactly the expected type.
    auto entry_place = [&](size_t tsec, u64 off, u32 type, size_t *sec, u64 *o) -> bool {
        const RelocAt *ra = c.reloc(tsec, off);
        if (!ra || ra->type != type) return false;
        // A self-relative entry's value is S + A - P; the site is S + A.
        return c.place_of(*ra, 0, sec, o);
    };
    std::set<std::pair<size_t, u64>> listed_mcount, listed_returns;
    if (size_t i = table("__mcount_loc", 8)) {
        for (u64 k = 0; k < r.section(i).size; k += 8) {
            size_t s;
            u64 o;
            const u8 *p;
            // The order of the conditions matters: s and o are set by entry_place, and p is read
            // only once code has returned something.
            if (!entry_place(i, k, R_X86_64_64, &s, &o) || !(p = c.code(s, o, 5)) || p[0] != 0xe8 ||
                c.branch_target(s, o, 5) != "__fentry__")
                f.add("__mcount_loc entry " + std::to_string(k / 8) + " is not a call of __fentry__");
            else listed_mcount.insert({s, o});
        }
    }
    // Each hook found in the function pass must be listed, or it would go unpatched.
    for (auto &fc : fentry_calls)
        if (!listed_mcount.count(fc)) f.add("an entry-hook call is missing from __mcount_loc");
    size_t npads = 0;
    if (size_t i = table("__patchable_function_entries", 8)) {
        for (u64 k = 0; k < r.section(i).size; k += 8, ++npads) {
            size_t s;
            u64 o;
            const u8 *p;
            // p is set only if the place was found, and the loop below reads it only while ok
            // holds.
            bool ok = entry_place(i, k, R_X86_64_64, &s, &o) && (p = c.code(s, o, 16));
            for (int b = 0; ok && b < 16; ++b) ok = p[b] == 0x90;
            if (!ok || !pads.count({s, o})) f.add("__patchable_function_entries entry " + std::to_string(k / 8) + " is not a __pfx_ pad");
        }
    }
    // Entries are checked one by one above, so comparing the counts shows whether a pad was left
    // out.
    if (npads != pads.size()) f.add("__patchable_function_entries does not list every function pad");
    size_t exit_fns = 0;
    for (auto &pd : pads)
        if (r.section_name(pd.first) == ".exit.text") ++exit_fns;
    // An exit function has a pad but no hook. With 12 pads, two of them in .exit.text, there must
    // be 10 listed hooks.
    if (npads != listed_mcount.size() + exit_fns)
        f.add("function pads (" + std::to_string(npads) + ") are not entry hooks (" + std::to_string(listed_mcount.size()) +
              ") plus exit functions (" + std::to_string(exit_fns) + ")");
    // Walks a table of self-relative entries and asks ok about each site. The predicate gets the
    // code section and offset, then the table section and entry offset, which the static-call
    // check needs to find its second field.
    auto sites = [&](const char *name, size_t es, auto ok) {
        if (size_t i = table(name, es)) {
            for (u64 k = 0; k < r.section(i).size; k += es) {
                size_t s;
                u64 o;
                if (!entry_place(i, k, R_X86_64_PC32, &s, &o) || !ok(s, o, i, k))
                    f.add(std::string(name) + " entry " + std::to_string(k / es) + " does not point at its instruction");
            }
        }
    };
    std::set<std::pair<size_t, u64>> listed_calls, listed_retpolines, listed_statics;
    // Accepts a call opcode with a resolvable target, "(local)" included. Accepted sites are kept
    // for the completeness pass.
    sites(".call_sites", 4, [&](size_t s, u64 o, size_t, u64) {
        const u8 *p = c.code(s, o, 5);
        bool ok = p && p[0] == 0xe8 && !c.branch_target(s, o, 5).empty();
        if (ok) listed_calls.insert({s, o});
        return ok;
    });
    sites(".return_sites", 4, [&](size_t s, u64 o, size_t, u64) {
        const u8 *p = c.code(s, o, 6);
        // 0xe9 is a plain jump. 0x0f followed by 0x80 to 0x8f is a conditional jump, one byte
        // longer.
        bool ok = (p && p[0] == 0xe9 && c.branch_target(s, o, 5) == "__x86_return_thunk") ||
                  (p && p[0] == 0x0f && (p[1] & 0xf0) == 0x80 && c.branch_target(s, o, 6) == "__x86_return_thunk");
        // A five-byte jump at the very end of a section has no sixth byte, so the read above gives
        // null. Trying again with five bytes lets such a jump pass.
        if (!ok && c.code(s, o, 5)) ok = c.code(s, o, 5)[0] == 0xe9 && c.branch_target(s, o, 5) == "__x86_return_thunk";
        if (ok) listed_returns.insert({s, o});
        return ok;
    });
    sites(".retpoline_sites", 4, [&](size_t s, u64 o, size_t, u64) {
        const u8 *p = c.code(s, o, 5);
        // 21 is the length of the prefix; the register name that follows may differ.
        bool ok = p && (p[0] == 0xe8 || p[0] == 0xe9) && c.branch_target(s, o, 5).compare(0, 21, "__x86_indirect_thunk_") == 0;
        if (ok) listed_retpolines.insert({s, o});
        return ok;
    });
    sites(".smp_locks", 4, [&](size_t s, u64 o, size_t, u64) {
        const u8 *p = c.code(s, o, 1);
        // 0xf0 is the lock prefix, which the kernel can patch out on a single processor.
        return p && p[0] == 0xf0;
    });
    sites(".static_call_sites", 8, [&](size_t s, u64 o, size_t tsec, u64 k) {
        const u8 *p = c.code(s, o, 5);
        const RelocAt *key = c.reloc(tsec, k + 4);
        if (!p || !key || key->type != R_X86_64_PC32) return false;
        std::string t = c.branch_target(s, o, 5);
        // The entry's second field, at k + 4, names the key, and the low bit of its addend marks a
        // tail call. A tail call must be a jump (0xe9), any other a call (0xe8).
        bool tail = key->addend & 1;
        bool ok = p[0] == (tail ? 0xe9 : 0xe8) && t == c.sym_name(key->sym) && t.compare(0, 7, "__SCT__") == 0;
        if (ok) listed_statics.insert({s, o});
        return ok;
    });
    if (size_t i = table("__jump_table", 16)) {
        for (u64 k = 0; k < r.section(i).size; k += 16) {
            size_t s, ts;
            u64 o, to;
            const u8 *p;
            // A record holds the site at 0, the jump target at 4 and a 64-bit reference to the key
            // at 8.
            const RelocAt *key = c.reloc(i, k + 8);
            bool ok = entry_place(i, k, R_X86_64_PC32, &s, &o) && (p = c.code(s, o, 5)) &&
                      (std::memcmp(p, "\x0f\x1f\x44\x00\x00", 5) == 0 || p[0] == 0xe9) &&
                      entry_place(i, k + 4, R_X86_64_PC32, &ts, &to) && c.is_code(ts) && key && key->type == R_X86_64_PC64;
            if (!ok) f.add("__jump_table entry " + std::to_string(k / 16) + " is malformed");
        }
    }
    // Every direct call is listed in .call_sites (the entry-hook calls
    // included), every call or jump of an indirect-branch thunk in
    // .retpoline_sites, every call or jump of a static-call trampoline in
    // .static_call_sites.
    for (size_t i = 1; i < r.section_count(); ++i) {
        // The count test also keeps c.rel[i] from adding an empty entry for a section without
        // relocations.
        if (!c.is_code(i) || !c.rel.count(i)) continue;
        const u8 *d = r.section_data(i);
        for (auto &kv : c.rel[i]) {
            u64 o = kv.first;
            // The opcode is the byte before the displacement, so a relocation at offset 0 can't
            // belong to a branch.
            if (o < 1 || o + 4 > r.section(i).size) continue;
            u8 op = d[o - 1];
            if (op != 0xe8 && op != 0xe9) continue;
            std::string t = c.branch_target(i, o - 1, 5);
            // Drops relocations that aren't branches to a symbol's start or into a section, even
            // if the byte before them happens to look like a call or jump.
            if (t.empty()) continue;
            std::pair<size_t, u64> site{i, o - 1};
            if (op == 0xe8 && !listed_calls.count(site)) f.add("a call of " + t + " is missing from .call_sites");
            if (t.compare(0, 21, "__x86_indirect_thunk_") == 0 && !listed_retpolines.count(site))
                f.add("a branch to " + t + " is missing from .retpoline_sites");
            if (t.compare(0, 7, "__SCT__") == 0 && !listed_statics.count(site))
                f.add("a branch to " + t + " is missing from .static_call_sites");
        }
    }
    // Every jump to the return thunk is listed.
    for (size_t i = 1; i < r.section_count(); ++i) {
        if (!c.is_code(i) || !c.rel.count(i)) continue;
        for (auto &kv : c.rel[i]) {
            if (c.sym_name(kv.second.sym) != "__x86_return_thunk") continue;
            u64 o = kv.first;
            const u8 *d = r.section_data(i);
            // Goes back from the displacement to the start of the instruction. For a relocation at
            // 0x2b, a plain jump starts at 0x2a and a conditional one at 0x29.
            u64 insn = o >= 1 && d[o - 1] == 0xe9 ? o - 1 : o - 2;
            if (!listed_returns.count({i, insn})) f.add("a jump to __x86_return_thunk is missing from .return_sites");
        }
    }

    // Exports.
    size_t ks = r.find_section("__ksymtab"), kc = r.find_section("__kcrctab"), kstr = r.find_section("__ksymtab_strings");
    if (ks || kc || kstr) {
        // The three sections come together or not at all. Entries are 12 bytes and checksums 4,
        // hence a third of the size.
        if (!ks || !kc || !kstr || r.section(ks).size % 12 || r.section(kc).size != r.section(ks).size / 3)
            f.add("__ksymtab, __kcrctab and __ksymtab_strings do not match");
        else {
            std::string prev;
            for (u64 k = 0; k < r.section(ks).size; k += 12) {
                const RelocAt *v = c.reloc(ks, k), *n = c.reloc(ks, k + 4);
                // The name's addend is used below as an offset into the strings, so it must be
                // neither negative nor past their end. The sign is tested before the cast to
                // unsigned.
                if (!v || !n || v->type != R_X86_64_PC32 || n->type != R_X86_64_PC32 || n->addend < 0 ||
                    (u64)n->addend >= r.section(kstr).size) {
                    f.add("__ksymtab entry " + std::to_string(k / 12) + " is malformed");
                    continue;
                }
                const char *en = (const char *)r.section_data(kstr) + n->addend;
                std::string ename(en, strnlen(en, r.section(kstr).size - n->addend));
                if (ename != c.sym_name(v->sym)) f.add("__ksymtab entry " + ename + " names another symbol");
                // Names must strictly increase, so a duplicate is reported as well.
                if (!prev.empty() && ename <= prev) f.add("__ksymtab is not sorted by name");
                prev = ename;
                // Entry and checksum share an index: the entry at byte 24 has its checksum at byte
                // 8.
                u32 crc = get_u32(r.section_data(kc) + k / 3);
                if (!c.module_crcs.count(ename) || c.module_crcs[ename] != crc) f.add("__kcrctab checksum of " + ename + " is wrong");
            }
        }
    }

    // Parameters.
    if (size_t i = table("__param", sizeof(kernel_param))) {
        auto parms = modinfo_values(mi, "parm"), types = modinfo_values(mi, "parmtype");
        for (u64 k = 0; k < r.section(i).size; k += sizeof(kernel_param)) {
            const RelocAt *n = c.reloc(i, k);
            size_t s;
            u64 o;
            // The name is read from the file, so it can't lie in a section that holds no bytes
            // there.
            if (!n || n->type != R_X86_64_64 || !c.place_of(*n, 0, &s, &o) || r.section(s).type == SHT_NOBITS) {
                f.add("__param record without a name");
                continue;
            }
            const char *pn = (const char *)r.section_data(s) + o;
            std::string pname(pn, strnlen(pn, r.section(s).size - o));
            // The comparison takes in the colon, so a parameter ndev isn't satisfied by an entry
            // for ndevices.
            auto has = [&](const std::vector<std::string> &v) {
                for (const std::string &x : v)
                    if (x.compare(0, pname.size() + 1, pname + ":") == 0) return true;
                return false;
            };
            if (!has(parms) || !has(types)) f.add("parameter " + pname + " lacks parm or parmtype in .modinfo");
            // The record holds its name at 0, its module at 8 and its operations at 16.
            const RelocAt *ops = c.reloc(i, k + 16), *mod = c.reloc(i, k + 8);
            if (!ops || c.sym_name(ops->sym) != "param_ops_int") f.add("parameter " + pname + " does not use param_ops_int");
            if (!mod || c.sym_name(mod->sym) != "__this_module") f.add("parameter " + pname + " does not name __this_module");
        }
    }

    // Notes.
    auto note = [&](const char *sec, const char *owner, u32 type, size_t descsz, size_t index) -> const u8 * {
        size_t i = r.find_section(sec);
        if (!i) return nullptr;
        const u8 *d = r.section_data(i);
        size_t size = r.section(i).size, off = 0;
        for (size_t n = 0; off + 12 <= size; ++n) {
            u32 nsz = get_u32(d + off), dsz = get_u32(d + off + 4), t = get_u32(d + off + 8);
            // Name and description are each padded to four bytes. "Kovra" with its NUL takes 6
            // bytes, padded to 8, so a 4-byte description starts at 20 and the next note at 24.
            size_t name_end = off + 12 + ((nsz + 3) & ~3u), desc_end = name_end + ((dsz + 3) & ~3u);
            if (desc_end > size) return nullptr;
            if (n == index)
                return nsz == std::strlen(owner) + 1 && std::memcmp(d + off + 12, owner, nsz) == 0 && t == type && dsz == descsz
                           ? d + name_end
                           : nullptr;
            off = desc_end;
        }
        return nullptr;
    };
    const u8 *prop = note(".note.gnu.property", "GNU", 5, 16, 0);
    // 0xc0000002 is the x86 feature property, with four bytes of data. The value must be exactly
    // 1, the IBT bit, so a further feature bit would fail too.
    if (!prop || get_u32(prop) != 0xc0000002u || get_u32(prop + 4) != 4 || get_u32(prop + 8) != 1)
        f.add(".note.gnu.property does not state the x86 IBT feature");
    if (!note(".note.gnu.build-id", "GNU", 3, 20, 0)) f.add("no 20-byte build-id note");
    const u8 *k1 = note(".note.Kovra", "Kovra", 0x101, 4, 0);
    const u8 *k2 = note(".note.Kovra", "Kovra", 0x100, 1, 1);
    // The first note must hold a four-byte zero and the second a single zero byte.
    if (!k1 || get_u32(k1) != 0 || !k2 || k2[0] != 0) f.add(".note.Kovra does not hold notes 0x101 and 0x100");
}

std::vector<std::string> kovra_check::check_module(const std::vector<u8> &bytes, bool imports_of_known_modules) {
    Reader r;
    std::string err;
    // A file that can't be parsed gives the parse error as its one finding, since no other check
    // could read it.
    if (!r.parse(bytes, &err)) return {err};
    Finding f;
    check_reader(r, f);
    if (imports_of_known_modules) {
        static const struct {
            const char *name;
            size_t versions;
        } known[] = {{"5937", 37}, {"dummy", 35}, {"q59", 11}};
        size_t mi = r.find_section(".modinfo"), vi = r.find_section("__versions");
        // If either section is missing, check_reader has reported it already.
        if (mi && vi) {
            auto names = modinfo_values(modinfo_strings(r.section_data(mi), r.section_file_size(mi)), "name");
            // A module with any other name passes without a count, and so does one that has no
            // name.
            for (const auto &k : known)
                if (!names.empty() && names[0] == k.name && r.section(vi).size / 64 != k.versions)
                    f.add("module " + names[0] + " carries " + std::to_string(r.section(vi).size / 64) +
                          " __versions entries; its imported services give " + std::to_string(k.versions));
        }
    }
    return f.lines;
}
