// Checks of the relocations the boot image applied: every test site
// (kernel/sites.S) must hold its link value adjusted for the virtual base the
// kernel runs at, and the canaries beside the sites must be untouched.
#include "kcheck.h"
#include "kcheck_sites.h"

// Recomputes what each relocation test site must hold and compares it with the bytes in memory.
// kcheck_group_relocations walks the records between the two linker symbols, and evaluate turns
// each one into a location, an expected and an actual value, a class and two canary results. The
// loop only gathers tallies, and the reports follow it, so there is one line per class or edge
// however many sites fail. Per-CPU sites are found through ctx.virt, so a wrong base there shows
// up as failures here.
extern "C" const kcheck_site __kcheck_sites_start[], __kcheck_sites_end[];

namespace {

enum site_class : u8 {
    CLASS_LIST64,     // 64-bit list
    CLASS_LIST32,     // 32-bit list
    CLASS_INVERSE,    // inverse 32-bit list
    CLASS_UNLISTED,   // references that must not change
    CLASS_COUNT,
};

// Indexed by site_class, so the order must follow the enum.
const char *const class_names[CLASS_COUNT] = {
    "relocations: 64-bit sites",
    "relocations: 32-bit sites",
    "relocations: inverse 32-bit sites",
    "relocations: unrelocated references (per-CPU absolute, PC-relative)",
};

// Indexed by the KSITE_EDGE numbers. Entry 0 stands for no edge and is never printed, as the
// report loop starts at 1.
const char *const edge_names[KSITE_EDGE_COUNT] = {
    nullptr,
    "relocation edge: site at the first byte of the image",
    "relocation edge: 32-bit anchor site",
    "relocation edge: site at the start of the zero-initialised data",
    "relocation edge: 64-bit site carrying past bit 32",
    "relocation edge: 32-bit site wrapping past bit 32",
    "relocation edge: inverse 32-bit site wrapping below 0",
};

// Only the first failure of a class is kept in detail; later ones just raise the count.
struct class_tally {
    unsigned sites;
    unsigned bad;
    u64 first_bad_site;
    u64 first_bad_value;
    u64 first_bad_expected;
};

struct site_eval {
    u8 *where;        // where the site lies in memory now
    u64 value;
    u64 expected;
    unsigned width;
    site_class cls;
    bool pre_ok;
    bool post_ok;
};

// Builds the value byte by byte, lowest first, because sites may lie at odd addresses where a
// wider typed read would not be valid. The bytes 5a a5 a5 c3 give 0xc3a5a55a. width must not
// exceed 8.
u64 read_unaligned(const u8 *p, unsigned width)
{
    u64 v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= (u64)p[i] << (8 * i);
    return v;
}

site_eval evaluate(const kcheck_site &s, u64 percpu_load)
{
    site_eval e{};
    // Addresses as the relocated program sees them: kernel-map symbols at
    // their run-time virtual address, per-CPU symbols at their offset.
    u64 site_addr, target;
    if (s.flags & KSITE_SITE_PERCPU) {
        // The cast to u32 keeps the offset from being sign-extended. The offset serves as the
        // site's address in the arithmetic, while the bytes are read from the loaded copy of the
        // area.
        site_addr = (u32)s.site_ref;
        e.where = (u8 *)(percpu_load + site_addr);
    } else {
        // The reference is a distance from its own field, so it leads to the site wherever the
        // image runs, without needing a relocation itself.
        site_addr = (u64)&s.site_ref + (s64)s.site_ref;
        e.where = (u8 *)site_addr;
    }
    if (s.flags & KSITE_TARGET_PERCPU)
        target = (u32)s.target_ref;
    else
        target = (u64)&s.target_ref + (s64)s.target_ref;

    e.width = s.kind == KSITE_ABS64 ? 8 : 4;
    // A 32-bit site holds only the low half, so 0xffffffff81200000 is expected as 0x81200000.
    u64 mask = e.width == 8 ? ~0ull : 0xffffffffull;
    // For a per-CPU target at 0x1000, addend -4 and a site at 0xffffffff81002000, this gives
    // 0x7effeffc. Moving the kernel up by 0x200000 lowers it to 0x7edfeffc, which is why such
    // sites are adjusted in the inverse direction.
    if (s.kind == KSITE_PC32)
        e.expected = (target + (u64)s.addend - site_addr) & mask;
    else
        e.expected = (target + (u64)s.addend) & mask;
    e.value = read_unaligned(e.where, e.width);

    bool target_percpu = s.flags & KSITE_TARGET_PERCPU;
    // The class follows from which end moves with the kernel. An absolute reference to a per-CPU
    // symbol is a plain offset, and a PC-relative one between two kernel symbols keeps its
    // distance, so both land in the last class.
    if (s.kind == KSITE_ABS64 && !target_percpu)
        e.cls = CLASS_LIST64;
    else if (s.kind == KSITE_ABS32 && !target_percpu)
        e.cls = CLASS_LIST32;
    else if (s.kind == KSITE_PC32 && target_percpu && !(s.flags & KSITE_SITE_PERCPU))
        e.cls = CLASS_INVERSE;
    else
        e.cls = CLASS_UNLISTED;

    // The flag is tested first so that nothing is read below a site that has nothing before it.
    e.pre_ok = (s.flags & KSITE_NO_PRE_CANARY) ||
               read_unaligned(e.where - 4, 4) == KCHECK_CANARY_PRE;
    e.post_ok = read_unaligned(e.where + e.width, 4) == KCHECK_CANARY_POST;
    return e;
}

} // namespace

