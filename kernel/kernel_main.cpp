// kernel_main: runs the check groups on what the boot image handed over and
// leaves QEMU with the verdict.
#include "kcheck.h"
#include "cmdline_scan.h"
#include "phys_addr_check.h"

// Runs once from kernel_main, which turns the handover state into a kcheck_ctx, passes that by
// reference through the table of groups, then prints the totals and exits with the verdict. The
// groups call back into the helpers here: kcheck_report keeps the two counters behind the verdict,
// and the kcmd_ functions look up command-line words through find_word. The console has to be up
// before anything reports, and the context has to be filled before the first lookup.
static_assert(KPROPER_MAP_BASE == KERNEL_MAP_BASE && KPROPER_MAP_SIZE == KERNEL_MAP_SIZE &&
                  KPROPER_PHYS_BASE == PAYLOAD_PHYS_BASE,
              "kernel_layout.h and payload.h disagree");

namespace {

// Changed only by kcheck_report and read once at the end of kernel_main, so a check that bypasses
// kcheck_report has no effect on the verdict.
unsigned checks_passed;
unsigned checks_failed;

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    return p;
}

// The terminating NUL counts as blank here, so the last word of a line ends like the others.
// skip_blanks leaves NUL out, which is what stops it at the end of the string.
bool is_blank(char c)
{
    return c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Finds the first word beginning with prefix; returns the byte after the
// prefix, or null.
const char *find_word(const char *cmdline, const char *prefix, bool whole)
{
    if (!cmdline)
        return nullptr;
    size_t plen = 0;
    while (prefix[plen])
        ++plen;
    // p stands at the start of a word on every pass, so a prefix in the middle of a word is not
    // found: "path=" does not match inside "kcheck.path=bios".
    for (const char *p = skip_blanks(cmdline); *p; ) {
        size_t i = 0;
        // Cannot run past the line, since its NUL differs from every prefix byte before plen.
        while (i < plen && p[i] == prefix[i])
            ++i;
        if (i == plen && (!whole || is_blank(p[plen])))
            return p + plen;
        while (!is_blank(*p))
            ++p;
        p = skip_blanks(p);
    }
    return nullptr;
}

// Groups run in this order. Later groups may rely on facts that earlier
// ones printed, never on their verdicts.
kcheck_group const groups[] = {
    kcheck_group_zero_page,
    kcheck_group_memory_map,
    kcheck_group_efi_info,
    kcheck_group_placement,
    kcheck_group_relocations,
    kcheck_group_cpu_common,
    kcheck_group_boot_protocol,
    kcheck_group_boot_records,
    kcheck_group_initrd,
    kcheck_group_uefi,
    kcheck_group_large_data,
};

} // namespace

// The name is printed through %s, so a percent sign in it is harmless, while detail_fmt is itself
// a format and must match its arguments.
void kcheck_report(bool ok, const char *name, const char *detail_fmt, ...)
{
    if (ok) {
        ++checks_passed;
        kprintf("kcheck: PASS %s\n", name);
        return;
    }
    ++checks_failed;
    kprintf("kcheck: FAIL %s", name);
    if (detail_fmt) {
        kputs(": ");
        __builtin_va_list ap;
        __builtin_va_start(ap, detail_fmt);
        kvprintf(detail_fmt, ap);
        __builtin_va_end(ap);
    }
    kputs("\n");
}

void kfact(const char *fmt, ...)
{
    kputs("kfact: ");
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    kvprintf(fmt, ap);
    __builtin_va_end(ap);
    kputs("\n");
}

bool kcmd_has_word(const kcheck_ctx &ctx, const char *word)
{
    return find_word(ctx.cmdline, word, true) != nullptr;
}

// A value too long for buf is cut to size - 1 bytes and still returns true. When the key is absent
// buf is left untouched, so size must be at least 1 and callers set their own default.
bool kcmd_value(const kcheck_ctx &ctx, const char *key, char *buf, size_t size)
{
    char prefix[64];
    ksnprintf(prefix, sizeof prefix, "%s=", key);
    const char *v = find_word(ctx.cmdline, prefix, false);
    if (!v)
        return false;
    size_t n = 0;
    while (!is_blank(v[n]) && n + 1 < size) {
        buf[n] = v[n];
        ++n;
    }
    buf[n] = 0;
    return true;
}

namespace {

// Parses one number of [p, end) (0x prefix for hex).
bool parse_number(const char *p, const char *end, u64 *out)
{
    unsigned base = 10;
    // Needs a digit after the prefix: a bare "0x" stays decimal and is refused at the x.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Refuses an empty field, such as the one between the commas of "1,,2".
    if (p == end)
        return false;
    u64 v = 0;
    for (; p < end; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        // For "0x1f" v goes 0, 1, then 1 * 16 + 15 = 31.
        v = v * base + d;
    }
    *out = v;
    return true;
}

} // namespace

