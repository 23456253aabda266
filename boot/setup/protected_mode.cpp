// The last steps of the setup: quiet the machine, open A20, reset the
// coprocessor, mask the interrupt controllers, load an empty interrupt table
// and the setup's descriptor table, and switch to 32-bit protected mode.
#include "setup_console.h"
#include "setup_platform.h"
#include "setup_services.h"
#include "setup_steps.h"

namespace {

struct BOOT_PACKED pseudo_descriptor {
    u16 limit;
    u32 base;
};

// Null, a second null slot, flat 32-bit code (0x10), flat data (0x18) and a
// task-state segment at 0x1000 (0x20), which only satisfies processors that
// want a valid TR on the way into long mode.
alignas(16) const u8 setup_gdt[5][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0xff, 0xff, 0x00, 0x00, 0x00, 0x9b, 0xcf, 0x00},
    {0xff, 0xff, 0x00, 0x00, 0x00, 0x93, 0xcf, 0x00},
    {0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00},
};
const struct pseudo_descriptor empty_idt = {0, 0};
struct pseudo_descriptor gdt_pd;

void realmode_switch_hook()
{
    if (boot_params.hdr.realmode_swtch) {
        setup_far_call(boot_params.hdr.realmode_swtch);
    } else {
        setup_cli();
        setup_port_io_ops.out8(0x80, 0x70); // NMI off
        io_delay();
    }
}

void reset_coprocessor()
{
    setup_port_io_ops.out8(0, 0xf0);
    io_delay();
    setup_port_io_ops.out8(0, 0xf1);
    io_delay();
}

void mask_all_interrupts()
{
    setup_port_io_ops.out8(0xff, 0xa1); // all lines of the second controller
    io_delay();
    setup_port_io_ops.out8(0xfb, 0x21); // all of the first but the cascade
    io_delay();
}

} // namespace

void protected_mode_enter()
{
    realmode_switch_hook();

    if (a20_gate_open()) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }

    reset_coprocessor();
    mask_all_interrupts();

    setup_load_idt(&empty_idt);
    gdt_pd.limit = sizeof(setup_gdt) - 1;
    gdt_pd.base = ((u32)setup_segment() << 4) + setup_offset(setup_gdt);
    setup_load_gdt(&gdt_pd);

    pm_switch_jump(boot_params.hdr.code32_start,
                   ((u32)setup_segment() << 4) + setup_offset(&boot_params));
}
