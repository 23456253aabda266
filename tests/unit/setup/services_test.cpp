// The BIOS register block, its preset, the setup heap and the port table.
#include "setup_fixture.h"

#include <cstddef>

namespace {

using SetupServices = SetupTest;

// PUSHA stores EAX first and EDI last, so EDI has the lowest address. The gap at offset 12 is the
// slot where PUSHA puts ESP.
TEST_F(SetupServices, RegisterBlockIsInPushAllOrderWithByteHalves)
{
    EXPECT_EQ(offsetof(bios_regs, edi), 0u);
    EXPECT_EQ(offsetof(bios_regs, esi), 4u);
    EXPECT_EQ(offsetof(bios_regs, ebp), 8u);
    EXPECT_EQ(offsetof(bios_regs, ebx), 16u);
    EXPECT_EQ(offsetof(bios_regs, edx), 20u);
    EXPECT_EQ(offsetof(bios_regs, ecx), 24u);
    EXPECT_EQ(offsetof(bios_regs, eax), 28u);
    EXPECT_EQ(offsetof(bios_regs, gs), 32u);
    EXPECT_EQ(offsetof(bios_regs, fs), 34u);
    EXPECT_EQ(offsetof(bios_regs, es), 36u);
    EXPECT_EQ(offsetof(bios_regs, ds), 38u);
    EXPECT_EQ(offsetof(bios_regs, eflags), 40u);

    bios_regs r{};
    r.eax = 0x12345678;
    r.ebx = 0x9abcdef0;
    EXPECT_EQ(r.ax, 0x5678);
    EXPECT_EQ(r.ah, 0x56);
    EXPECT_EQ(r.al, 0x78);
    EXPECT_EQ(r.bh, 0xde);
    EXPECT_EQ(r.bl, 0xf0);
    r.dh = 0x11;
    r.dl = 0x22;
    r.ch = 0x33;
    r.cl = 0x44;
    // The block was zeroed by its initializer, so writing only the two byte halves leaves the
    // upper 16 bits of EDX at 0.
    EXPECT_EQ(r.edx, 0x1122u);
    EXPECT_EQ(r.ecx, 0x3344u);
}

TEST_F(SetupServices, RequestBlocksStartZeroWithCarrySetAndTheCurrentSegments)
{
    fake_bios().fs = 0x1234;
    fake_bios().gs = 0x5678;
    bios_regs r;
    // The pattern makes a field that bios_regs_init fails to write show up as 0xa5 bytes instead
    // of passing as a chance zero.
    std::memset(&r, 0xa5, sizeof(r));
    bios_regs_init(&r);
    EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp, 0u);
    EXPECT_EQ(r.eflags, 1u);
    EXPECT_EQ(r.ds, fake_bios().setup_seg);
    EXPECT_EQ(r.es, fake_bios().setup_seg);
    EXPECT_EQ(r.fs, 0x1234);
    EXPECT_EQ(r.gs, 0x5678);

    // A BIOS that does not know the function leaves the carry: failure.
    bios_regs out;
    bios_call(0x15, &r, &out);
    EXPECT_TRUE(out.eflags & X86_EFLAGS_CF);
}

TEST_F(SetupServices, HeapRoundsToEvenOffsetsAndStartsEmpty)
{
    EXPECT_EQ(setup_heap_free(), 0u);
    // The odd start is rounded up to 0x59c2. Three bytes end at 0x59c5, which rounds to 0x59c6 for
    // the next block, and eight more bytes end at 0x59ce.
    setup_heap_next = 0x59c1;
    setup_heap_end = 0x5bc0;
    EXPECT_EQ(setup_heap_alloc(3), 0x59c2);
    EXPECT_EQ(setup_heap_alloc(8), 0x59c6);
    EXPECT_EQ(setup_heap_next, 0x59ceu);
    EXPECT_EQ(setup_heap_free(), 0x5bc0u - 0x59ce);

    // An end below the start is no room, not almost 4 GiB of it.
    setup_heap_next = 0x59c0;
    setup_heap_end = 0x5200;
    EXPECT_EQ(setup_heap_free(), 0u);
}

TEST_F(SetupServices, PortTableAndDelay)
{
    io_delay();
    ASSERT_EQ(fake_ports().writes.size(), 1u);
    // The delay is a single 8-bit write of 0 to port 0x80.
    EXPECT_EQ(fake_ports().writes[0], (PortWrite{0x80, 0, 8}));
    EXPECT_EQ(setup_port_io_ops.in8, port_io_ops.in8);
}

TEST_F(SetupServices, HaltNeverReturns)
{
    // The fake processor reports a halt by throwing, which gives control back to the test.
    EXPECT_THROW(setup_halt(), CpuHalted);
}

} // namespace
