// The A20 gate and the last steps before protected mode.
#include "setup_fixture.h"

#include "setup_steps.h"

namespace {

// A machine whose A20 gate opens through the chosen ways. Port 0x80 delays
// are counted, not recorded.
struct Gate {
    // Each flag lets one way of opening work. With all three false the gate stays shut unless a
    // test sets fake_bios().a20 itself.
    bool bios = false, kbc = false, fast = false;
    bool kbc_present = true;
    // Opening through the controller takes two writes, 0xd1 to port 0x64 and then 0xdf to port
    // 0x60, so the command must be remembered between calls.
    u8 kbc_last_command = 0;
    unsigned delays = 0;
};
Gate g_gate;
void (*g_recorded_out8)(u8, u16);

void gate_out8(u8 v, u16 port)
{
    if (port == 0x80) {
        g_gate.delays++;
        return;
    }
    g_recorded_out8(v, port);
    if (port == 0x64)
        g_gate.kbc_last_command = v;
    if (port == 0x60 && g_gate.kbc_last_command == 0xd1 && v == 0xdf && g_gate.kbc)
        fake_bios().a20 = true;
    if (port == 0x92 && (v & 2) && g_gate.fast)
        fake_bios().a20 = true;
}

class SetupA20 : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        g_gate = Gate{};
        // The recording function has to be saved before gate_out8 takes its place; in the other
        // order gate_out8 would call itself without end.
        g_recorded_out8 = setup_port_io_ops.out8;
        setup_port_io_ops.out8 = gate_out8;
        fake_ports().on_read = [](u16 port) -> u8 {
            if (port == 0x64)
                return g_gate.kbc_present ? 0x00 : 0xff;
            if (port == 0x92)
                return 0x01; // the reset bit reads set: it must not be written back
            return 0;
        };
        // The handler leaves the registers and carry alone, so success shows in the memory wrap
        // and not in the BIOS answer.
        fake_bios().handlers[0x15] = [](bios_regs &r) {
            if (r.ax == 0x2401 && g_gate.bios)
                fake_bios().a20 = true;
        };
    }

    std::vector<PortWrite> gate_writes() { return fake_ports().writes; }
    size_t reads_of(u16 port)
    {
        size_t n = 0;
        for (u16 p : fake_ports().reads)
            n += p == port;
        return n;
    }
};

TEST_F(SetupA20, AlreadyOpenNeedsNothing)
{
    fake_bios().a20 = true;
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_TRUE(fake_bios().calls.empty());
    EXPECT_TRUE(gate_writes().empty());
    EXPECT_EQ(g_gate.delays, 1u);
}

TEST_F(SetupA20, BiosRequestOpensIt)
{
    g_gate.bios = true;
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_EQ(fake_bios_calls(0x15).size(), 1u);
    EXPECT_TRUE(gate_writes().empty());
    EXPECT_EQ(reads_of(0x64), 0u);
}

TEST_F(SetupA20, KeyboardControllerOpensIt)
{
    g_gate.kbc = true;
    EXPECT_EQ(a20_gate_open(), 0);
    std::vector<PortWrite> want = {{0x64, 0xd1, 8}, {0x60, 0xdf, 8}, {0x64, 0xff, 8}};
    EXPECT_EQ(gate_writes(), want);
}

TEST_F(SetupA20, WithoutAControllerTheFastGateIsTriedInTheSamePass)
{
    g_gate.kbc_present = false;
    g_gate.fast = true;
    EXPECT_EQ(a20_gate_open(), 0);
    // A status of 0xff never looks drained. After 32 such reads the controller is given up, and no
    // command is written to it.
    EXPECT_EQ(reads_of(0x64), 32u);
    std::vector<PortWrite> want = {{0x92, 0x02, 8}};
    EXPECT_EQ(gate_writes(), want);
    // A single BIOS call shows that the loop did not start a second pass before trying port 0x92.
    EXPECT_EQ(fake_bios_calls(0x15).size(), 1u);
}

TEST_F(SetupA20, OnlyTheFastGateWorks)
{
    g_gate.fast = true;
    EXPECT_EQ(a20_gate_open(), 0);
    std::vector<PortWrite> want = {{0x64, 0xd1, 8}, {0x60, 0xdf, 8}, {0x64, 0xff, 8}, {0x92, 0x02, 8}};
    EXPECT_EQ(gate_writes(), want);
    EXPECT_EQ(fake_bios_calls(0x15).size(), 1u);
}

