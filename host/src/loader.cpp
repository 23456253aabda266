// The module loader: checks a module file, places it in the low 2 GiB,
// binds and relocates it, applies its patch lists and parameters, and calls
// its init and exit through the module record.
//
// Checks, in this order (each failure refuses the module before any of its
// code runs):
//   1. a relocatable x86-64 ELF64 file whose tables lie within the file,
//      with exactly one .modinfo holding a name and a module record
//      (.gnu.linkonce.this_module) of the host's record size;
//   2. vermagic equal to the host's;
//   3. every __versions entry's checksum equal to the host's or a loaded
//      module's export of that name, and every undefined symbol resolved to
//      such an export and covered by a __versions entry;
// then placement, relocation (every value checked for overflow), the patch
// lists (every entry must point at the instruction it names), the records
// the host reads and writes after the load (parameters, debug-message
// descriptors, the module record: writable where written, and nothing they
// point at in the init sections, which are freed after init; the names and
// formats the host reads in read-only data, out of reach of every write),
// parameters, the init and exit slots, and init.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host_state.h"
#include "kovra_modversions.h"

using namespace kelf;

namespace kovra {

namespace {

// Turns the bytes of a module file into mapped, patched code, runs its init, and later takes it
// out again. load_image parses the file, puts a LoadedModule on the host's list and lets
// Loader::run work through steps that build on each other: placement yields section addresses,
// symbols and relocations need those, and the patch lists, parameters and entry slots are read
// from relocated memory. A failed step leaves its error and text in a Refusal, after which the
// module is unmapped and erased. The remaining Host methods work on the LoadedModule, and unload
// runs exit, drops leftover registrations and unmaps.
struct Refusal {
    int error;
    std::string message;
};

// The same text goes to the log and into the result, so a refusal can be seen in both places.
LoadResult refuse(const std::string &who, int error, const std::string &message) {
    hostlog(3, "%s: %s", who.c_str(), message.c_str());
    LoadResult r;
    r.error = error;
    r.message = message;
    return r;
}

// The host's own names win over those of modules and give a null owner. Modules that are not live
// are skipped, so the module being loaded, already on the list, cannot satisfy its own imports.
// When nothing is found, *owner is left as it was.
const ExportEntry *find_export(Host::State &s, const std::string &name, LoadedModule **owner) {
    for (const ExportEntry &e : s.host_exports)
        if (e.name == name) {
            *owner = nullptr;
            return &e;
        }
    for (auto &m : s.modules) {
        if (!m->live) continue;
        for (const ExportEntry &e : m->exports)
            if (e.name == name) {
                *owner = m.get();
                return &e;
            }
    }
    return nullptr;
}

// Gives 0 when the host has no export of that name.
u64 host_addr(Host::State &s, const char *name) {
    for (const ExportEntry &e : s.host_exports)
        if (e.name == name) return e.addr;
    return 0;
}

// Writable view of module text while it is patched.
struct CodeWindow {
    LoadedModule *m;
    explicit CodeWindow(LoadedModule *mod) : m(mod) {
        // Before a module is live its core still has the read-write mapping from place(), so
        // nothing needs opening. Execute permission is kept, so that code on the same pages can
        // still run while the window is open.
        if (m->live && m->core_text_end) mprotect(m->core, m->core_text_end, PROT_READ | PROT_WRITE | PROT_EXEC);
    }
    ~CodeWindow() {
        if (m->live && m->core_text_end) mprotect(m->core, m->core_text_end, PROT_READ | PROT_EXEC);
    }
};

// One instruction of five bytes, the length of a call or jump with a 32-bit displacement, so it
// replaces either of them whole.
const u8 kNop5[5] = {0x0f, 0x1f, 0x44, 0x00, 0x00};

class Loader {
public:
    // The loader holds references into the module's own Reader, so the LoadedModule must outlive
    // it.
    Loader(Host::State &s, LoadedModule *m) : s_(s), m_(m), r_(m->elf) {}

    // The chain stops at the first step that fails, and that step has filled *why. The order is
    // part of the contract: nothing is mapped before the version checks pass, and the entry slots
    // are tested last, after the options have been written into module memory.
    bool run(const std::string &params, Refusal *why) {
        why_ = why;
        return check_container() && check_vermagic() && check_versions() && place() && resolve_symbols() &&
               relocate() && read_exports() && apply_patch_lists() && find_params_and_dyndbg() &&
               set_params(params) && check_entry_slots();
    }

private:
    bool fail(int error, const std::string &msg) {
        why_->error = error;
        why_->message = msg;
        return false;
    }

    // Why a section that must hold the file's bytes does not.
    static std::string not_progbits(const Shdr &sh) {
        return sh.type == SHT_NOBITS ? "section is zero-filled (NOBITS), it has no contents"
                                     : "section has type " + std::to_string(sh.type) + ", not PROGBITS";
    }

