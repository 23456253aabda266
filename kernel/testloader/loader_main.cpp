// The test loader's work in 64-bit mode: place the payload content (ELF
// image and relocation lists, the multiboot module) at the requested
// physical address, move its segments, apply the lists for the requested
// virtual base, and build a zero page whose command line is the loader's own.
//
// Loader words on the command line:
//   kload.phys=ADDR    physical output address (default 0x1000000)
//   kload.virt=ADDR    virtual base (default 0x1000000); "max" for the
//                      highest 2 MiB-aligned base that fits the 1 GiB mapping
//   kload.skip=LIST    leave out a relocation list: 64, 32, inverse or all
//   kload.osfxsr       hand over with CR4.OSFXSR set (a contract breach)
//   kload.efi          fill the zero page as the UEFI stub would
//                      ("EL64", the e820 map, alt_mem_k, secure_boot) and
//                      hand over with an
//                      interrupt descriptor table of nonzero limit
//   kload.noheader     leave the setup header out of the zero page, as the
//                      UEFI PE entry does
#include "boot_params.h"
#include "kernel_layout.h"
#include "payload.h"

extern "C" {
u64 handover_rsi;
u64 handover_cr4 = 0x20;
u16 handover_idt_limit;
}

namespace {

alignas(4096) boot_params zero_page;
char cmdline[2048];

void copy(u8 *d, const u8 *s, u64 n)
{
    if (d < s) {
        for (u64 i = 0; i < n; ++i)
            d[i] = s[i];
    } else {
        while (n--)
            d[n] = s[n];
    }
}

u64 rd64(const u8 *p)
{
    u64 v = 0;
    for (int i = 0; i < 8; ++i)
        v |= (u64)p[i] << (8 * i);
    return v;
}
u32 rd32(const u8 *p) { return (u32)rd64(p) ; }

void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

[[noreturn]] void die(const char *msg)
{
    for (const char *p = "kload: "; *p; ++p)
        outb(0x3f8, *p);
    for (; *msg; ++msg)
        outb(0x3f8, *msg);
    outb(0x3f8, '\n');
    outb(KCHECK_EXIT_PORT, 0x7f);
    for (;;)
        asm volatile("cli; hlt");
}

const char *find(const char *s, const char *word)
{
    for (const char *p = s; *p; ++p) {
        if (p != s && p[-1] != ' ')
            continue;
        const char *a = p, *b = word;
        while (*b && *a == *b) {
            ++a;
            ++b;
        }
        if (!*b)
            return a;
    }
    return nullptr;
}

bool number(const char *p, u64 *out)
{
    if (!p)
        return false;
    u64 v = 0;
    unsigned base = 10;
    if (p[0] == '0' && p[1] == 'x') {
        base = 16;
        p += 2;
    }
    for (; *p && *p != ' '; ++p) {
        unsigned d = *p >= '0' && *p <= '9' ? *p - '0'
                     : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : 99;
        if (d >= base)
            die("bad number on the command line");
        v = v * base + d;
    }
    *out = v;
    return true;
}

bool word_value(const char *p, const char *v)
{
    if (!p)
        return false;
    while (*v && *p == *v) {
        ++p;
        ++v;
    }
    return !*v && (*p == ' ' || *p == 0 || *p == ',');
}

} // namespace

