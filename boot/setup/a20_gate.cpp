// Address line 20: the wrap test and the three ways of opening the gate
// (the BIOS, the keyboard controller and the fast gate at port 0x92).
#include "bios_call.h"
#include "setup_platform.h"
#include "setup_services.h"
#include "setup_steps.h"

namespace {

constexpr u16 KBC_STATUS = 0x64; // command on write
constexpr u16 KBC_DATA = 0x60;
constexpr u32 A20_TEST_SHORT = 32;
constexpr u32 A20_TEST_LONG = 2097152;
constexpr int A20_ENABLE_LOOPS = 255;

void a20_bios()
{
    struct bios_regs r;
    bios_regs_init(&r);
    r.ax = 0x2401;
    bios_call(0x15, &r, nullptr);
}

void a20_kbc()
{
    kbc_drain();
    setup_port_io_ops.out8(0xd1, KBC_STATUS); // write the output port
    kbc_drain();
    setup_port_io_ops.out8(0xdf, KBC_DATA);   // A20 on
    kbc_drain();
    setup_port_io_ops.out8(0xff, KBC_STATUS); // null command, for some controllers
    kbc_drain();
}

void a20_fast()
{
    u8 port_a = setup_port_io_ops.in8(0x92);
    port_a |= 0x02;
    port_a &= ~0x01; // never the reset bit
    setup_port_io_ops.out8(port_a, 0x92);
}

} // namespace

u32 a20_wrap_test(u32 passes)
{
    const u16 low_seg = 0x0000, high_seg = 0xffff;
    const u16 low_off = 0x200, high_off = 0x210;
    u32 saved = far_read32(low_seg, low_off);
    u32 v = saved;
    u32 differs = 0;

    while (passes--) {
        far_write32(low_seg, low_off, ++v);
        io_delay();
        differs = far_read32(high_seg, high_off) ^ v;
        if (differs)
            break;
    }
    far_write32(low_seg, low_off, saved);
    return differs;
}

int kbc_drain()
{
    int ffs = 0;
    for (u32 pass = 0; pass < 100000; pass++) {
        io_delay();
        u8 status = setup_port_io_ops.in8(KBC_STATUS);
        if (status == 0xff) {
            if (++ffs == 32)
                return -1; // no controller
        }
        if (status & 0x01) {
            io_delay();
            (void)setup_port_io_ops.in8(KBC_DATA);
        } else if (!(status & 0x02)) {
            return 0;
        }
    }
    return -1;
}

int a20_gate_open()
{
    for (int loops = A20_ENABLE_LOOPS; loops; loops--) {
        if (a20_wrap_test(A20_TEST_SHORT))
            return 0;
        a20_bios();
        if (a20_wrap_test(A20_TEST_SHORT))
            return 0;
        bool kbc_ok = kbc_drain() == 0;
        if (a20_wrap_test(A20_TEST_SHORT))
            return 0;
        if (kbc_ok) {
            a20_kbc();
            if (a20_wrap_test(A20_TEST_LONG))
                return 0;
        }
        a20_fast();
        if (a20_wrap_test(A20_TEST_LONG))
            return 0;
    }
    return -1;
}
