// Checks of the hand-over: the zero page, the placement of the image, and the
// processor state on each way in.
#include "kcheck.h"

namespace {

constexpr u64 CR0_PE = 1ull << 0;
constexpr u64 CR0_PG = 1ull << 31;
constexpr u64 CR4_PAE = 1ull << 5;
constexpr u64 CR4_MCE = 1ull << 6;
constexpr u64 CR4_LA57 = 1ull << 12;
constexpr u64 EFER_LME = 1ull << 8;
constexpr u64 EFER_LMA = 1ull << 10;
constexpr u64 RFLAGS_FIXED = 1ull << 1;  // reads as 1 always
constexpr u64 RFLAGS_IF = 1ull << 9;
constexpr u64 RFLAGS_DF = 1ull << 10;
constexpr u64 TWO_MIB = KERNEL_SEGMENT_ALIGN;
// Highest address the boot-protocol path lets the unpacker use (64 TiB).
constexpr u64 PHYS_LIMIT = 0x400000000000ull;
constexpr u64 FOUR_GIB = 0x100000000ull;
// The alignment the image's header gives; the entries take it in place of a
// loader's kernel_alignment that is 0 or not a power of two.
constexpr u64 IMAGE_KERNEL_ALIGNMENT = 0x1000000;

bool is_boot_protocol(const kcheck_ctx &ctx) { return ctx.path_kind == KPATH_BOOT_PROTOCOL; }

// The 64-bit entry moves the image to the top of the window init_size
// reserves at its default output and runs on the head's descriptor table in
// that copy. The copy lies above the unpacked kernel; the image as the
// loader put it (code32_start, syssize paragraphs) lies below.
void check_gdt_in_moved_copy(const kcheck_ctx &ctx)
{
    const setup_header &h = ctx.bp->hdr;
    u64 base = h.code32_start, align = h.kernel_alignment;
    if (align == 0 || (align & (align - 1)))
        align = IMAGE_KERNEL_ALIGNMENT;
    u64 output = (base + align - 1) & ~(align - 1);
    if (output < PAYLOAD_PHYS_BASE)
        output = PAYLOAD_PHYS_BASE;
    u64 gdt = ctx.ho->gdtr.base, gdt_end = gdt + ctx.ho->gdtr.limit + 1u;
    u64 loaded_end = base + (u64)h.syssize * 16;
    bool in_window = gdt >= output && gdt_end <= output + h.init_size;
    bool in_loaded = gdt < loaded_end && base < gdt_end;
    kcheck_report(in_window && !in_loaded, "boot protocol: descriptor table in the moved copy",
                  "gdt 0x%lx, moved copy within 0x%lx..0x%lx, image as loaded 0x%lx..0x%lx", gdt,
                  output, output + h.init_size, base, loaded_end);
}

u8 byte_sum(const u8 *p, u32 n)
{
    u8 s = 0;
    for (u32 i = 0; i < n; ++i)
        s = (u8)(s + p[i]);
    return s;
}

// The image looks up the ACPI root pointer and stores it whatever it found;
// the firmware of every machine we boot on has one.
void check_acpi_root_pointer(const kcheck_ctx &ctx)
{
    u64 rsdp = ctx.bp->acpi_rsdp_addr;
    constexpr u32 V1_LEN = 20, V2_LEN = 36;
    const char *fault = nullptr;
    if (!rsdp)
        fault = "acpi_rsdp_addr is 0";
    else if (!kident_map(ctx, rsdp, V2_LEN))
        fault = "not followable";
    const u8 *p = (const u8 *)(uptr)rsdp;
    static const char sig[] = "RSD PTR ";
    for (int i = 0; !fault && i < 8; ++i)
        if (p[i] != (u8)sig[i])
            fault = "no RSD PTR signature";
    if (!fault && byte_sum(p, V1_LEN))
        fault = "checksum of the first 20 bytes not 0";
    if (!fault && p[15] >= 2) {
        u32 len = *(const u32 *)(p + 20);
        if (len < V2_LEN || len > 0x1000 || !kident_map(ctx, rsdp, len))
            fault = "extended length out of range";
        else if (byte_sum(p, len))
            fault = "extended checksum not 0";
    }
    kcheck_report(!fault, "boot protocol: acpi_rsdp_addr points at an ACPI root pointer",
                  "0x%lx: %s", rsdp, fault);
}

} // namespace

