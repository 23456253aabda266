// Serial console selection from the command line, against a fake 8250 UART
// that records every register access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_params.h"
#include "console.h"
#include "early_serial.h"
#include "fake_phys.h"
#include "fake_ports.h"

namespace {

constexpr u64 kLinePhys = 0x20000;

struct SerialCase {
    const char *line;
    int port;    // 0: nothing programmed, no port touched
    int divisor;
};

class EarlySerial : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_phys_reset();
        fake_ports_install();
        saved_bp_ = current_boot_params;
        current_boot_params = &bp_;
        uart_base = 0;
    }
    void TearDown() override
    {
        current_boot_params = saved_bp_;
        uart_base = 0;
        fake_phys_reset();
    }

    void set_line(const std::string &line)
    {
        fake_phys_reset();
        line_.assign(line.begin(), line.end());
        line_.push_back(0);
        fake_phys_map(kLinePhys, line_.data(), line_.size());
        bp_.hdr.cmd_line_ptr = (u32)kLinePhys;
    }

    // The writes uart_init makes for port and divisor when LCR reads lcr.
    static std::vector<PortWrite> init_writes(u16 port, int divisor, u8 lcr)
    {
        return {
            {(u16)(port + 3), 0x03, 8}, {(u16)(port + 1), 0x00, 8}, {(u16)(port + 2), 0x00, 8},
            {(u16)(port + 4), 0x03, 8}, {(u16)(port + 3), (u16)(lcr | 0x80), 8},
            {(u16)(port + 0), (u16)(divisor & 0xff), 8}, {(u16)(port + 1), (u16)((divisor >> 8) & 0xff), 8},
            {(u16)(port + 3), (u16)(lcr & 0x7f), 8},
        };
    }

    // Each case's line programs its port with its divisor, or no port is
    // touched at all.
    template <size_t N> void expect_selections(const SerialCase (&cases)[N])
    {
        for (const SerialCase &c : cases) {
            SCOPED_TRACE(std::string("line \"") + c.line + "\"");
            fake_ports_install();
            fake_ports().on_read = [](u16) { return (u8)0x03; };
            uart_base = 0;
            set_line(c.line);
            early_console_init();
            EXPECT_EQ(uart_base, c.port);
            if (c.port)
                EXPECT_EQ(fake_ports().writes, init_writes((u16)c.port, c.divisor, 0x03));
            else
                EXPECT_TRUE(fake_ports().writes.empty() && fake_ports().reads.empty());
        }
    }

    boot_params bp_{};
    boot_params *saved_bp_ = nullptr;
    std::vector<char> line_;
};

const SerialCase kEarlyprintkCases[] = {
    {"earlyprintk=serial", 0x3f8, 12},
    {"earlyprintk=serial,0x2e8,115200", 0x2e8, 1},
    {"earlyprintk=serial,0x,38400", 0x3f8, 12},   // no port digits: the baud text starts at the 0
    {"earlyprintk=serial,0x2f8,9600n8", 0x2f8, 12},
    {"earlyprintk=serial,0x3e8,230400", 0x3e8, 0}, // above 115200: divisor 0, written as such
    {"earlyprintk=serial,0x3f8,0", 0x3f8, 12},
    {"earlyprintk=serial,0x3f8,1", 0x3f8, 115200}, // divisor beyond 16 bits, cut by the latch
    {"earlyprintk=serial,ttyS1,57600", 0x2f8, 2},
    {"earlyprintk=serial,ttyS0", 0x3f8, 12},
    {"earlyprintk=ttyS1", 0x2f8, 12},
    {"earlyprintk=ttyS2", 0x3f8, 12},
    {"earlyprintk=ttyS", 0x3f8, 12},
    {"earlyprintk=ttyS1,19200", 0x2f8, 6},
    {"earlyprintk=,ttyS1", 0x2f8, 12},            // a leading comma is allowed
    {"earlyprintk=ttyS0,1", 0x3f8, 115200},
    {"earlyprintk=vga", 0, 0},
    {"earlyprintk=0x3f8", 0, 0},
    {"earlyprintk=", 0, 0},
    {"earlyprintk", 0, 0},
    {"", 0, 0},
};

