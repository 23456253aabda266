// Character output to the BIOS screen and the serial port, and the
// command-line look-ups and serial console choice of the setup.
#include "setup_fixture.h"

#include <cctype>

#include "early_serial.h"

namespace {

using SetupConsole = SetupTest;

TEST_F(SetupConsole, NewlineReachesScreenAndSerialAsCrLf)
{
    setup_uart_base = 0x3f8;
    fake_ports().on_read = [](u16 port) -> u8 { return port == 0x3fd ? 0x20 : 0; };
    setup_puts("a\n");
    EXPECT_EQ(screen(), "a\r\n");
    EXPECT_EQ(fake_port_bytes(0x3f8), (std::vector<u8>{'a', '\r', '\n'}));

    // Teletype output: page 0, attribute 7, one character.
    auto calls = fake_bios_calls(0x10, 0x0e);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bx, 0x0007);
    EXPECT_EQ(calls[0].cx, 1);
}

TEST_F(SetupConsole, ScreenOnlyUntilASerialPortIsChosen)
{
    setup_putc('x');
    EXPECT_EQ(screen(), "x");
    EXPECT_TRUE(fake_ports().writes.empty());
    EXPECT_TRUE(fake_ports().reads.empty());
}

TEST_F(SetupConsole, StuckTransmitterStillGetsEveryCharacterAfterBoundedPolls)
{
    setup_uart_base = 0x2f8;
    fake_ports().on_read = [](u16) -> u8 { return 0; };
    setup_putc('z');
    EXPECT_EQ(fake_ports().reads.size(), 0xffffu);
    EXPECT_EQ(fake_cpu().pauses, 0xffffu);
    EXPECT_EQ(fake_port_bytes(0x2f8), (std::vector<u8>{'z'}));
}

TEST_F(SetupConsole, PrintfWritesAndCounts)
{
    EXPECT_EQ(setup_printf("%s=%d\n", "n", 7), 4);
    EXPECT_EQ(screen(), "n=7\r\n");

    // The text goes out as it is formatted, with no buffer to bound it.
    fake_bios().tty.clear();
    EXPECT_EQ(setup_printf("%c %03X %4dx%-7s %-6s", 'a', 0x341, 640, "400x32", "VESA"), 25);
    EXPECT_EQ(screen(), "a 341  640x400x32  VESA  ");
    fake_bios().tty.clear();
    EXPECT_EQ(setup_printf("%-2000d|", 5), 2001);
    EXPECT_EQ(screen(), "5" + std::string(1999, ' ') + "|");
}

TEST_F(SetupConsole, LookupsReadThroughTheSegmentOfTheAddress)
{
    // An address with low bits: segment 0x2000, offset 5.
    set_cmdline("quiet edd=skip debug", 0x20005);
    char buf[8];
    EXPECT_EQ(setup_option_value("edd", buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "skip");
    EXPECT_EQ(setup_flag_position("quiet"), 1);
    EXPECT_EQ(setup_flag_position("debug"), 16);
    EXPECT_EQ(setup_flag_position("nokaslr"), 0);
    EXPECT_FALSE(setup_flag_given("nokaslr"));
}

TEST_F(SetupConsole, ScanStopsAtTheEndOfTheSegment)
{
    // A line of blanks that fills its segment and ends in "edd=" at offsets
    // 0xfffc-0xffff: the value, which would continue in the next segment,
    // is cut where the window ends.
    const u32 at = 0x20000;
    std::memset(&fake_bios().mem[at], ' ', 0xfffc);
    std::memcpy(&fake_bios().mem[at + 0xfffc], "edd=on", 7);
    char buf[8] = "x";
    EXPECT_EQ(setup::cmdline_option_value_at(at, "edd", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(SetupConsole, UnreachableOrMissingLines)
{
    char buf[8];
    boot_params.hdr.cmd_line_ptr = 0;
    EXPECT_EQ(setup_option_value("edd", buf, sizeof(buf)), -1);
    EXPECT_EQ(setup_flag_position("debug"), -1);
    EXPECT_TRUE(setup_flag_given("quiet"));

    set_cmdline("edd=off", 0x100000); // at 1 MiB: out of reach
    EXPECT_EQ(setup_option_value("edd", buf, sizeof(buf)), -1);
    EXPECT_EQ(setup_flag_position("debug"), -1);
}

struct SerialCase {
    const char *line;
    u16 port;     // 0: none chosen
    int divisor;
};

// A case prints as its command line, every character that cannot stand in
// a test name turned into '_': "edd=off" prints as "edd_off".
void PrintTo(const SerialCase &c, std::ostream *os)
{
    for (const char *p = c.line; *p; p++)
        *os << (std::isalnum((unsigned char)*p) ? *p : '_');
}

class SetupSerial : public SetupTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SetupSerial, ChoosesPortAndSpeedFromTheCommandLine)
{
    const SerialCase &c = GetParam();
    set_cmdline(c.line);
    // The divisor latch reads back 0 for console= without a speed.
    fake_ports().on_read = [](u16) -> u8 { return 0; };
    setup::early_console_init();
    EXPECT_EQ(setup_uart_base, c.port);
    if (c.port) {
        EXPECT_EQ(fake_port_bytes(c.port), (std::vector<u8>{(u8)(c.divisor & 0xff)}));
        EXPECT_EQ(fake_port_bytes((u16)(c.port + 1)), (std::vector<u8>{0, (u8)(c.divisor >> 8)}));
    } else {
        EXPECT_TRUE(fake_ports().writes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, SetupSerial, ::testing::Values(
    SerialCase{"earlyprintk=serial,ttyS0,115200", 0x3f8, 1},
    SerialCase{"earlyprintk=ttyS1", 0x2f8, 12},
    SerialCase{"earlyprintk=serial,0x3e8,57600", 0x3e8, 2},
    SerialCase{"console=uart,io,0x2e8,0", 0x2e8, 12},
    SerialCase{"console=uart8250,io,0x3f8", 0x3f8, 12},
    SerialCase{"earlyprintk=vga console=ttyS0", 0, 0},
    SerialCase{"quiet", 0, 0}));

TEST_F(SetupConsole, NoSerialConsoleFromALineAtOneMiB)
{
    set_cmdline("earlyprintk=serial,ttyS0,115200", 0x100000);
    setup::early_console_init();
    EXPECT_EQ(setup_uart_base, 0u);
    EXPECT_TRUE(fake_ports().writes.empty());
}

TEST_F(SetupConsole, UartInitProgramsTheLongModeSequence)
{
    fake_ports().on_read = [](u16) -> u8 { return 0x03; };
    setup::uart_init(0x3f8, 9600);
    std::vector<PortWrite> want = {
        {0x3fb, 0x03, 8}, {0x3f9, 0x00, 8}, {0x3fa, 0x00, 8}, {0x3fc, 0x03, 8},
        {0x3fb, 0x83, 8}, {0x3f8, 12, 8},   {0x3f9, 0, 8},    {0x3fb, 0x03, 8},
    };
    EXPECT_EQ(fake_ports().writes, want);
    EXPECT_EQ(setup_uart_base, 0x3f8u);
}

} // namespace
