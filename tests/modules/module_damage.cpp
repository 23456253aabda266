#include "module_damage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host_state.h"
#include "kovra_elf.h"

namespace moddamage {

using namespace kelf;

namespace {

// Describes one 24-byte relocation entry: its offset field is at `at`, its info at +8 and its
// addend at +16.
struct RelaEntry {
    size_t at;      // file offset of the entry
    size_t target;  // section it patches
};

// A relocation names a symbol, not a section, so a place in a section is written as this symbol
// plus an addend. The addend is the place minus value.
struct Anchor {
    u32 sym = 0;  // a symbol defined in the section (0: none)
    u64 value = 0;
};

}  // namespace

struct Target::Plan {
    std::vector<u8> good;
    Reader elf;
    bool valid = false;
    std::vector<std::string> params;
    std::vector<std::pair<size_t, size_t>> tables;  // file ranges of byte damage
    std::vector<size_t> alloc;                      // loaded sections
    std::vector<std::vector<RelaEntry>> pointers;   // relocations of data and records, by section
    std::vector<RelaEntry> all_relas;
    std::vector<size_t> rela_sections;
    std::vector<Anchor> anchor;                     // per section
    std::vector<std::vector<size_t>> anchored;      // loaded sections with an anchor, by kind
    std::vector<RelaEntry> vars;                    // relocations of the parameters' variable pointers
    std::vector<RelaEntry> texts;                   // ... of their names and of the debug-message formats
};

Target::Target(std::vector<u8> good) : plan_(new Plan) {
    Plan &p = *plan_;
    p.good = std::move(good);
    std::string err;
    if (!p.elf.parse(p.good, &err)) return;
    const Reader &r = p.elf;
    p.valid = true;
    size_t mi = r.find_section(".modinfo");
    if (mi)
        for (const std::string &v : modinfo_values(modinfo_strings(r.section_data(mi), r.section_file_size(mi)), "parmtype"))
            p.params.push_back(v.substr(0, v.find(':')));
    p.tables = {{0, sizeof(Ehdr)}, {r.ehdr().shoff, r.section_count() * sizeof(Shdr)}};
    p.anchor.assign(r.section_count(), Anchor{});
    for (size_t i = 1; i < r.section_count(); ++i) {
        const Shdr &s = r.section(i);
        if (!(s.flags & SHF_EXECINSTR) && s.type != SHT_NOBITS && s.size) p.tables.push_back({s.offset, s.size});
        if (s.flags & SHF_ALLOC) p.alloc.push_back(i);
        if (s.type == SHT_RELA && s.info < r.section_count()) {
            p.rela_sections.push_back(i);
            bool code = r.section(s.info).flags & SHF_EXECINSTR;
            std::vector<RelaEntry> v;
            for (size_t k = 0; k < r.rela_count(i); ++k) v.push_back({(size_t)(s.offset + k * sizeof(Rela)), s.info});
            p.all_relas.insert(p.all_relas.end(), v.begin(), v.end());
            if (!code && !v.empty()) p.pointers.push_back(v);
            const std::string &to = r.section_name(s.info);
            for (size_t k = 0; k < r.rela_count(i); ++k) {
                u64 place = r.rela(i, k).offset;
                if (to == "__param" && place % sizeof(kernel_param) == offsetof(kernel_param, arg)) p.vars.push_back(v[k]);
                if ((to == "__param" && place % sizeof(kernel_param) == offsetof(kernel_param, name)) ||
                    (to == "__dyndbg" && place % sizeof(dyndbg_descriptor) == offsetof(dyndbg_descriptor, format)))
                    p.texts.push_back(v[k]);
            }
        }
    }
    for (size_t k = 1; k < r.symbol_count(); ++k) {
        const Sym &s = r.symbol(k);
        if (s.shndx == SHN_UNDEF || s.shndx >= SHN_LORESERVE || s.shndx >= r.section_count()) continue;
        Anchor &a = p.anchor[s.shndx];
        if (!a.sym || st_type(s.info) == STT_SECTION || s.value < a.value) a = {(u32)k, s.value};
    }
    // Kinds of memory a section is placed in: code, read-only or writable,
    // each lasting or freed after init.
    std::vector<size_t> kinds[6];
    for (size_t i : p.alloc) {
        if (!p.anchor[i].sym) continue;
        const Shdr &s = r.section(i);
        int kind = s.flags & SHF_EXECINSTR ? 0 : s.flags & SHF_WRITE ? 2 : 1;
        if (r.section_name(i).compare(0, 5, ".init") == 0) kind += 3;
        kinds[kind].push_back(i);
    }
    for (auto &k : kinds)
        if (!k.empty()) p.anchored.push_back(k);
}

Target::~Target() = default;

bool Target::valid() const { return plan_->valid; }
const std::vector<u8> &Target::good() const { return plan_->good; }
const std::vector<std::string> &Target::params() const { return plan_->params; }

std::vector<u8> Target::damaged(const Choose &choose, int edits) const {
    const Plan &p = *plan_;
    std::vector<u8> b = p.good;
    const Reader &r = p.elf;
    if (!p.valid || b.empty() || r.section_count() < 2 || r.symbol_count() < 2) return b;
    auto shdr = [&](size_t i, size_t field) { return (size_t)(r.ehdr().shoff + i * sizeof(Shdr) + field); };
    auto pick = [&](const auto &v) -> decltype(v[0]) { return v[choose() % v.size()]; };
    auto section = [&]() { return choose() % 4 && !p.alloc.empty() ? pick(p.alloc) : 1 + choose() % (r.section_count() - 1); };
    for (int e = 0; e < edits; ++e) {
        switch (choose() % 9) {
        case 0:
        case 1: {  // a byte of the tables
            const auto &rg = pick(p.tables);
            size_t at = rg.first + choose() % rg.second;
            switch (choose() % 3) {
            case 0: b[at] ^= (u8)(1u << (choose() % 8)); break;
            case 1: b[at] = (u8)choose(); break;
            default: b[at] = 0xff; break;
            }
            break;
        }
        case 2: {  // a flag
            static const u64 flags[] = {SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR};
            size_t at = shdr(section(), offsetof(Shdr, flags));
            put_u64(&b[at], get_u64(&b[at]) ^ flags[choose() % 3]);
            break;
        }
        case 3: {  // a type
            static const u32 types[] = {SHT_PROGBITS, SHT_NOBITS, SHT_NOTE, SHT_NULL, SHT_RELA, SHT_STRTAB};
            put_u32(&b[shdr(section(), offsetof(Shdr, type))], types[choose() % 6]);
            break;
        }
        case 4: {  // an alignment
            static const u64 aligns[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 4096, 8192, 3};
            put_u64(&b[shdr(section(), offsetof(Shdr, addralign))], aligns[choose() % 12]);
            break;
        }
        case 5:
        case 6: {  // where a relocation points
            if (p.all_relas.empty() || p.anchored.empty()) break;
            const RelaEntry &re = choose() % 4 && !p.pointers.empty() ? pick(pick(p.pointers)) : pick(p.all_relas);
            u64 info = get_u64(&b[re.at + 8]);
            u32 sym = r_sym(info);
            s64 addend = (s64)get_u64(&b[re.at + 16]);
            switch (choose() % 3) {
            case 0: {  // the place another relocation patches
                const RelaEntry &to = choose() % 4 && !p.pointers.empty() ? pick(pick(p.pointers)) : pick(p.all_relas);
                const Anchor &a = p.anchor[to.target];
                if (!a.sym) break;
                sym = a.sym;
                addend = (s64)(get_u64(&p.good[to.at]) - a.value);
                break;
            }
            case 1: {  // the start of a section, or a place in it
                size_t s = pick(pick(p.anchored));
                const Anchor &a = p.anchor[s];
                u64 size = r.section(s).size;
                u64 off = choose() % 2 || !size ? 0 : choose() % size;
                sym = a.sym;
                addend = (s64)(off - a.value);
                break;
            }
            default:  // another symbol
                sym = (u32)(1 + choose() % (r.symbol_count() - 1));
                if (choose() % 2) addend = 0;
                break;
            }
            put_u64(&b[re.at + 8], r_info(sym, r_type(info)));
            put_u64(&b[re.at + 16], (u64)addend);
            break;
        }
        case 8: {  // a parameter's variable and a name or a format on the same bytes
            if (p.vars.empty() || p.texts.empty()) break;
            const RelaEntry &var = pick(p.vars), &text = pick(p.texts);
            bool var_moves = choose() % 2;
            const RelaEntry &from = var_moves ? text : var, &to = var_moves ? var : text;
            u64 info = get_u64(&b[from.at + 8]);
            s64 addend = (s64)get_u64(&b[from.at + 16]) + (s64)(choose() % 4);
            put_u64(&b[to.at + 8], r_info(r_sym(info), r_type(get_u64(&b[to.at + 8]))));
            put_u64(&b[to.at + 16], (u64)addend);
            break;
        }
        default: {  // where a relocation is applied
            if (p.rela_sections.empty()) break;
            if (choose() % 2) {
                put_u32(&b[shdr(pick(p.rela_sections), offsetof(Shdr, info))], (u32)(1 + choose() % (r.section_count() - 1)));
            } else if (!p.all_relas.empty()) {
                const RelaEntry &re = pick(p.all_relas);
                u64 size = r.section(re.target).size;
                put_u64(&b[re.at], size ? choose() % size : 0);
            }
            break;
        }
        }
    }
    if (choose() % 16 == 0) b.resize(choose() % b.size());
    return b;
}

std::vector<std::string> read_texts(const kovra::LoadedModule &m) {
    std::vector<std::string> t;
    for (size_t k = 0; k < m.nparams; ++k) t.push_back(m.params[k].name);
    for (size_t k = 0; k < m.ndyndbg; ++k) t.push_back(m.dyndbg[k].format);
    return t;
}

bool executable_address(const void *addr) {
    FILE *f = std::fopen("/proc/self/maps", "r");
    if (!f) return false;
    char line[512];
    bool x = false;
    while (!x && std::fgets(line, sizeof line, f)) {
        uintptr_t lo, hi;
        char perms[5];
        // The range is half-open, so hi itself is outside. In permissions such as "r-xp" the
        // execute flag is at index 2.
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &lo, &hi, perms) == 3)
            x = (uintptr_t)addr >= lo && (uintptr_t)addr < hi && perms[2] == 'x';
    }
    std::fclose(f);
    return x;
}

