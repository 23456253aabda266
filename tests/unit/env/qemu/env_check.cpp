// Runs the early environment on a real processor, as the 64-bit entry
// does: the initial interrupt table, the paging-mode fixup (entered with
// 5-level paging when the loader was asked for it), the page-fault and NMI
// gates, the identity maps, faults that map on demand, an NMI through its
// gate, and the dropped table. Reports on COM1 and leaves QEMU through the
// isa-debug-exit port.
#include "../../check_image/check_serial.h"
#include "boot_idt.h"
#include "boot_params.h"
#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "cpu.h"
#include "ident_map.h"
#include "image_symbols.h"
#include "paging_mode.h"

extern "C" char top_pgtable_page[] __attribute__((visibility("hidden")));

// What this image supplies itself in place of the unpacker's services.
struct boot_params *current_boot_params;

void console_write(const char *s) { check_put(s); }
void console_write_hex(u64 v) { check_put_hex(v); }
BOOT_NORETURN static void leave(u8 code)
{
    check_outb(code, 0xf4);
    cpu_halt_forever();
}
void report_fatal(const char *msg)
{
    console_write("\n\n");
    console_write(msg);
    console_write("\n\n -- System halted\n");
    leave(1);
}
u64 cmdline_address() { return boot_cmdline_phys(current_boot_params); }
void scrub_boot_params(struct boot_params *bp, void *scratch_page)
{
    // The check loader never sets the sentinel.
    if (bp->sentinel)
        report_fatal("env check: sentinel set");
}
extern "C" void *memset(void *d, int c, size_t n)
{
    u8 *p = (u8 *)d;
    asm volatile("rep stosb" : "+D"(p), "+c"(n) : "a"(c) : "memory");
    return d;
}
extern "C" void *memcpy(void *d, const void *s, size_t n)
{
    void *r = d;
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    return r;
}

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
    const u8 *x = (const u8 *)a, *y = (const u8 *)b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

static void check(bool ok, const char *what)
{
    console_write(ok ? "env check: ok: " : "env check: FAIL: ");
    console_write(what);
    console_write("\n");
    if (!ok)
        leave(1);
}

static bool command_line_has(const char *word)
{
    const char *c = (const char *)(uptr)cmdline_address();
    if (!c)
        return false;
    for (; *c; c++) {
        size_t i = 0;
        while (word[i] && c[i] == word[i])
            i++;
        if (!word[i])
            return true;
    }
    return false;
}

static u64 leaf(u64 top, u64 a)
{
    u64 e = ((u64 *)top)[(a >> 39) & 511];
    if (!(e & PTE_PRESENT))
        return 0;
    e = ((u64 *)(e & PTE_ADDR_MASK))[(a >> 30) & 511];
    if (!(e & PTE_PRESENT) || (e & PTE_PSE))
        return e;
    return ((u64 *)(e & PTE_ADDR_MASK))[(a >> 21) & 511];
}

extern "C" void env_check_main(struct boot_params *bp)
{
    u64 cr4 = cpu_read_cr4();
    bool five_level = cr4 & CR4_LA57;
    console_write(five_level ? "env check: entered with 5-level paging\n"
                             : "env check: entered with 4-level paging\n");

    // The window the switch borrows is given back as it was.
    u64 low_sum = 0;
    for (u64 a = 0x9d000; a < 0x9f000; a += 8)
        low_sum = low_sum * 31 + *(volatile u64 *)(uptr)a;

    idt_load_initial();
    cpu_write_cr4(cr4 & (CR4_PAE | CR4_MCE | CR4_LA57));
    u64 cr3_before = cpu_read_cr3();
    u64 final_page = (u64)(uptr)top_pgtable_page;
    paging_mode_fixup(bp, final_page);
    check(!(cpu_read_cr4() & CR4_LA57), "4-level paging after the fixup");
    if (five_level) {
        check((cpu_read_cr3() & PTE_ADDR_MASK) == final_page, "CR3 is the final top-level table");
        u64 pml4 = *(u64 *)(cr3_before & PTE_ADDR_MASK) & PTE_ADDR_MASK;
        check(memcmp((void *)final_page, (void *)pml4, 4096) == 0, "the final table copies the 4-level table");
        check(trampoline_base == 0x9d000, "window below the end of base memory");
    } else {
        check(cpu_read_cr3() == cr3_before, "CR3 unchanged");
    }
    check(current_boot_params == bp, "current_boot_params");
    u64 low_sum_after = 0;
    for (u64 a = 0x9d000; a < 0x9f000; a += 8)
        low_sum_after = low_sum_after * 31 + *(volatile u64 *)(uptr)a;
    check(low_sum_after == low_sum, "low memory as it was");

    idt_install_handlers();
    ident_maps_setup(bp);
    u64 area = image_pgtable_area_address();
    check((cpu_read_cr3() & PTE_ADDR_MASK) == area && ident_top_table == area, "CR3 is the fresh identity map");
    check(leaf(area, image_head_address()) && leaf(area, image_end_address() - 1), "image mapped");

    // Beyond the loader's 4 GiB and this machine's memory: mapped on
    // demand by a read and a write fault.
    const u64 far_read = 0x140000000ull + 0x1234, far_write = 0x7f00000000ull + 0x10;
    check(!leaf(area, far_read) && !leaf(area, far_write), "far addresses start unmapped");
    u64 used = pgt_pool.used;
    (void)*(volatile u64 *)(uptr)far_read;
    *(volatile u64 *)(uptr)far_write = 1;
    check(leaf(area, far_read) == (0x140000000ull | 0x1e3), "read fault mapped its 2 MiB");
    check(leaf(area, far_write) == (0x7f00000000ull | 0x1e3), "write fault mapped its 2 MiB");
    check(pgt_pool.used == used + 2 * 4096, "one second-level table per new 1 GiB region");

    // A software interrupt through the NMI gate: every register survives.
    u64 r[6] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
    u64 o[6];
    asm volatile("int $2"
                 : "=a"(o[0]), "=c"(o[1]), "=d"(o[2]), "=S"(o[3]), "=D"(o[4]), "=b"(o[5])
                 : "0"(r[0]), "1"(r[1]), "2"(r[2]), "3"(r[3]), "4"(r[4]), "5"(r[5])
                 : "r8", "r9", "r10", "r11", "memory");
    check(memcmp(r, o, sizeof(r)) == 0, "NMI gate returns with registers unchanged");

    // Asked for on the command line: a fault that cannot be served. The
    // upper half is mapped with address bits that are reserved, so the
    // access faults again with the reserved-bit flag and is reported.
    if (command_line_has("fatal")) {
        console_write("env check: touching the upper half\n");
        (void)*(volatile u64 *)(uptr)0xffff800000000000ull;
        check(false, "the reserved-bit fault stopped the machine");
    }

    idt_drop();
    struct idt_desc d = {0xffff, ~0ull};
    asm volatile("sidt %0" : "=m"(d));
    check(d.limit == 0 && d.base == 0, "dropped table");

    console_write("env check: all passed\n");
    leave(0x31);
}