    // Works on the file's bytes alone. It stores m_->name early, so that load_image can name the
    // module when a later step refuses it.
    bool check_container() {
        const Ehdr &eh = r_.ehdr();
        if (eh.phoff != 0 || eh.phnum != 0) return fail(-KOVRA_ENOEXEC, "module file has program headers");
        if (r_.count_sections(".modinfo") != 1) return fail(-KOVRA_ENOEXEC, "module file needs exactly one .modinfo section");
        size_t mi = r_.find_section(".modinfo");
        if (r_.section(mi).type != SHT_PROGBITS) return fail(-KOVRA_ENOEXEC, ".modinfo has no contents");
        m_->modinfo = modinfo_strings(r_.section_data(mi), r_.section_file_size(mi));
        auto names = modinfo_values(m_->modinfo, "name");
        if (names.empty() || names[0].empty()) return fail(-KOVRA_ENOEXEC, "module has no name in .modinfo");
        // The length constant includes the terminating NUL, so a name of exactly that length no
        // longer fits the record.
        if (names[0].size() >= KOVRA_MODULE_NAME_LEN) return fail(-KOVRA_ENOEXEC, "module name too long");
        m_->name = names[0];
        if (r_.count_sections(".gnu.linkonce.this_module") != 1)
            return fail(-KOVRA_ENOEXEC, "module file needs exactly one .gnu.linkonce.this_module section");
        size_t ti = r_.find_section(".gnu.linkonce.this_module");
        const Shdr &t = r_.section(ti);
        if (t.type != SHT_PROGBITS) return fail(-KOVRA_ENOEXEC, ".gnu.linkonce.this_module " + not_progbits(t));
        if (t.size != KOVRA_MODULE_RECORD_SIZE)
            return fail(-KOVRA_ENOEXEC, ".gnu.linkonce.this_module section size was " + std::to_string(t.size) +
                                            ", expected " + std::to_string(KOVRA_MODULE_RECORD_SIZE));
        // The host writes the record from the start of the load to the end
        // of the unload.
        if ((t.flags & (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_WRITE) || t.addralign % 64 ||
            !t.addralign)
            return fail(-KOVRA_ENOEXEC,
                        ".gnu.linkonce.this_module must be allocated, writable, not executable and aligned to 64");
        // The field must hold a NUL before it is compared as a C string; otherwise the comparison
        // would run on into the rest of the record.
        const char *rec_name = (const char *)r_.section_data(ti) + KOVRA_MODULE_NAME_OFFSET;
        if (strnlen(rec_name, KOVRA_MODULE_NAME_LEN) == KOVRA_MODULE_NAME_LEN || m_->name != rec_name)
            return fail(-KOVRA_ENOEXEC, "module record name differs from the .modinfo name");
        // load_image has already put this module on the list, so it has to be left out of the
        // search for its own name.
        for (auto &other : s_.modules)
            if (other.get() != m_ && other->name == m_->name) return fail(-KOVRA_EEXIST, "module is already loaded");
        return true;
    }

    bool check_vermagic() {
        auto v = modinfo_values(m_->modinfo, "vermagic");
        if (v.empty()) return fail(-KOVRA_ENOEXEC, "no version magic");
        // The comparison is exact and includes the trailing space of the magic string. When there
        // are several vermagic entries, the first one decides.
        if (v[0] != KOVRA_VERMAGIC)
            return fail(-KOVRA_ENOEXEC, "version magic '" + v[0] + "' should be '" + KOVRA_VERMAGIC + "'");
        return true;
    }

    bool check_versions() {
        size_t vi = r_.find_section("__versions");
        if (!vi) return fail(-KOVRA_ENOEXEC, "no __versions section (module built without version checksums)");
        if (r_.count_sections("__versions") != 1) return fail(-KOVRA_ENOEXEC, "more than one __versions section");
        const Shdr &vs = r_.section(vi);
        if (vs.type != SHT_PROGBITS) return fail(-KOVRA_ENOEXEC, "__versions " + not_progbits(vs));
        if (vs.size % sizeof(symbol_version_entry)) return fail(-KOVRA_ENOEXEC, "__versions size is not a multiple of 64");
        size_t n = vs.size / sizeof(symbol_version_entry);
        const u8 *d = r_.section_data(vi);
        bool layout = false;
        std::vector<std::string> unexported;
        for (size_t i = 0; i < n; ++i) {
            symbol_version_entry e;
            // The entry is copied out because its place in the file need not be aligned for the
            // structure.
            std::memcpy(&e, d + i * sizeof e, sizeof e);
            if (strnlen(e.name, sizeof e.name) == sizeof e.name)
                return fail(-KOVRA_ENOEXEC, "__versions entry " + std::to_string(i) + " has no terminating NUL");
            std::string name = e.name;
            LoadedModule *owner = nullptr;
            const ExportEntry *x = find_export(s_, name, &owner);
            if (!x) {
                // Refused below, after the imports: an unresolved import is
                // reported by its symbol.
                unexported.push_back(name);
                continue;
            }
            // The entry stores the checksum in 64 bits, and the upper half must be zero:
            // 0x100001234 would otherwise pass for 0x1234 once it is cut to 32 bits.
            if (e.crc > 0xffffffffull || (u32)e.crc != x->crc) {
                char buf[64];
                std::snprintf(buf, sizeof buf, " (module %#llx, %s %#x)", (unsigned long long)e.crc,
                              owner ? owner->name.c_str() : "host", x->crc);
                return fail(-KOVRA_EINVAL, "disagrees about version of symbol " + name + buf);
            }
            // A name gets in here after its checksum has matched. The import loop below relies on
            // that: being in the set means present and equal.
            versions_.insert(name);
            // Reaching this line with module_layout means that its checksum agreed too, so the
            // module was built for the host's record layout.
            layout |= name == "module_layout";
        }
        if (!layout) return fail(-KOVRA_ENOEXEC, "no module_layout entry in __versions");
        // Every undefined symbol: resolvable and versioned.
        for (size_t i = 1; i < r_.symbol_count(); ++i) {
            const Sym &sym = r_.symbol(i);
            if (sym.shndx != SHN_UNDEF) continue;
            std::string name = r_.symbol_name(i);
            if (name.empty()) return fail(-KOVRA_ENOEXEC, "undefined symbol without a name");
            LoadedModule *owner = nullptr;
            // module_layout is exported as a checksum with address 0, so importing it as a real
            // symbol is refused like an unknown name.
            if (!find_export(s_, name, &owner) || name == "module_layout") return fail(-KOVRA_ENOENT, "Unknown symbol " + name);
            if (!versions_.count(name)) return fail(-KOVRA_ENOEXEC, "no symbol version for " + name);
            // An owner enters the list once, however many of its symbols are imported, so that its
            // user count goes up and down by one per importing module.
            if (owner && std::find(m_->uses.begin(), m_->uses.end(), owner) == m_->uses.end()) m_->uses.push_back(owner);
        }
        // A checksum for a name that neither the host nor a loaded module
        // exports matches nothing.
        if (!unexported.empty()) return fail(-KOVRA_ENOENT, "__versions entry for " + unexported[0] + ", which nobody exports");
        return true;
    }

    // Kinds 0, 1 and 2 are lasting code, read-only data and writable data; 3, 4 and 5 are the same
    // for init sections. place() and lasting() depend on this numbering. The execute flag is
    // tested first, so a section that is both writable and executable counts as code. Init is told
    // by the name's prefix: .init.text is kind 3, .exit.text kind 0.
    static int kind_of(const Shdr &sh, const std::string &name) {
        bool init = name.compare(0, 5, ".init") == 0;
        if (sh.flags & SHF_EXECINSTR) return init ? 3 : 0;
        if (!(sh.flags & SHF_WRITE)) return init ? 4 : 1;
        return init ? 5 : 2;
    }

    bool place() {
        // Core: code, read-only, writable (page-aligned between the kinds);
        // init sections in their own mapping, freed after init.
        size_t off[6] = {0, 0, 0, 0, 0, 0};
        // Offsets and kinds are worked out for the whole module before anything is mapped, because
        // the mapping sizes come from them.
        std::vector<size_t> sec_off(r_.section_count(), 0);
        std::vector<int> sec_kind(r_.section_count(), -1);
        for (int kind = 0; kind < 6; ++kind) {
            // Kinds 0 and 3 open a new mapping at offset 0. The others continue after the kind
            // before them, rounded up to a page so that protection can differ: code ending at
            // 0x1234 puts read-only data at 0x2000.
            size_t cur = kind == 0 || kind == 3 ? 0 : off[kind - 1];
            if (kind != 0 && kind != 3) cur = (cur + 4095) & ~(size_t)4095;
            for (size_t i = 1; i < r_.section_count(); ++i) {
                const Shdr &sh = r_.section(i);
                if (!(sh.flags & SHF_ALLOC)) continue;
                if (kind_of(sh, r_.section_name(i)) != kind) continue;
                if (sh.addralign > 4096) return fail(-KOVRA_ENOEXEC, "section alignment above a page");
                size_t a = sh.addralign ? sh.addralign : 1;
                // Rounds up to the section's alignment, which parse() has limited to powers of
                // two: 0x123 with alignment 16 becomes 0x130.
                cur = (cur + a - 1) & ~(a - 1);
                // Both values are tested before they are added, so cur stays at or below 512 MiB
                // and the sums cannot wrap.
                if (sh.size > (1u << 28) || cur > (1u << 28)) return fail(-KOVRA_ENOEXEC, "module too large");
                sec_off[i] = cur;
                sec_kind[i] = kind;
                cur += sh.size;
            }
            off[kind] = cur;
        }
        size_t core = (off[2] + 4095) & ~(size_t)4095, init = (off[5] + 4095) & ~(size_t)4095;
        if (core == 0) return fail(-KOVRA_ENOEXEC, "module has no loadable sections");
        // Low addresses let 32-bit absolute and relative relocations reach the module. Fresh
        // anonymous pages read as zero, which gives NOBITS sections their contents without a copy.
        // The memory stays writable until load_image sets the final protection.
        void *p = mmap(nullptr, core, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) return fail(-KOVRA_ENOMEM, "no memory below 2 GiB for the module");
        m_->core = (u8 *)p;
        m_->core_size = core;
        // These ends are rounded to pages because mprotect works on whole pages. core_text_end is
        // 0 when the module has no lasting code.
        m_->core_text_end = (off[0] + 4095) & ~(size_t)4095;
        m_->core_ro_end = (off[1] + 4095) & ~(size_t)4095;
        if (init) {
            void *q = mmap(nullptr, init, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            if (q == MAP_FAILED) return fail(-KOVRA_ENOMEM, "no memory below 2 GiB for the module's init sections");
            m_->init = (u8 *)q;
            m_->init_size = init;
        }
        // The whole range must end at or below 0x80000000, since a sign-extended 32-bit field
        // cannot hold a higher positive address.
        if ((u64)m_->core + core > 0x80000000ull || (m_->init && (u64)m_->init + init > 0x80000000ull))
            return fail(-KOVRA_ENOMEM, "module memory is not below 2 GiB");
        m_->sec_addr.assign(r_.section_count(), 0);
        for (size_t i = 1; i < r_.section_count(); ++i) {
            if (sec_kind[i] < 0) continue;
            u8 *base = sec_kind[i] >= 3 ? m_->init : m_->core;
            m_->sec_addr[i] = (u64)base + sec_off[i];
            // An empty section may have no place in a mapping at all.
            if (r_.section(i).type != SHT_NOBITS && r_.section(i).size)
                std::memcpy(base + sec_off[i], r_.section_data(i), r_.section(i).size);
            // Empty sections stay out of placed_: one could share its start address with a
            // neighbour and hide that neighbour from the search in in_module.
            if (r_.section(i).size) placed_.push_back({m_->sec_addr[i], r_.section(i).size, i});
        }
        // in_module does a binary search over this list, so it must be sorted before any address
        // is tested.
        std::sort(placed_.begin(), placed_.end(), [](const Placed &a, const Placed &b) { return a.start < b.start; });
        record_sec_ = r_.find_section(".gnu.linkonce.this_module");
        // check_container has required this section to be allocated and writable, so it has a
        // place in the core mapping and the pointer holds until the unload.
        m_->record = (module *)m_->sec_addr[record_sec_];
        sec_kind_ = sec_kind;
        return true;
    }

    // Gives each symbol its run-time address. Undefined names were already found by
    // check_versions. A symbol whose section is not loaded keeps address 0, and relocate() refuses
    // a relocation that uses it.
    bool resolve_symbols() {
        m_->sym_addr.assign(r_.symbol_count(), 0);
        for (size_t i = 1; i < r_.symbol_count(); ++i) {
            const Sym &sym = r_.symbol(i);
            if (sym.shndx == SHN_UNDEF) {
                LoadedModule *owner = nullptr;
                const ExportEntry *x = find_export(s_, r_.symbol_name(i), &owner);
                m_->sym_addr[i] = x ? x->addr : 0;
            } else if (sym.shndx == SHN_ABS) {
                m_->sym_addr[i] = sym.value;
            } else if (sym.shndx == SHN_COMMON) {
                return fail(-KOVRA_ENOEXEC, std::string("common symbol ") + r_.symbol_name(i));
            } else if (m_->sec_addr[sym.shndx]) {
                // In a relocatable file the value is an offset into the section. An offset equal
                // to the size is accepted, as a label may mark the section's end.
                if (sym.value > r_.section(sym.shndx).size)
                    return fail(-KOVRA_ENOEXEC, std::string("symbol ") + r_.symbol_name(i) + " lies beyond its section");
                m_->sym_addr[i] = m_->sec_addr[sym.shndx] + sym.value;
            }
        }
        return true;
    }

    // Patches the copies that place() made, never the file's bytes. S is the symbol's address, A
    // the addend and P the address being patched; place() and resolve_symbols() must have run
    // before.
    bool relocate() {
        for (size_t i = 1; i < r_.section_count(); ++i) {
            const Shdr &rs = r_.section(i);
            if (rs.type != SHT_RELA) continue;
            u32 target = rs.info;
            if (!m_->sec_addr[target]) continue;  // relocations of a section that is not loaded
            const Shdr &ts = r_.section(target);
            if (ts.type == SHT_NOBITS && r_.rela_count(i)) return fail(-KOVRA_ENOEXEC, "relocations in a zero-filled section");
            u8 *base = (u8 *)m_->sec_addr[target];
            for (size_t k = 0; k < r_.rela_count(i); ++k) {
                Rela ra = r_.rela(i, k);
                u32 type = r_type(ra.info), si = r_sym(ra.info);
                if (si == 0 && type != R_X86_64_NONE) return fail(-KOVRA_ENOEXEC, "relocation without a symbol");
                const Sym &sym = r_.symbol(si);
                if (si && sym.shndx != SHN_UNDEF && sym.shndx < SHN_LORESERVE && !m_->sec_addr[sym.shndx])
                    return fail(-KOVRA_ENOEXEC, "relocation against " + symbol_text(si) +
                                                    (st_type(sym.info) == STT_SECTION ? "" : " in section " + r_.section_name(sym.shndx)) +
                                                    ", which is not loaded");
                u64 S = m_->sym_addr[si];
                s64 A = ra.addend;
                u64 P = (u64)base + ra.offset;
                // Two types fill 8 bytes and the other supported ones 4. An unsupported type also
                // gets 4 here and is refused in the switch before anything is written.
                size_t width = type == R_X86_64_64 || type == R_X86_64_PC64 ? 8 : 4;
                if (type == R_X86_64_NONE) continue;
                // The offset is compared first so that the subtraction cannot wrap. In a section
                // of 0x10 bytes a 4-byte field fits at 0xc but not at 0xd.
                if (ra.offset > ts.size || width > ts.size - ra.offset)
                    return fail(-KOVRA_ENOEXEC, "relocation offset outside section " + r_.section_name(target));
                u8 *at = base + ra.offset;
                switch (type) {
                case R_X86_64_64:
                    put_u64(at, S + A);
                    break;
                case R_X86_64_PC64:
                    put_u64(at, S + A - P);
                    break;
                case R_X86_64_PC32:
                case R_X86_64_PLT32: {
                    // The unsigned arithmetic wraps and the cast recovers a signed distance. A
                    // call at 0x40002000 has its field at P = 0x40002001; with S = 0x40001000 and
                    // A = -4 the result is -0x1005, stored as 0xffffeffb. No PLT is built, so
                    // PLT32 goes straight to the symbol like PC32.
                    s64 v = (s64)(S + A - P);
                    if (v < INT32_MIN || v > INT32_MAX) return overflow(type, si);
                    put_u32(at, (u32)(s32)v);
                    break;
                }
                case R_X86_64_32S: {
                    // The processor sign-extends this field, so 0x7fffffff still fits and
                    // 0x80000000 does not.
                    s64 v = (s64)(S + A);
                    if (v < INT32_MIN || v > INT32_MAX) return overflow(type, si);
                    put_u32(at, (u32)(s32)v);
                    break;
                }
                default:
                    return fail(-KOVRA_ENOEXEC, "unsupported relocation type " + std::to_string(type));
                }
            }
        }
        return true;
    }

    bool overflow(u32 type, u32 si) {
        return fail(-KOVRA_ENOEXEC, "relocation " + std::to_string(type) + " against " + symbol_text(si) + " overflows");
    }

    // A symbol as a message names it: a section's symbol has no name of its
    // own and goes by its section's.
    std::string symbol_text(u32 si) const {
        const Sym &sym = r_.symbol(si);
        if (st_type(sym.info) == STT_SECTION && sym.shndx != SHN_UNDEF && sym.shndx < r_.section_count())
            return "section " + r_.section_name(sym.shndx);
        return r_.symbol_name(si);
    }

    // The section's loaded bytes, or null; n entries of size es, placed
    // aligned for the records the host reads them as.
    u8 *loaded(const char *name, size_t es, size_t *n, bool *ok, size_t align = 1) {
        *n = 0;
        *ok = true;
        // An absent section is no error: the caller gets null with n = 0 and ok still true, and
        // its loop does nothing. A section that is repeated, not loaded, misaligned or not a whole
        // number of entries clears ok, with the refusal already filled in.
        size_t c = r_.count_sections(name);
        if (c == 0) return nullptr;
        size_t i = r_.find_section(name);
        const Shdr &sh = r_.section(i);
        if (c > 1 || !m_->sec_addr[i] || sh.size % es || m_->sec_addr[i] % align) {
            *ok = fail(-KOVRA_ENOEXEC, std::string("malformed ") + name);
            return nullptr;
        }
        *n = sh.size / es;
        return (u8 *)m_->sec_addr[i];
    }

    // True when [addr, addr + len), len at least 1, lies within one loaded
    // section (of code, for in_code). The placed sections do not overlap:
    // the only candidate is the last one that starts at or below addr.
    bool in_module(u64 addr, size_t len, size_t *section = nullptr) const {
        // upper_bound finds the first section that starts after addr, and the one before it is the
        // candidate. With a section at 0x1000 of size 0x100, addr 0x10f0 and len 0x20 give at =
        // 0xf0 with 0x10 bytes left, so the answer is false.
        auto it = std::upper_bound(placed_.begin(), placed_.end(), addr,
                                   [](u64 a, const Placed &p) { return a < p.start; });
        if (it == placed_.begin()) return false;
        --it;
        u64 at = addr - it->start;
        if (at >= it->size || len > it->size - at) return false;
        if (section) *section = it->index;
        return true;
    }
    bool in_code(u64 addr, size_t len) const {
        // sec is set by a successful in_module, so code(sec) must stay behind the && to read a
        // valid index.
        size_t sec;
        return in_module(addr, len, &sec) && code(sec);
    }
    // Sections that stay mapped until the module is unloaded (init sections
    // go once init has run), and sections of code.
    bool lasting(size_t section) const { return sec_kind_[section] >= 0 && sec_kind_[section] < 3; }
    bool code(size_t section) const { return r_.section(section).flags & SHF_EXECINSTR; }

    // A text the host reads by its NUL after the load (a parameter name, a
    // debug-message format): in lasting read-only data, where neither a
    // parameter's variable nor the host's writes into the records reach it,
    // and terminated there.
    bool lasting_text(const char *p, const std::string &what) {
        size_t sec;
        if (!in_module((u64)p, 1, &sec) || !lasting(sec))
            return fail(-KOVRA_ENOEXEC, what + " outside the module's lasting memory");
        const Shdr &sh = r_.section(sec);
        if (sh.type != SHT_PROGBITS || (sh.flags & (SHF_WRITE | SHF_EXECINSTR)))
            return fail(-KOVRA_ENOEXEC, what + " in " + r_.section_name(sec) + ", which is not read-only data");
        // The number of bytes from p to the end of its section; a strnlen that reaches it has
        // found no NUL.
        size_t left = m_->sec_addr[sec] + sh.size - (u64)p;
        if (strnlen(p, left) == left) return fail(-KOVRA_ENOEXEC, "unterminated " + what);
        return true;
    }

    // Collects this module's exports after relocation, when the offsets in its table are final.
    // They become visible to other modules once load_image marks the module live.
    bool read_exports() {
        size_t n, nc, ns;
        bool ok;
        u8 *tab = loaded("__ksymtab", sizeof(ksymtab_entry), &n, &ok);
        if (!ok) return false;
        u8 *crc = loaded("__kcrctab", 4, &nc, &ok);
        if (!ok) return false;
        u8 *str = loaded("__ksymtab_strings", 1, &ns, &ok);
        if (!ok) return false;
        // The two tables run in parallel: checksum k belongs to entry k.
        if (n != nc) return fail(-KOVRA_ENOEXEC, "__ksymtab and __kcrctab differ in length");
        if (n && !str) return fail(-KOVRA_ENOEXEC, "__ksymtab without __ksymtab_strings");
        std::set<std::string> names;  // this module's, so far
        for (size_t k = 0; k < n; ++k) {
            u8 *e = tab + k * 12;
            // Entries are 12 bytes long, and their offsets count from the field that holds them.
            // With an entry at 0x40003000, a first field of -0x1000 gives the value 0x40002000,
            // while the name offset counts from 0x40003004.
            u64 value = (u64)e + (s64)get_s32(e);
            u64 name = (u64)e + 4 + (s64)get_s32(e + 4);
            // The name's address comes from the file, so it is bounded by the string section
            // before a byte of it is read.
            if (name < (u64)str || name >= (u64)str + ns) return fail(-KOVRA_ENOEXEC, "export name outside __ksymtab_strings");
            size_t left = (u64)str + ns - name;
            if (strnlen((const char *)name, left) == left) return fail(-KOVRA_ENOEXEC, "unterminated export name");
            // Handed out and bound to importers until the unload.
            size_t vsec;
            if (!in_module(value, 1, &vsec) || !lasting(vsec))
                return fail(-KOVRA_ENOEXEC, std::string("export ") + (const char *)name + " outside the module's lasting memory");
            std::string nm = (const char *)name;
            LoadedModule *owner;
            // find_export passes over this module because it is not live yet, so a name repeated
            // within the module is caught by the set on the next line instead.
            if (find_export(s_, nm, &owner)) return fail(-KOVRA_ENOEXEC, "exports duplicate symbol " + nm);
            if (!names.insert(nm).second) return fail(-KOVRA_ENOEXEC, "exports " + nm + " twice");
            m_->exports.push_back({nm, value, get_u32(crc + 4 * k)});
        }
        return true;
    }

    // The site lists hold 32-bit offsets relative to the entry itself. The address is not tested
    // here; callers must put it through in_code before they read or write there.
    bool site(u8 *entry, u64 *addr) {
        *addr = (u64)entry + (s64)get_s32(entry);
        return true;
    }

    // Must run after relocate(), since list entries and branch displacements are relocation
    // results, and before load_image takes write access from the code. The passes overwrite
    // instructions that other passes look for, so their order matters: .call_sites goes first,
    // while its sites still begin with 0xe8.
    bool apply_patch_lists() {
        size_t n;
        bool ok;
        const u64 fentry = host_addr(s_, "__fentry__"), ret = host_addr(s_, "__x86_return_thunk");
        const u64 thunk_rax = host_addr(s_, "__x86_indirect_thunk_rax"), thunk_r8 = host_addr(s_, "__x86_indirect_thunk_r8");
        const u64 sct = host_addr(s_, "__SCT__cond_resched");
        // The displacement is the last four bytes of the instruction and counts from its end: a
        // 5-byte call at 0x40001000 with displacement 0x20 goes to 0x40001025.
        auto rel_target = [](u64 insn, int len) { return insn + len + (s64)get_s32((u8 *)insn + len - 4); };

        u8 *cs = loaded(".call_sites", 4, &n, &ok);
        if (!ok) return false;
        for (size_t k = 0; k < n; ++k) {
            u64 a;
            site(cs + 4 * k, &a);
            // Checked before any site is rewritten: a direct call.
            u8 *p = (u8 *)a;
            if (!in_code(a, 5) || p[0] != 0xe8)
                return fail(-KOVRA_ENOEXEC, ".call_sites entry " + std::to_string(k) + " is not a call");
            m_->counts.calls++;
        }
        u8 *mc = loaded("__mcount_loc", 8, &n, &ok);
        if (!ok) return false;
        for (size_t k = 0; k < n; ++k) {
            // These entries are absolute 64-bit addresses, unlike the self-relative ones in the
            // site lists.
            u64 a = get_u64(mc + 8 * k);
            if (!in_code(a, 5) || *(u8 *)a != 0xe8 || rel_target(a, 5) != fentry)
                return fail(-KOVRA_ENOEXEC, "__mcount_loc entry " + std::to_string(k) + " is not a call of __fentry__");
            // The call at the function's entry becomes a NOP of the same length, so the host's
            // __fentry__ is no longer entered from this site.
            std::memcpy((void *)a, kNop5, 5);
            m_->counts.mcount++;
        }
        u8 *pf = loaded("__patchable_function_entries", 8, &n, &ok);
        if (!ok) return false;
        for (size_t k = 0; k < n; ++k) {
            u64 a = get_u64(pf + 8 * k);
            bool pad = in_code(a, 16);
            // pad also serves as the loop condition, so no byte is read when the address failed
            // in_code. The pads are checked and counted but not changed.
            for (int b = 0; pad && b < 16; ++b) pad = ((u8 *)a)[b] == 0x90;
            if (!pad) return fail(-KOVRA_ENOEXEC, "__patchable_function_entries entry " + std::to_string(k) + " is not a 16-byte NOP pad");
            m_->counts.pads++;
        }
        u8 *rs = loaded(".return_sites", 4, &n, &ok);
        if (!ok) return false;
        for (size_t k = 0; k < n; ++k) {
            u64 a;
            site(rs + 4 * k, &a);
            u8 *p = (u8 *)a;
            // A five-byte jump to the return thunk becomes a plain ret, and the four bytes behind
            // it are filled with int3.
            if (in_code(a, 5) && p[0] == 0xe9 && rel_target(a, 5) == ret) {
                const u8 r[5] = {0xc3, 0xcc, 0xcc, 0xcc, 0xcc};
                std::memcpy(p, r, 5);
            } else if (!(in_code(a, 6) && p[0] == 0x0f && (p[1] & 0xf0) == 0x80 && rel_target(a, 6) == ret)) {
                return fail(-KOVRA_ENOEXEC, ".return_sites entry " + std::to_string(k) + " is not a jump to __x86_return_thunk");
            }
            m_->counts.returns++;
        }
        u8 *rp = loaded(".retpoline_sites", 4, &n, &ok);
        if (!ok) return false;
        for (size_t k = 0; k < n; ++k) {
            u64 a;
            site(rp + 4 * k, &a);
            u8 *p = (u8 *)a;
            if (!in_code(a, 5) || (p[0] != 0xe8 && p[0] != 0xe9))
                return fail(-KOVRA_ENOEXEC, ".retpoline_sites entry " + std::to_string(k) + " is not a call or jump of a thunk");
            u64 t = rel_target(a, 5);
            bool call = p[0] == 0xe8;
            if (t == thunk_rax) {
                // The bytes ff d0 are call *%rax and ff e0 jmp *%rax. The three-byte NOP after
                // them fills the old five-byte slot, so a return from the call runs through it to
                // the next instruction.
                const u8 c[5] = {0xff, (u8)(call ? 0xd0 : 0xe0), 0x0f, 0x1f, 0x00};
                std::memcpy(p, c, 5);
            } else if (t == thunk_r8) {
                // The prefix 41 turns the same encoding into r8 and makes the instruction three
                // bytes long, so a two-byte NOP fills the slot.
                const u8 c[5] = {0x41, 0xff, (u8)(call ? 0xd0 : 0xe0), 0x66, 0x90};
                std::memcpy(p, c, 5);
            } else {
                return fail(-KOVRA_ENOEXEC, ".retpoline_sites entry " + std::to_string(k) + " does not reach an indirect-branch thunk");
            }
            m_->counts.retpolines++;
        }
        u8 *sc = loaded(".static_call_sites", 8, &n, &ok);
        if (!ok) return false;
        for (size_t k = 0; k < n; ++k) {
            u64 a, key;
            site(sc + 8 * k, &a);
            // The second field counts from its own address, 4 bytes into the entry. Bit 0 of the
            // result marks a tail call, and the low two bits are cleared before the key is
            // compared.
            key = (u64)(sc + 8 * k + 4) + (s64)get_s32(sc + 8 * k + 4);
            bool tail = key & 1;
            key &= ~3ull;
            u8 *p = (u8 *)a;
            if (!in_code(a, 5) || p[0] != (tail ? 0xe9 : 0xe8) || rel_target(a, 5) != key || key != sct)
                return fail(-KOVRA_ENOEXEC, ".static_call_sites entry " + std::to_string(k) + " is not a call of its trampoline");
            // Sends the site to the host's function instead of the trampoline. The distance counts
            // from the end of the instruction, and only the displacement is replaced, so a call
            // stays a call and a tail jump a jump. The host's code must lie within 2 GiB of the
            // module.
            s64 rel = (s64)((u64)&kovra_cond_resched_impl - (a + 5));
            if (rel < INT32_MIN || rel > INT32_MAX) return fail(-KOVRA_ENOEXEC, "static call target out of reach");
            put_u32(p + 1, (u32)(s32)rel);
            m_->counts.static_calls++;
        }
        u8 *sl = loaded(".smp_locks", 4, &n, &ok);
        if (!ok) return false;
        for (size_t k = 0; k < n; ++k) {
            u64 a;
            site(sl + 4 * k, &a);
            // The prefixes are checked and counted, and they stay in the code.
            if (!in_code(a, 1) || *(u8 *)a != 0xf0)
                return fail(-KOVRA_ENOEXEC, ".smp_locks entry " + std::to_string(k) + " is not a LOCK prefix");
            m_->counts.locks++;
        }
        u8 *jt = loaded("__jump_table", sizeof(jump_entry), &n, &ok);
        if (!ok) return false;
        for (size_t k = 0; k < n; ++k) {
            u8 *e = jt + 16 * k;
            u64 code = (u64)e + (s64)get_s32(e);
            u64 target = (u64)e + 4 + (s64)get_s32(e + 4);
            // The 64-bit key offset counts from its own field at byte 8 of the entry. Its low two
            // bits carry flags and are masked off to get the key's address; dyndbg_set decodes
            // entries in the same way.
            u64 key = ((u64)e + 8 + get_u64(e + 8)) & ~3ull;
            u8 *p = (u8 *)code;
            // The site must hold a five-byte NOP or an e9 jump, because dyndbg_set later
            // overwrites five bytes there with one or the other.
            if (!in_code(code, 5) || !in_code(target, 1) || !in_module(key, sizeof(static_key)) ||
                !(std::memcmp(p, kNop5, 5) == 0 || p[0] == 0xe9))
                return fail(-KOVRA_ENOEXEC, "__jump_table entry " + std::to_string(k) + " is malformed");
            // A message switched on after init writes a branch to the
            // target into the code, which the init sections no longer back.
            size_t code_sec, target_sec;
            // The return values can be dropped: both addresses passed in_code just above, so both
            // section indices get set.
            in_module(code, 5, &code_sec);
            in_module(target, 1, &target_sec);
            if (lasting(code_sec) && !lasting(target_sec))
                return fail(-KOVRA_ENOEXEC, "__jump_table entry " + std::to_string(k) +
                                                " of lasting code jumps outside the module's lasting code");
            m_->counts.jumps++;
        }
        // Kept for dyndbg_set, which goes through these entries each time a message is switched.
        m_->jumps = (jump_entry *)jt;
        m_->njumps = n;
        return true;
    }

    bool find_params_and_dyndbg() {
        size_t n;
        bool ok;
        u8 *pp = loaded("__param", sizeof(kernel_param), &n, &ok, alignof(kernel_param));
        if (!ok) return false;
        size_t param_sec = r_.find_section("__param");
        m_->params = (kernel_param *)pp;
        m_->nparams = n;
        for (size_t k = 0; k < n; ++k) {
            kernel_param *kp = &m_->params[k];
            // The name is tested before anything else in the record because the refusals below
            // print it.
            if (!lasting_text(kp->name, "parameter name")) return false;
            // With this single table accepted, later set and get calls go to the host's code, and
            // the variable behind arg can be checked as an int.
            if (kp->ops != &hsvc_param_ops_int) return fail(-KOVRA_ENOEXEC, std::string("parameter ") + kp->name + " has unknown ops");
            // The variable is written when the parameter is set: an int of
            // the module's own lasting, writable data, not a record the
            // host reads after load (the parameters, the module record, the
            // debug descriptors and the jump entries that switch them).
            size_t var;
            if (!in_module((u64)kp->arg, sizeof(int), &var) || !lasting(var) || (u64)kp->arg % alignof(int) ||
                (r_.section(var).flags & (SHF_WRITE | SHF_EXECINSTR)) != SHF_WRITE || var == param_sec ||
                var == record_sec_ || r_.section_name(var) == "__dyndbg" || r_.section_name(var) == "__jump_table")
                return fail(-KOVRA_ENOEXEC, std::string("parameter ") + kp->name + " variable is not writable module data");
            if (kp->mod != m_->record) return fail(-KOVRA_ENOEXEC, std::string("parameter ") + kp->name + " names another module");
        }
        u8 *dd = loaded("__dyndbg", sizeof(dyndbg_descriptor), &n, &ok, alignof(dyndbg_descriptor));
        if (!ok) return false;
        // Switching a message on or off writes its descriptor.
        if (dd && (r_.section(r_.find_section("__dyndbg")).flags & (SHF_WRITE | SHF_EXECINSTR)) != SHF_WRITE)
            return fail(-KOVRA_ENOEXEC, "__dyndbg must be writable and not executable");
        m_->dyndbg = (dyndbg_descriptor *)dd;
        m_->ndyndbg = n;
        // dyndbg_set reads these formats as C strings, so they are checked while the module can
        // still be refused.
        for (size_t k = 0; k < n; ++k)
            if (!lasting_text(m_->dyndbg[k].format, "__dyndbg format")) return false;
        return true;
    }

    // After the options are applied: init is called once loading has
    // finished, exit at unload, when the init sections are gone.
    bool check_entry_slots() {
        size_t sec;
        u64 init = (u64)m_->record->init, exit = (u64)m_->record->exit;
        // A null slot is accepted: load_image then calls no init, and unload() decides what a
        // missing exit means.
        if (init && !(in_module(init, 1, &sec) && code(sec)))
            return fail(-KOVRA_ENOEXEC, "init slot does not point into the module's code");
        if (exit && !(in_module(exit, 1, &sec) && code(sec) && lasting(sec)))
            return fail(-KOVRA_ENOEXEC, "exit slot does not point into the module's lasting code");
        return true;
    }

    // Splits the options at blanks outside quotes and then drops the quotes: a="1 2" b-c=3 gives
    // the words a=1 2 and b-c=3. Dashes in names become underscores, so the second sets b_c. An
    // unclosed quote runs to the end of the text.
    bool set_params(const std::string &params) {
        size_t i = 0;
        while (i < params.size()) {
            while (i < params.size() && (params[i] == ' ' || params[i] == '\t' || params[i] == '\n')) ++i;
            if (i >= params.size()) break;
            size_t j = i;
            bool quoted = false;
            while (j < params.size() && (quoted || !(params[j] == ' ' || params[j] == '\t' || params[j] == '\n'))) {
                if (params[j] == '"') quoted = !quoted;
                ++j;
            }
            std::string word = params.substr(i, j - i);
            word.erase(std::remove(word.begin(), word.end(), '"'), word.end());
            i = j;
            size_t eq = word.find('=');
            // Without '=' the whole word is the name, because substr with npos takes everything.
            // The set call below then gets a null value, which keeps a bare "x" apart from "x=",
            // whose value is an empty string.
            std::string name = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
            for (char &c : name)
                if (c == '-') c = '_';
            kernel_param *kp = nullptr;
            for (size_t k = 0; k < m_->nparams; ++k)
                if (name == m_->params[k].name) kp = &m_->params[k];
            if (!kp) {
                // An unknown name is logged and skipped, whereas a value that the parameter
                // rejects fails the whole load.
                hostlog(4, "%s: unknown parameter '%s' ignored", m_->name.c_str(), name.c_str());
                continue;
            }
            int err = kp->ops->set(eq == std::string::npos ? nullptr : value.c_str(), kp);
            if (err) return fail(err, "'" + value + "' invalid for parameter '" + name + "'");
        }
        return true;
    }

    Host::State &s_;
    LoadedModule *m_;
    const Reader &r_;
    Refusal *why_ = nullptr;
    // Names whose __versions checksum matched an export; an undefined symbol must be among them.
    std::set<std::string> versions_;
    std::vector<int> sec_kind_;  // per section: its kind in place(), -1 when not loaded
    struct Placed {
        u64 start, size;
        size_t index;
    };
    std::vector<Placed> placed_;  // loaded sections of non-zero size, by address
    // Section index of the module record, kept so that no parameter can name a variable inside the
    // record.
    size_t record_sec_ = 0;
};

// Also serves a load that stopped halfway: a mapping that was never made is null and is skipped.
// Clearing the pointers keeps a second call from unmapping again.
void unmap_module(LoadedModule *m) {
    if (m->core) munmap(m->core, m->core_size);
    if (m->init) munmap(m->init, m->init_size);
    m->core = m->init = nullptr;
}

// Releases the modules this one uses, then destroys the LoadedModule itself, so m dangles
// afterwards. User counts must have been raised before; a load refused earlier clears uses first.
void erase_module(Host::State &s, LoadedModule *m) {
    for (LoadedModule *u : m->uses) u->users--;
    for (size_t i = 0; i < s.modules.size(); ++i)
        if (s.modules[i].get() == m) {
            s.modules.erase(s.modules.begin() + i);
            return;
        }
}

}  // namespace

// Must run while the module is still mapped, because the log lines read names out of its records.
// Returns how many registrations were left behind, so callers can report an exit or a failed init
// that did not clean up.
int drop_registrations_of(LoadedModule *m) {
    Host::State &s = host_state();
    int n = 0;
    for (size_t i = 0; i < s.kinds.size(); ++i)
        if (m->contains((u64)s.kinds[i])) {
            hostlog(3, "%s: link kind %s left registered", m->name.c_str(), s.kinds[i]->kind);
            // Stepping i back after the erase makes the loop visit the element that moved into
            // this place. At index 0 the unsigned value wraps, and the ++ brings it back to 0.
            s.kinds.erase(s.kinds.begin() + i--);
            ++n;
        }
    // The loop runs over a copy because it erases from s.registered on the way.
    std::vector<net_device *> devs = s.registered;
    for (net_device *d : devs)
        if (m->contains((u64)d->netdev_ops) || m->contains((u64)d->rtnl_link_ops)) {
            hostlog(3, "%s: device %s left registered", m->name.c_str(), d->name);
            for (size_t i = 0; i < s.registered.size(); ++i)
                if (s.registered[i] == d) s.registered.erase(s.registered.begin() + i--);
            // The device stays allocated and merely loses its operations, which would otherwise
            // point into memory about to be unmapped.
            d->netdev_ops = nullptr;
            ++n;
        }
    for (size_t i = 0; i < s.algs.size(); ++i)
        if (m->contains((u64)s.algs[i]->alg)) {
            hostlog(3, "%s: crypto algorithm %s left registered", m->name.c_str(), s.algs[i]->alg->driver);
            s.algs.erase(s.algs.begin() + i--);
            ++n;
        }
    for (auto it = s.irqs.begin(); it != s.irqs.end(); ++it)
        if (m->contains((u64)it->second.handler.load())) {
            hostlog(3, "%s: interrupt handler of line %u left registered", m->name.c_str(), it->first);
            // The line's record stays in the map and only its handler is cleared.
            it->second.handler = nullptr;
            ++n;
        }
    return n;
}

LoadResult Host::load_file(const std::string &path, const std::string &params) {
    std::vector<u8> bytes;
    std::string err;
    // Any failure to read the file is reported as ENOENT; the message tells opening from reading.
    if (!read_file(path, &bytes, &err)) return refuse(path, -KOVRA_ENOENT, err);
    return load_image(std::move(bytes), params);
}

// Takes the bytes over. On success the result points at a LoadedModule that the host's list owns
// and that stays valid until the unload.
LoadResult Host::load_image(std::vector<u8> bytes, const std::string &params) {
    State &s = *state_;
    auto mod = std::make_unique<LoadedModule>();
    LoadedModule *m = mod.get();
    std::string err;
    if (!m->elf.parse(std::move(bytes), &err)) return refuse("module", -KOVRA_ENOEXEC, "malformed module file: " + err);
    // The module joins the list before its checks, so every failure after this point has to erase
    // it. The list holds unique_ptrs, so m stays valid when the vector grows.
    s.modules.push_back(std::move(mod));
    Refusal why{0, ""};
    Loader loader(s, m);
    bool ok = loader.run(params, &why);
    // Copied because erase_module destroys m and its name before the refusal is written.
    std::string who = m->name.empty() ? "module" : m->name;
    if (!ok) {
        unmap_module(m);
        // User counts are not raised yet, so the list is emptied to keep erase_module from
        // lowering them.
        m->uses.clear();
        erase_module(s, m);
        return refuse(who, why.error, why.message);
    }
    for (LoadedModule *u : m->uses) u->users++;
    // Protect: code read-and-execute, read-only data read-only.
    if (m->core_text_end) mprotect(m->core, m->core_text_end, PROT_READ | PROT_EXEC);
    // Read-only data starts on the page where code ends, so the two ranges get different
    // protection without sharing a page. What follows core_ro_end stays read-write.
    if (m->core_ro_end > m->core_text_end)
        mprotect(m->core + m->core_text_end, m->core_ro_end - m->core_text_end, PROT_READ);
    if (m->init) mprotect(m->init, m->init_size, PROT_READ | PROT_WRITE | PROT_EXEC);
    // Set before init runs, so that find_module and find_export already see the module while its
    // init is executing.
    m->live = true;
    // The state is 0 during loading, 1 once init has succeeded and 2 from the start of the unload.
    m->record->state = 0;
    m->record->host_private = m;
    // With run_module_code off, init is not called, ret stays 0 and the load succeeds. The
    // skipped_call hook gets the address instead, with false for init and true for exit.
    int (*init)(void) = s.options.run_module_code ? m->record->init : nullptr;
    if (!s.options.run_module_code && m->record->init && s.options.skipped_call)
        s.options.skipped_call(false, (const void *)m->record->init);
    int ret = 0;
    if (init) {
        // Module code reads per-processor data and its stack guard through the GS base, so the
        // calling thread must be on a processor first.
        if (current_cpu() < 0) enter_cpu(0);
        ret = init();
    }
    if (ret < 0) {
        m->live = false;
        // Registrations go before the unmapping, while the records they point at can still be
        // read.
        if (drop_registrations_of(m)) hostlog(3, "%s: init failed and left registrations behind", who.c_str());
        unmap_module(m);
        erase_module(s, m);
        LoadResult r = refuse(who, ret, "init failed with " + std::to_string(ret));
        return r;
    }
    if (ret > 0) hostlog(4, "%s: init suspiciously returned %d, it should follow 0/-E convention", who.c_str(), ret);
    m->record->state = 1;
    // The init sections are freed once loading has finished.
    if (m->init) {
        // Clearing the pointer makes contains() stop matching the freed range; dyndbg_set relies
        // on that to leave init code alone.
        munmap(m->init, m->init_size);
        m->init = nullptr;
        m->init_size = 0;
    }
    LoadResult r;
    r.module = m;
    return r;
}

int Host::unload(LoadedModule *m) {
    State &s = *state_;
    bool known = false;
    // The pointer is looked up in the list before it is dereferenced, so one that is not listed
    // gives ENOENT.
    for (auto &x : s.modules) known |= x.get() == m;
    if (!known) return -KOVRA_ENOENT;
    if (m->users) {
        hostlog(3, "%s: module is in use by another module", m->name.c_str());
        return -KOVRA_EBUSY;
    }
    // A live transform still depends on the module's algorithm, so the unload is refused before
    // exit has run and the module stays usable.
    for (auto &e : s.algs)
        if (m->contains((u64)e->alg) && e->tfms) {
            hostlog(3, "%s: algorithm %s has live transforms", m->name.c_str(), e->alg->driver);
            return -KOVRA_EBUSY;
        }
    // A module without an exit cannot be taken out once its code has run. When module code is not
    // run at all, there is nothing to undo and the unload goes on.
    if (!m->record->exit && s.options.run_module_code) {
        hostlog(3, "%s: module has no exit function", m->name.c_str());
        return -KOVRA_EBUSY;
    }
    m->record->state = 2;
    if (current_cpu() < 0) enter_cpu(0);
    if (s.options.run_module_code)
        m->record->exit();
    else if (m->record->exit && s.options.skipped_call)
        s.options.skipped_call(true, (const void *)m->record->exit);
    // Comes after exit, so that it finds just what exit left, and before the memory goes away.
    if (drop_registrations_of(m)) hostlog(3, "%s: exit left registrations behind", m->name.c_str());
    m->live = false;
    unmap_module(m);
    erase_module(s, m);
    return 0;
}

int Host::unload(const std::string &name) {
    LoadedModule *m = find_module(name);
    return m ? unload(m) : -KOVRA_ENOENT;
}

// A module still being checked is on the list but not live, so it is not found.
LoadedModule *Host::find_module(const std::string &name) const {
    for (auto &m : state_->modules)
        if (m->name == name && m->live) return m.get();
    return nullptr;
}

std::vector<std::string> Host::module_names() const {
    std::vector<std::string> v;
    for (auto &m : state_->modules)
        if (m->live) v.push_back(m->name);
    return v;
}

void Host::add_module_file(const std::string &path) { state_->module_files.push_back(path); }

int Host::request_module(const std::string &alias) { return request_module_at(alias, 0); }

// Loads the module file that carries the alias (or name), after the modules
// its "depends" names, as a module loader's on-demand request does.
int Host::request_module_at(const std::string &alias, int depth) {
    // A chain of dependencies this deep can only be a cycle.
    constexpr int kMaxDependencyDepth = 16;
    // Two modules that depend on each other never become loaded, so each request asks for the
    // other one level deeper until depth 17 ends it with ELOOP.
    if (depth > kMaxDependencyDepth) return -KOVRA_ELOOP;
    for (const std::string &path : state_->module_files) {
        std::vector<u8> bytes;
        std::string err;
        Reader r;
        // A file that cannot be read or parsed is passed over and the search goes on. parse() gets
        // a copy of the bytes, which leaves the original to be moved into load_image below.
        if (!read_file(path, &bytes, &err) || !r.parse(bytes, &err)) continue;
        size_t mi = r.find_section(".modinfo");
        if (!mi) continue;
        auto strings = modinfo_strings(r.section_data(mi), r.section_file_size(mi));
        auto aliases = modinfo_values(strings, "alias");
        auto names = modinfo_values(strings, "name");
        // The alias has to match exactly; patterns are not expanded. The module's own name works
        // as well.
        bool match = std::find(aliases.begin(), aliases.end(), alias) != aliases.end() ||
                     (!names.empty() && names[0] == alias);
        if (!match) continue;
        if (!names.empty() && find_module(names[0])) return 0;
        for (const std::string &deps : modinfo_values(strings, "depends")) {
            size_t at = 0;
            // The <= lets the part after the last comma through. For "a,b" at goes 0, 2, 4 and
            // gives a and b; an empty text gives one empty name, which is skipped.
            while (at <= deps.size()) {
                size_t comma = deps.find(',', at);
                if (comma == std::string::npos) comma = deps.size();
                std::string dep = deps.substr(at, comma - at);
                at = comma + 1;
                if (dep.empty() || find_module(dep)) continue;
                int err = request_module_at(dep, depth + 1);
                if (err) return err;
            }
        }
        // The first matching file decides: if its load fails, that error is returned and later
        // files are not tried.
        LoadResult res = load_image(std::move(bytes));
        return res ? 0 : res.error;
    }
    return -KOVRA_ENOENT;
}

bool Host::module_param(LoadedModule *m, const std::string &name, std::string *value) const {
    for (size_t k = 0; k < m->nparams; ++k)
        if (name == m->params[k].name) {
            // The get routine writes its text here and returns the length, so no terminating NUL
            // is needed. Trailing newlines are removed before the value is handed back.
            char buf[4096];
            int n = m->params[k].ops->get(buf, &m->params[k]);
            if (n < 0) return false;
            *value = std::string(buf, (size_t)n);
            while (!value->empty() && value->back() == '\n') value->pop_back();
            return true;
        }
    return false;
}

// Uses the same set routine as the load options, so a value is judged alike in both places. ENOENT
// stands for an unknown name; other errors come from the routine.
int Host::set_module_param(LoadedModule *m, const std::string &name, const std::string &value) {
    for (size_t k = 0; k < m->nparams; ++k)
        if (name == m->params[k].name) return m->params[k].ops->set(value.c_str(), &m->params[k]);
    return -KOVRA_ENOENT;
}

// Gives 0 for an unknown name as well as for a parameter whose permission is 0.
u16 Host::module_param_perm(LoadedModule *m, const std::string &name) const {
    for (size_t k = 0; k < m->nparams; ++k)
        if (name == m->params[k].name) return m->params[k].perm;
    return 0;
}

std::string Host::module_info(LoadedModule *m, const std::string &key) const {
    auto v = modinfo_values(m->modinfo, key);
    return v.empty() ? "" : v[0];
}

// Searches the module's full symbol table, not just its exports, and the first defined match wins.
// A symbol from an init section still yields its old address after those sections are unmapped.
u64 Host::module_symbol(LoadedModule *m, const std::string &name) const {
    for (size_t i = 1; i < m->elf.symbol_count(); ++i)
        if (name == m->elf.symbol_name(i) && m->elf.symbol(i).shndx != SHN_UNDEF) return m->sym_addr[i];
    return 0;
}

u64 Host::module_export(LoadedModule *m, const std::string &name) const {
    for (const ExportEntry &e : m->exports)
        if (e.name == name) return e.addr;
    return 0;
}

// Looks at the host's own exports; those of loaded modules are not searched.
bool Host::export_crc(const std::string &name, u32 *crc) const {
    for (const ExportEntry &e : state_->host_exports)
        if (e.name == name) {
            *crc = e.crc;
            return true;
        }
    return false;
}

Host::PatchCounts Host::patch_counts(LoadedModule *m) const { return m->counts; }

// Switches the messages whose format contains part; an empty part matches them all. Returns how
// many matched, including those already in the wanted state.
int Host::dyndbg_set(LoadedModule *m, const std::string &part, bool on) {
    int matched = 0;
    // Opens the code for writing until the function returns, when the destructor makes it
    // read-and-execute again.
    CodeWindow w(m);
    for (size_t k = 0; k < m->ndyndbg; ++k) {
        dyndbg_descriptor *d = &m->dyndbg[k];
        if (!part.empty() && std::string(d->format).find(part) == std::string::npos) continue;
        ++matched;
        // The flag, the key and the code sites below state the same fact and are changed together.
        d->flags = on ? (d->flags | DYNDBG_FLAGS_PRINT) : (d->flags & ~DYNDBG_FLAGS_PRINT);
        d->key.enabled = on;
        for (size_t j = 0; j < m->njumps; ++j) {
            u8 *e = (u8 *)&m->jumps[j];
            u64 code = (u64)e + (s64)get_s32(e);
            u64 target = (u64)e + 4 + (s64)get_s32(e + 4);
            u64 raw = (u64)e + 8 + get_u64(e + 8);
            // Several sites may belong to one key, so the search goes through the whole table and
            // does not stop at the first match.
            if ((raw & ~3ull) != (u64)&d->key) continue;
            if (!m->contains(code)) continue;  // init code already freed
            bool branch_default = raw & 1;
            // Bit 0 of the key word tells which state is the site's default. With the bit clear,
            // on gives a jump and off a NOP; with it set, on gives a NOP and off a jump.
            bool jump = on != branch_default;
            u8 *p = (u8 *)code;
            if (jump) {
                p[0] = 0xe9;
                // The displacement counts from the end of the jump: code 0x40001000 with target
                // 0x40001040 stores 0x3b. Both ends passed the check at load and lie below 2 GiB,
                // so the distance fits 32 bits.
                put_u32(p + 1, (u32)(s32)(s64)(target - (code + 5)));
            } else {
                std::memcpy(p, kNop5, 5);
            }
        }
    }
    return matched;
}

}  // namespace kovra