void kcheck_group_zero_page(kcheck_ctx &ctx)
{
    kcheck_report(ctx.bp != nullptr, "zero page address in rsi", "rsi is 0");
    if (!ctx.bp)
        return;
    u32 magic = ctx.bp->hdr.header;
    kfact("zero_page_header=0x%08x", magic);
    if (ctx.zero_page_has_header)
        kcheck_report(magic == SETUP_HEADER_MAGIC, "zero page signature HdrS at 0x202",
                      "found 0x%08x", magic);
    kcheck_report(ctx.bp->sentinel == 0, "zero page sentinel scrubbed", "sentinel is 0x%02x",
                  ctx.bp->sentinel);
    kcheck_report(ctx.cmdline != nullptr, "command line present", "cmd_line_ptr is 0");
    // Every boot ends its words with kcheck.end (a firmware or loader may
    // add its own after them): a line cut short, or a copy that lost its
    // end, loses that word with the boot's words before it.
    if (ctx.cmdline)
        kcheck_report(kcmd_has_word(ctx, "kcheck.end"), "command line whole: kcheck.end there",
                      "no kcheck.end: the line was cut short or is not the boot's");
}

void kcheck_group_placement(kcheck_ctx &ctx)
{
    kcheck_report((ctx.phys & (TWO_MIB - 1)) == 0, "physical address 2 MiB aligned",
                  "0x%lx", ctx.phys);
    kcheck_report((ctx.virt & (TWO_MIB - 1)) == 0, "virtual base 2 MiB aligned", "0x%lx",
                  ctx.virt);
    kcheck_report(ctx.ho->entry_phys == ctx.phys + KERNEL_ENTRY_OFFSET,
                  "entered at physical address + 0x80", "entry 0x%lx, image 0x%lx",
                  ctx.ho->entry_phys, ctx.phys);
    kcheck_report(ctx.virt >= PAYLOAD_PHYS_BASE && ctx.virt + ctx.mem_span <= KERNEL_MAP_SIZE,
                  "virtual base within the kernel mapping",
                  "base 0x%lx, span 0x%lx, mapping 0x%lx", ctx.virt, ctx.mem_span,
                  (u64)KERNEL_MAP_SIZE);
    u64 limit = ctx.path_kind == KPATH_UEFI32 ? FOUR_GIB : PHYS_LIMIT;
    kcheck_report(ctx.phys >= PAYLOAD_PHYS_BASE && ctx.phys + ctx.mem_span <= limit,
                  "physical address within limits", "image 0x%lx..0x%lx, allowed 0x%lx..0x%lx",
                  ctx.phys, ctx.phys + ctx.mem_span, (u64)PAYLOAD_PHYS_BASE, limit);

    u64 expect;
    if (kcmd_number(ctx, "kcheck.expect_phys", &expect))
        kcheck_report(ctx.phys == expect, "physical address as expected",
                      "0x%lx, expected 0x%lx", ctx.phys, expect);
    if (kcmd_number(ctx, "kcheck.expect_virt", &expect))
        kcheck_report(ctx.virt == expect, "virtual base as expected", "0x%lx, expected 0x%lx",
                      ctx.virt, expect);
    bool nokaslr = kcmd_has_word(ctx, "nokaslr");
    if (nokaslr)
        kcheck_report(ctx.virt == PAYLOAD_PHYS_BASE, "nokaslr: virtual base is the link base",
                      "0x%lx", ctx.virt);
    // The flag says whether randomisation ran, whatever address it drew.
    if (ctx.bp && is_boot_protocol(ctx)) {
        bool flag = (ctx.bp->hdr.loadflags & KASLR_FLAG) != 0;
        if (nokaslr)
            kcheck_report(!flag, "nokaslr: KASLR flag clear", "loadflags 0x%02x",
                          ctx.bp->hdr.loadflags);
        else
            kcheck_report(flag, "randomised: KASLR flag set", "loadflags 0x%02x",
                          ctx.bp->hdr.loadflags);
    }
}

