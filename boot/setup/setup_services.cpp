// The setup's zero page, its port table, the heap allocator, the BIOS
// register preset and the I/O delay.
#include "setup_services.h"

#include "bios_call.h"
#include "setup_platform.h"

struct boot_params boot_params;
struct port_io_ops setup_port_io_ops;

#ifndef VMK_HOST_TEST
namespace {
u8 setup_in8(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void setup_out8(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
void setup_out16(u16 v, u16 port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
} // namespace
#endif

void setup_port_io_install()
{
#ifdef VMK_HOST_TEST
    // Host tests point the table at their simulated ports themselves.
    setup_port_io_ops = port_io_ops;
#else
    setup_port_io_ops.in8 = setup_in8;
    setup_port_io_ops.out8 = setup_out8;
    setup_port_io_ops.out16 = setup_out16;
#endif
}

u16 setup_heap_alloc(u16 n)
{
    u16 p = (u16)((setup_heap_next + 1) & ~1u);
    setup_heap_next = (u32)(u16)(p + n);
    return p;
}

void io_delay() { setup_port_io_ops.out8(0, 0x80); }

void bios_regs_init(struct bios_regs *regs)
{
    u8 *b = reinterpret_cast<u8 *>(regs);
    for (unsigned i = 0; i < sizeof(*regs); i++)
        b[i] = 0;
    regs->eflags = X86_EFLAGS_CF;
    regs->ds = regs->es = setup_segment();
    regs->fs = read_fs();
    regs->gs = read_gs();
}