const SerialCase kConsoleCases[] = {
    {"earlyprintk=vga console=uart,io,0x3f8,57600", 0x3f8, 2},
    {"console=uart,io,0x3f8,0", 0x3f8, 12},
    {"console=uart8250,io,0x2f8,115200n8", 0x2f8, 1}, // parity and bits ignored
    {"console=uart,io,760,19200", 0x2f8, 6},           // base 0: decimal port
    {"console=uart,io,0", 0, 0},
    {"console=uart,io,x", 0, 0},
    {"console=ttyS0,115200", 0, 0},
    {"console=uart8250,mmio,0xfe000000", 0, 0},
    {"console=uart,io,0x2f8,57600 console=tty0", 0, 0}, // only the last value counts
    {"earlyprintk=serial console=uart,io,0x2f8,57600", 0x3f8, 12}, // earlyprintk wins
};

TEST_F(EarlySerial, EarlyprintkTable)
{
    expect_selections(kEarlyprintkCases);
}

TEST_F(EarlySerial, ConsoleWithSpeedTable)
{
    expect_selections(kConsoleCases);
}

// Without a speed, the speed is read back from the divisor latch.
TEST_F(EarlySerial, ConsoleWithoutSpeedReadsTheLatch)
{
    struct {
        u8 dll, dlm;
        int divisor; // programmed afterwards
    } cases[] = {
        {1, 0, 1},     // 115200
        {12, 0, 12},   // 9600
        {0, 0, 12},    // latch 0: 9600, no division
        {0x00, 0x01, 115200 / (115200 / 256)},
        {0xff, 0xff, 115200 / (115200 / 0xffff)}, // 1 baud
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("latch " + std::to_string(c.dlm << 8 | c.dll));
        fake_ports_install();
        uart_base = 0;
        set_line("console=uart8250,io,0x3f8");
        // LCR reads 0x1b (7E1) for the latch read-back, then 0x03 in uart_init.
        fake_ports().scripted[0x3fb] = {0x1b, 0x03};
        fake_ports().scripted[0x3f8] = {c.dll};
        fake_ports().scripted[0x3f9] = {c.dlm};
        early_console_init();
        EXPECT_EQ(uart_base, 0x3f8);
        std::vector<PortWrite> want = {{0x3fb, 0x9b, 8}, {0x3fb, 0x1b, 8}};
        for (const PortWrite &w : init_writes(0x3f8, c.divisor, 0x03))
            want.push_back(w);
        EXPECT_EQ(fake_ports().writes, want);
        std::vector<u16> reads = {0x3fb, 0x3f8, 0x3f9, 0x3fb};
        EXPECT_EQ(fake_ports().reads, reads);
    }
}

TEST_F(EarlySerial, UartInitKeepsOtherLineControlBits)
{
    fake_ports().scripted[0x2fb] = {0xc3};
    uart_init(0x2f8, 38400);
    EXPECT_EQ(fake_ports().writes, init_writes(0x2f8, 3, 0xc3));
    EXPECT_EQ(uart_base, 0x2f8);
}

TEST_F(EarlySerial, NoCommandLineConfiguresNothing)
{
    bp_.hdr.cmd_line_ptr = 0;
    early_console_init();
    EXPECT_EQ(uart_base, 0);
    EXPECT_TRUE(fake_ports().writes.empty() && fake_ports().reads.empty());
}

// The value buffers hold 31 and 63 characters; longer values are cut, and
// nothing past the cut is read.
TEST_F(EarlySerial, LongValuesAreCut)
{
    // The 31st character of the value is the 2 of "115200": baud 1152.
    set_line("earlyprintk=serial,0x" + std::string(14, '0') + "2f8,115200");
    early_console_init();
    EXPECT_EQ(uart_base, 0x2f8);
    EXPECT_EQ(fake_port_bytes(0x2f8), std::vector<u8>{115200 / 1152});

    // The 63rd character of the value is the 2 of "115200": baud 1152.
    fake_ports_install();
    uart_base = 0;
    set_line("console=uart,io,0x" + std::string(45, '0') + "3e8,115200");
    early_console_init();
    EXPECT_EQ(uart_base, 0x3e8);
    EXPECT_EQ(fake_port_bytes(0x3e8), std::vector<u8>{115200 / 1152});
}

} // namespace