void kcheck_group_cpu_common(kcheck_ctx &ctx)
{
    const handover_state &ho = *ctx.ho;
    // Comparing with the full mask demands both bits; a plain test for non-zero would pass with
    // just one of them set.
    kcheck_report((ho.cr0 & (CR0_PE | CR0_PG)) == (CR0_PE | CR0_PG), "paging and protection on",
                  "cr0 0x%lx", ho.cr0);
    // The processor sets LMA itself when paging goes on with LME set, so LME alone would not prove
    // long mode.
    kcheck_report((ho.efer & (EFER_LME | EFER_LMA)) == (EFER_LME | EFER_LMA), "long mode active",
                  "efer 0x%lx", ho.efer);
    kcheck_report((ho.cr4 & CR4_PAE) && !(ho.cr4 & CR4_LA57), "4-level paging", "cr4 0x%lx",
                  ho.cr4);
    // Compiled code relies on string instructions counting upwards.
    kcheck_report(!(ho.rflags & RFLAGS_DF), "direction flag clear", "rflags 0x%lx", ho.rflags);

    // The code segment must be a 64-bit one: L set, D clear in its descriptor.
    u16 index = ho.cs & ~7u;
    // Bit 2 of a selector picks the local table, which is not looked at here. The limit is the
    // offset of the last valid byte, so selector 0x10 needs a limit of at least 0x17. The test
    // comes before the read, so a selector outside the table is reported with descriptor 0 instead
    // of being followed.
    bool in_gdt = !(ho.cs & 4) && index + 7u <= ho.gdtr.limit && ho.gdtr.base;
    u64 desc = in_gdt ? *(const volatile u64 *)(ho.gdtr.base + index) : 0;
    // Besides L (bit 53) and D (bit 54), the descriptor must be present (bit 47) and executable
    // (bit 43).
    bool long_cs = in_gdt && (desc & (1ull << 53)) && !(desc & (1ull << 54)) &&
                   (desc & (1ull << 47)) && (desc & (1ull << 43));
    kcheck_report(long_cs, "code segment is 64-bit", "cs 0x%x, descriptor 0x%016lx", ho.cs, desc);
}

void kcheck_group_boot_protocol(kcheck_ctx &ctx)
{
    if (!is_boot_protocol(ctx))
        return;
    const handover_state &ho = *ctx.ho;
    kcheck_report(ho.idtr.limit == 0, "boot protocol: interrupt descriptor table limit 0",
                  "limit 0x%x", ho.idtr.limit);
    kcheck_report(ho.rflags == RFLAGS_FIXED, "boot protocol: flags register 0", "rflags 0x%lx",
                  ho.rflags);
    kcheck_report((ho.cr4 & ~CR4_MCE) == CR4_PAE, "boot protocol: CR4 holds only PAE and MCE",
                  "cr4 0x%lx", ho.cr4);
    kcheck_report(ho.cs == 0x10, "boot protocol: CS is 0x10", "cs 0x%x", ho.cs);
    kcheck_report(!ho.ds && !ho.es && !ho.ss && !ho.fs && !ho.gs,
                  "boot protocol: data segment registers 0", "ds 0x%x es 0x%x ss 0x%x fs 0x%x gs 0x%x",
                  ho.ds, ho.es, ho.ss, ho.fs, ho.gs);
    // What only the image does; the kernel proper's own test loader
    // (kcheck.no_image) hands over without a moved copy or an ACPI look-up.
    if (ctx.bp && !kcmd_has_word(ctx, "kcheck.no_image")) {
        check_gdt_in_moved_copy(ctx);
        check_acpi_root_pointer(ctx);
    }
    if (ctx.bp) {
        bool encrypt_on = kcmd_has_word(ctx, "mem_encrypt=on");
        bool encrypt_off = kcmd_has_word(ctx, "mem_encrypt=off");
        if (encrypt_on && !encrypt_off)
            kcheck_report(ctx.bp->hdr.xloadflags & XLF_MEM_ENCRYPTION,
                          "boot protocol: mem_encrypt=on sets XLF_MEM_ENCRYPTION",
                          "xloadflags 0x%x", ctx.bp->hdr.xloadflags);
        if (!encrypt_on)
            kcheck_report(!(ctx.bp->hdr.xloadflags & XLF_MEM_ENCRYPTION),
                          "boot protocol: XLF_MEM_ENCRYPTION clear without mem_encrypt=on",
                          "xloadflags 0x%x", ctx.bp->hdr.xloadflags);
    }
}