Rig::Rig() {
    kovra::Host::Options opt;
    opt.echo_log = false;
    opt.run_module_code = false;
    // The callback captures this, so the rig must stay at one address while the host lives.
    opt.skipped_call = [this](bool exit, const void *fn) {
        if (!executable_address(fn)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s would be called at %p, which is not executable memory",
                          exit ? "exit" : "init", fn);
            faults_.push_back(buf);
        }
    };
    host_.reset(new kovra::Host(opt));
}

Rig::~Rig() = default;

kovra::Host &Rig::host() { return *host_; }

Outcome Rig::run(std::vector<u8> file, const std::vector<std::string> &params) {
    Outcome o;
    faults_.clear();
    std::string options;
    for (size_t k = 0; k < params.size(); ++k) options += params[k] + "=" + std::to_string(3 + k) + " ";
    kovra::LoadResult r = host_->load_image(std::move(file), options);
    o.loaded = (bool)r;
    if (r) {
        const std::vector<std::string> texts = read_texts(*r.module);
        for (size_t k = 0; k < params.size(); ++k) {
            std::string v;
            host_->module_param(r.module, params[k], &v);
            host_->set_module_param(r.module, params[k], std::to_string(100 + k));
            host_->module_param(r.module, params[k], &v);
        }
        // Every parameter by the name its record gives, to a value without a
        // zero byte.
        for (size_t k = 0; k < r.module->nparams; ++k) {
            std::string name = r.module->params[k].name, v;
            host_->set_module_param(r.module, name, std::to_string(0x41414141));
            host_->module_param(r.module, name, &v);
        }
        // By a part of their formats (each is read), then all of them.
        host_->dyndbg_set(r.module, "\n", true);
        host_->dyndbg_set(r.module, "", false);
        if (read_texts(*r.module) != texts) faults_.push_back("a parameter or a debug switch wrote onto a name or a format");
        int err = host_->unload(r.module);
        if (err) faults_.push_back("unload refused with " + std::to_string(err));
    } else {
        o.refusal = r.message;
    }
    o.faults = std::move(faults_);
    faults_.clear();
    return o;
}

}  // namespace moddamage