TEST_F(SetupA20, WrapTestRestoresTheTestedWord)
{
    std::memcpy(&fake_bios().mem[0x200], "\x11\x22\x33\x44", 4);
    EXPECT_EQ(a20_wrap_test(32), 0u);
    EXPECT_EQ(g_gate.delays, 32u);
    EXPECT_EQ(std::memcmp(&fake_bios().mem[0x200], "\x11\x22\x33\x44", 4), 0);

    fake_bios().a20 = true;
    EXPECT_NE(a20_wrap_test(32), 0u);
    EXPECT_EQ(std::memcmp(&fake_bios().mem[0x200], "\x11\x22\x33\x44", 4), 0);
}

TEST_F(SetupA20, DrainReadsPendingBytesAndGivesUpOnAStuckController)
{
    // 0x01 has a byte waiting, so port 0x60 is read; 0x03 does too, giving the second read; 0x02
    // only has the input buffer full, so it is polled again; 0x00 ends the drain.
    fake_ports().scripted[0x64] = {0x01, 0x03, 0x02, 0x00};
    EXPECT_EQ(kbc_drain(), 0);
    EXPECT_EQ(reads_of(0x60), 2u);

    SetUp();
    fake_ports().on_read = [](u16) -> u8 { return 0x02; }; // input never empties
    EXPECT_EQ(kbc_drain(), -1);
    EXPECT_EQ(reads_of(0x64), 100000u);
}

class SetupProtectedMode : public SetupA20 {
protected:
    void SetUp() override
    {
        SetupA20::SetUp();
        fake_bios().a20 = true;
        boot_params.hdr.code32_start = 0x100000;
    }
};

TEST_F(SetupProtectedMode, QuietsTheMachineAndJumpsWithTheZeroPage)
{
    try {
        protected_mode_enter();
        FAIL() << "returned";
    } catch (const ProtectedModeEntered &pm) {
        u32 base = (u32)fake_bios().setup_seg * 16;
        EXPECT_EQ(pm.entry, 0x100000u);
        EXPECT_EQ(pm.zero_page, base + setup_offset(&boot_params));
    }
    EXPECT_TRUE(fake_bios().interrupts_off);
    std::vector<PortWrite> want = {{0x70, 0x80, 8}, {0xf0, 0, 8}, {0xf1, 0, 8}, {0xa1, 0xff, 8}, {0x21, 0xfb, 8}};
    EXPECT_EQ(gate_writes(), want);
    EXPECT_EQ(fake_bios().idt_desc, std::vector<u8>(6, 0));

    const std::vector<u8> &gd = fake_bios().gdt_desc;
    ASSERT_EQ(gd.size(), 6u);
    // The limit is the table size less one: five descriptors of 8 bytes are 40 bytes, so 39 or
    // 0x27.
    EXPECT_EQ(gd[0] | gd[1] << 8, 0x27);
    u32 gdt = gd[2] | gd[3] << 8 | gd[4] << 16 | (u32)gd[5] << 24;
    // Two empty entries, then flat 4 GiB code at selector 0x10, flat data at 0x18, and a task
    // state segment at 0x20 with base 0x1000 and limit 0x67.
    const u8 want_gdt[40] = {0, 0, 0, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0, 0, 0,
                             0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0,
                             0xff, 0xff, 0, 0, 0, 0x93, 0xcf, 0,
                             0x67, 0, 0, 0x10, 0, 0x89, 0, 0};
    u16 seg = fake_bios().setup_seg;
    EXPECT_EQ(std::memcmp(fake_rm_ptr(seg, (u16)(gdt - seg * 16)), want_gdt, 40), 0);
}

TEST_F(SetupProtectedMode, LoaderHookReplacesTheQuieting)
{
    // The hook is a far pointer, segment 0x1234 and offset 0x0056. It takes over disabling
    // interrupts and NMI, so neither may happen here.
    boot_params.hdr.realmode_swtch = 0x12340056;
    EXPECT_THROW(protected_mode_enter(), ProtectedModeEntered);
    EXPECT_EQ(fake_bios().far_calls, std::vector<u32>{0x12340056});
    EXPECT_FALSE(fake_bios().interrupts_off);
    for (const PortWrite &w : gate_writes())
        EXPECT_NE(w.port, 0x70);
}

} // namespace