void kcheck_group_uefi(kcheck_ctx &ctx)
{
    if (!kpath_is_uefi(ctx))
        return;
    const handover_state &ho = *ctx.ho;
    bool fw32 = ctx.path_kind == KPATH_UEFI32;
    if (ctx.bp) {
        u32 sig = ctx.bp->efi_info.efi_loader_signature;
        u32 want = fw32 ? EFI32_LOADER_SIGNATURE : EFI64_LOADER_SIGNATURE;
        kcheck_report(sig == want, "uefi: loader signature in efi_info", "0x%08x, expected 0x%08x",
                      sig, want);
        // The stub's option parse: each mem_encrypt= list that names on
        // (which wins over off) or off sets the request; the last decides.
        bool encrypt = false;
        for (const char *v = nullptr; (v = kcmd_next_value(ctx, "mem_encrypt", v));) {
            bool on = false, off = false;
            for (const char *p = v; *p && *p != ' ' && *p != '\t';) {
                const char *e = p;
                while (*e && *e != ',' && *e != ' ' && *e != '\t')
                    ++e;
                on |= e - p == 2 && p[0] == 'o' && p[1] == 'n';
                off |= e - p == 3 && p[0] == 'o' && p[1] == 'f' && p[2] == 'f';
                p = *e == ',' ? e + 1 : e;
            }
            if (on || off)
                encrypt = on;
        }
        bool flag = ctx.bp->hdr.xloadflags & XLF_MEM_ENCRYPTION;
        kcheck_report(flag == encrypt,
                      encrypt ? "uefi: mem_encrypt=on sets XLF_MEM_ENCRYPTION"
                              : "uefi: XLF_MEM_ENCRYPTION clear without mem_encrypt=on",
                      "xloadflags 0x%x", ctx.bp->hdr.xloadflags);
        // The PE and .compat entries build the zero page themselves: cleared,
        // no copy of the setup header (no signature), these fields of theirs.
        const setup_header &h = ctx.bp->hdr;
        if (!ctx.zero_page_has_header && !kcmd_has_word(ctx, "kcheck.no_image"))
            kcheck_report(h.header == 0 && h.root_flags == 1 && h.vid_mode == 0xffff &&
                              h.type_of_loader == 0x21 && h.initrd_addr_max == 0x7fffffff,
                          "uefi: the PE entry's own zero page",
                          "signature 0x%x root_flags 0x%x vid_mode 0x%x type_of_loader 0x%x "
                          "initrd_addr_max 0x%x, expected 0 0x1 0xffff 0x21 0x7fffffff",
                          h.header, h.root_flags, h.vid_mode, h.type_of_loader, h.initrd_addr_max);
        u8 sb = ctx.bp->secure_boot;
        u64 sb_want;
        if (kcmd_number(ctx, "kcheck.secure_boot", &sb_want))
            kcheck_report(sb == sb_want, "uefi: secure_boot as the boot was",
                          "secure_boot %u, expected %lu", sb, sb_want);
        else
            kcheck_report(sb != 0, "uefi: secure_boot determined", "secure_boot 0");
    }
    kcheck_report(ho.idtr.limit != 0, "uefi: firmware interrupt descriptor table kept",
                  "limit 0");
    if (fw32) {
        kcheck_report(ho.cs == 0x10, "uefi32: CS is 0x10", "cs 0x%x", ho.cs);
        kcheck_report(!(ho.rflags & RFLAGS_IF), "uefi32: interrupts off", "rflags 0x%lx",
                      ho.rflags);
    }
}
