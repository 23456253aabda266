// The page-fault handler of the boot-protocol path: a fault on a page that
// is not present, in supervisor mode and without a reserved bit, maps the
// 2 MiB region around the address and lets the access repeat; anything
// else is reported and stops the machine.
#include "boot_idt.h"
#include "console.h"
#include "cpu.h"
#include "ident_map.h"
#include "image_symbols.h"

// Error-code bits that make a fault fatal: protection violation (0), user
// mode (2), reserved bit set (3). Write (1) and instruction fetch (4) do not
// matter.
constexpr u64 PF_ERROR_FATAL_BITS = 0xd;

void boot_pf_handler(struct int_frame *frame, u64 error_code)
{
    u64 a = cpu_read_cr2() & ~(PAGE_SIZE_2M - 1);
    // The last 2 MiB of the address space cannot be given as a range, so a
    // fault there would repeat for ever: it is reported like any other
    // fault that cannot be served.
    if (!(error_code & PF_ERROR_FATAL_BITS) && a + PAGE_SIZE_2M != 0) {
        ident_map_add_range(a, a + PAGE_SIZE_2M);
        return;
    }
    console_write("Unexpected page-fault:");
    console_write("\nError Code: ");
    console_write_hex(error_code);
    console_write("\nCR2: 0x");
    console_write_hex(a);
    console_write("\nRIP relative to _head: 0x");
    console_write_hex(frame->rip - image_head_address());
    console_write("\n");
    report_fatal("Stopping.\n");
}