bool kcmd_numbers(const kcheck_ctx &ctx, const char *key, u64 *out, int count)
{
    char buf[64];
    if (!kcmd_value(ctx, key, buf, sizeof buf))
        return false;
    const char *p = buf;
    for (int i = 0; i < count; ++i) {
        const char *end = p;
        while (*end && *end != ',')
            ++end;
        // A comma must follow each number but the last, and none may follow the last. With count
        // 2, "5,7" passes and "5" fails; with count 1, "5,7" fails, though out[0] already holds 5.
        // Callers must therefore not rely on out being unchanged after false.
        if (!parse_number(p, end, &out[i]) || (i + 1 < count) != (*end == ','))
            return false;
        p = end + 1;
    }
    return true;
}

bool kcmd_number(const kcheck_ctx &ctx, const char *key, u64 *out)
{
    return kcmd_numbers(ctx, key, out, 1);
}

const char *kcmd_next_value(const kcheck_ctx &ctx, const char *key, const char *after)
{
    char prefix[64];
    ksnprintf(prefix, sizeof prefix, "%s=", key);
    const char *from = ctx.cmdline;
    // Skips the rest of the current value first, so the search resumes at a word boundary and
    // cannot match text inside that value.
    if (after) {
        while (!is_blank(*after))
            ++after;
        from = after;
    }
    return find_word(from, prefix, false);
}

extern "C" [[noreturn]] void kernel_main(const handover_state *ho)
{
    kconsole_init();
    kputs("\nkcheck: kernel proper started\n");

    // Zeroed first, so without a zero page cmdline stays null, and an unknown path leaves
    // zero_page_has_header false.
    kcheck_ctx ctx{};
    ctx.ho = ho;
    ctx.bp = (const boot_params *)ho->rsi;
    ctx.phys = ho->load_phys;
    ctx.virt = ho->virt;
    ctx.mem_span = (u64)(_end - _text);
    if (ctx.bp) {
        // A line the image would not follow is no line here either: its
        // whole scan window must lie at addresses that may be followed.
        u64 cmd = boot_cmdline_phys(ctx.bp);
        // The check starts at the 16-byte boundary at or below the line, so a line at 0x2000c is
        // checked from 0x20000. When cmdline ends up null, find_word returns null and every option
        // reads as absent.
        bool followable = cmd && phys_range_followable(cmd & ~(u64)15, CMDLINE_WINDOW_SIZE);
        ctx.cmdline = followable ? (const char *)cmd : nullptr;
    }
    if (!kcmd_value(ctx, "kcheck.path", ctx.path, sizeof ctx.path))
        ctx.path[0] = 0;
    // bios: real-mode setup; boot32, boot64: 32- and 64-bit loader entries;
    // efi64, efi32: PE entry on 64-bit firmware, .compat entry on 32-bit
    // firmware; efi64-handover, efi32-handover: the EFI hand-over entries.
    static const struct {
        const char *name;
        kcheck_path_kind kind;
        bool header;
    } paths[] = {
        {"bios", KPATH_BOOT_PROTOCOL, true},   {"boot32", KPATH_BOOT_PROTOCOL, true},
        {"boot64", KPATH_BOOT_PROTOCOL, true}, {"efi64", KPATH_UEFI64, false},
        {"efi64-handover", KPATH_UEFI64, true}, {"efi32", KPATH_UEFI32, false},
        {"efi32-handover", KPATH_UEFI32, true},
    };
    ctx.path_kind = KPATH_UNKNOWN;
    for (const auto &p : paths) {
        const char *a = p.name, *b = ctx.path;
        while (*a && *a == *b) {
            ++a;
            ++b;
        }
        // Both strings must end together; otherwise "efi64" would also match "efi64-handover",
        // which has a different header flag.
        if (!*a && !*b) {
            ctx.path_kind = p.kind;
            ctx.zero_page_has_header = p.header;
        }
    }

    kfact("path=%s", ctx.path[0] ? ctx.path : "unknown");
    kfact("phys=0x%lx", ctx.phys);
    kfact("virt=0x%lx", ctx.virt);
    kfact("entry=0x%lx", ho->entry_phys);
    kfact("zero_page=0x%lx", ho->rsi);
    kfact("mem_span=0x%lx", ctx.mem_span);
    kfact("cmdline=%s", ctx.cmdline ? ctx.cmdline : "");
    kfact("cr0=0x%lx cr3=0x%lx cr4=0x%lx efer=0x%lx rflags=0x%lx",
          ho->cr0, ho->cr3, ho->cr4, ho->efer, ho->rflags);
    kfact("cs=0x%x ds=0x%x es=0x%x ss=0x%x fs=0x%x gs=0x%x idt_limit=0x%x gdt_limit=0x%x",
          ho->cs, ho->ds, ho->es, ho->ss, ho->fs, ho->gs, ho->idtr.limit, ho->gdtr.limit);

    // An unnamed path counts as a failure, but the groups still run, with path_kind KPATH_UNKNOWN.
    kcheck_report(ctx.path_kind != KPATH_UNKNOWN, "boot path named on the command line",
                  "kcheck.path=%s is not one of bios, boot32, boot64, efi64, "
                  "efi64-handover, efi32, efi32-handover",
                  ctx.path[0] ? ctx.path : "(absent)");

    for (kcheck_group g : groups)
        g(ctx);

    kprintf("%u passed, %u failed\n", checks_passed, checks_failed);
    // Requires at least one pass as well, so a run in which nothing was checked does not count as
    // a success.
    kexit(checks_failed == 0 && checks_passed > 0);
}