extern "C" u64 loader_main(u32 mbi_phys)
{
    const u8 *mbi = (const u8 *)(u64)mbi_phys;
    u32 flags = rd32(mbi);
    if (!(flags & 8) || rd32(mbi + 20) < 1)
        die("no module (the payload content) given");
    const u8 *mod = (const u8 *)(u64)rd32(mbi + 24);
    u8 *content = (u8 *)(u64)rd32(mod);
    u64 size = rd32(mod + 4) - rd32(mod);
    if (flags & 4) {
        const char *c = (const char *)(u64)rd32(mbi + 16);
        u64 i = 0;
        for (; c[i] && i + 1 < sizeof cmdline; ++i)
            cmdline[i] = c[i];
        cmdline[i] = 0;
    }

    u64 phys = PAYLOAD_PHYS_BASE, virt = PAYLOAD_PHYS_BASE;
    number(find(cmdline, "kload.phys="), &phys);
    const char *skip = find(cmdline, "kload.skip=");
    bool skip64 = word_value(skip, "64") || word_value(skip, "all");
    bool skip32 = word_value(skip, "32") || word_value(skip, "all");
    bool skipinv = word_value(skip, "inverse") || word_value(skip, "all");
    if (find(cmdline, "kload.osfxsr"))
        handover_cr4 |= 0x200;

    u8 *zp = (u8 *)&zero_page;
    for (u64 i = 0; i < sizeof zero_page; ++i)
        zp[i] = 0;

    u8 *out = (u8 *)phys;
    copy(out, content, size);
    if (rd32(out) != 0x464c457f)
        die("module is not an ELF image");
    u64 entry = rd64(out + 0x18);
    u64 phoff = rd64(out + 0x20);
    u32 phnum = rd32(out + 0x38) & 0xffff;
    u8 phdrs[16 * 56];
    if (phnum > 16)
        die("too many program headers");
    copy(phdrs, out + phoff, phnum * 56);
    u64 mem_end = 0;
    for (u32 i = 0; i < phnum; ++i) {
        const u8 *ph = phdrs + i * 56;
        if (rd32(ph) != 1)
            continue;
        u64 paddr = rd64(ph + 0x18);
        copy(out + paddr - PAYLOAD_PHYS_BASE, out + rd64(ph + 8), rd64(ph + 0x20));
        if (paddr + rd64(ph + 0x28) > mem_end)
            mem_end = paddr + rd64(ph + 0x28);
    }
    const char *v = find(cmdline, "kload.virt=");
    if (word_value(v, "max"))
        virt = (KERNEL_MAP_SIZE - (mem_end - PAYLOAD_PHYS_BASE)) & ~(u64)(KERNEL_SEGMENT_ALIGN - 1);
    else
        number(v, &virt);

    u64 delta = virt - PAYLOAD_PHYS_BASE;
    if (delta) {
        u8 *w = out + size - 4;
        auto loc = [&](u32 e) {
            return out + ((u64)(s64)(s32)e - KERNEL_MAP_BASE - PAYLOAD_PHYS_BASE);
        };
        for (; rd32(w); w -= 4)
            if (!skip32)
                *(u32 *)loc(rd32(w)) += (u32)delta;
        for (w -= 4; rd32(w); w -= 4)
            if (!skipinv)
                *(u32 *)loc(rd32(w)) -= (u32)delta;
        for (w -= 4; rd32(w); w -= 4)
            if (!skip64)
                *(u64 *)loc(rd32(w)) += delta;
    }

    if (!find(cmdline, "kload.noheader")) {
        zero_page.hdr.header = SETUP_HEADER_MAGIC;
        zero_page.hdr.version = 0x020f;
    }
    if (find(cmdline, "kload.efi")) {
        // The run's 512 MiB as the firmware's map gives it after the exit.
        zero_page.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
        zero_page.e820_entries = 2;
        zero_page.e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
        zero_page.e820_table[1] = {0x100000, 0x1fee0000, E820_TYPE_RAM};
        zero_page.alt_mem_k = 0x8000;
        zero_page.secure_boot = 2; // disabled
        handover_idt_limit = 0xfff;
    }
    zero_page.hdr.cmd_line_ptr = (u32)(u64)cmdline;
    if (virt != PAYLOAD_PHYS_BASE)
        zero_page.hdr.loadflags |= KASLR_FLAG;
    handover_rsi = (u64)&zero_page;
    return phys + entry - PAYLOAD_PHYS_BASE;
}