void kcheck_group_relocations(kcheck_ctx &ctx)
{
    // Takes the area's offset from the link base and applies it to the running base. With virt
    // 0x1200000 and a load address of 0x1800000 the result is 0xffffffff81a00000.
    u64 percpu_load = KERNEL_MAP_BASE + ctx.virt +
                      ((u64)__per_cpu_load_phys - PAYLOAD_PHYS_BASE);
    class_tally tally[CLASS_COUNT] = {};
    unsigned canaries = 0, canaries_bad = 0;
    u64 first_bad_canary = 0;
    unsigned unaligned = 0, unaligned_bad = 0, percpu_sites = 0, percpu_bad = 0;
    bool edge_seen[KSITE_EDGE_COUNT] = {};
    bool edge_ok[KSITE_EDGE_COUNT] = {};
    u64 edge_value[KSITE_EDGE_COUNT] = {}, edge_expected[KSITE_EDGE_COUNT] = {};

    for (const kcheck_site *s = __kcheck_sites_start; s < __kcheck_sites_end; ++s) {
        site_eval e = evaluate(*s, percpu_load);
        bool ok = e.value == e.expected;
        class_tally &t = tally[e.cls];
        ++t.sites;
        // bad is raised only when ok is false, and the post-increment lets just the first failure
        // store its details.
        if (!ok && !t.bad++) {
            t.first_bad_site = (u64)e.where;
            t.first_bad_value = e.value;
            t.first_bad_expected = e.expected;
        }
        canaries += 2;
        if (!e.pre_ok || !e.post_ok) {
            if (!canaries_bad)
                first_bad_canary = (u64)e.where;
            canaries_bad += !e.pre_ok + !e.post_ok;
        }
        if ((u64)e.where & (e.width - 1)) {
            ++unaligned;
            unaligned_bad += !ok;
        }
        if (s->flags & KSITE_SITE_PERCPU) {
            ++percpu_sites;
            percpu_bad += !ok;
        }
        // Edge 0 and numbers beyond the arrays are skipped. If two records name the same edge, the
        // later one decides its result.
        if (s->edge && s->edge < KSITE_EDGE_COUNT) {
            edge_seen[s->edge] = true;
            edge_ok[s->edge] = ok && e.pre_ok && e.post_ok;
            edge_value[s->edge] = e.value;
            edge_expected[s->edge] = e.expected;
        }
    }

    for (unsigned c = 0; c < CLASS_COUNT; ++c) {
        const class_tally &t = tally[c];
        // A class without sites fails, since an empty table would otherwise pass unnoticed. The
        // per-CPU and unaligned checks below demand at least one site for the same reason.
        if (!t.sites) {
            kcheck_report(false, class_names[c], "no sites of this class");
            continue;
        }
        kcheck_report(!t.bad, class_names[c],
                      "%u of %u sites wrong; first at 0x%lx holds 0x%lx, expected 0x%lx", t.bad,
                      t.sites, t.first_bad_site, t.first_bad_value, t.first_bad_expected);
    }
    kcheck_report(percpu_sites && !percpu_bad, "relocations: sites inside the per-CPU area",
                  "%u of %u wrong", percpu_bad, percpu_sites);
    kcheck_report(unaligned && !unaligned_bad, "relocations: unaligned sites",
                  "%u of %u wrong", unaligned_bad, unaligned);
    kcheck_report(!canaries_bad, "relocations: canaries beside the sites intact",
                  "%u of %u canaries changed; first beside the site at 0x%lx", canaries_bad,
                  canaries, first_bad_canary);
    for (unsigned k = 1; k < KSITE_EDGE_COUNT; ++k) {
        if (!edge_seen[k])
            kcheck_report(false, edge_names[k], "site missing");
        else
            kcheck_report(edge_ok[k], edge_names[k], "holds 0x%lx, expected 0x%lx", edge_value[k],
                          edge_expected[k]);
    }
    // The edge site at the start of the zero-initialised data must really be
    // there.
    kcheck_report(*(const volatile u32 *)((uptr)__bss_start - 4) == KCHECK_CANARY_PRE,
                  "relocations: canary below the zero-initialised data", nullptr);
    // The sum names each class by index, so a class added to the enum has to be added here too.
    kfact("relocation_sites=%u", tally[0].sites + tally[1].sites + tally[2].sites + tally[3].sites);
}
