// Serial and text-screen output, the hardware cursor, and the reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_params.h"
#include "port_io.h"
#include "unpack_test_support.h"

namespace {

constexpr u64 TEXT_FRAME = 0xb8000;
// The index port of the register pair; the data port is the next one up.
constexpr u16 CRTC = 0x3d4;

// Fixture that gives each test a zeroed boot_params and no text screen until it calls screen(), so
// serial tests need no frame.
class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_unpacker_state();
        std::memset(&bp_, 0, sizeof(bp_));
        current_boot_params = &bp_;
    }
    // bp_ dies with the fixture, so the global pointer to it must not outlive the test.
    void TearDown() override { current_boot_params = nullptr; }

    // An 80 x 25 screen whose cells hold 'a'.. glyphs with attribute 0x07.
    void screen(int cols = 80, int lines = 25)
    {
        frame_.assign(size_t(2) * cols * lines, 0);
        for (size_t i = 0; i < frame_.size(); i += 2) {
            // Every cell of a row holds the same letter, 'a' for row 0 and 'c' for row 2, so one
            // glyph tells which row a scroll moved there.
            frame_[i] = u8('a' + (i / 2 / cols) % 26);
            frame_[i + 1] = 0x07;
        }
        // The console's writes are read back through frame_, so it must not be resized once it is
        // mapped.
        fake_phys_map(TEXT_FRAME, frame_.data(), frame_.size());
        text_memory = TEXT_FRAME;
        crtc_port = CRTC;
        screen_cols = cols;
        screen_lines = lines;
    }
    u8 glyph(int x, int y) { return frame_[2 * (x + screen_cols * y)]; }
    std::vector<PortWrite> crtc_writes()
    {
        std::vector<PortWrite> w;
        // Serial bytes go through the same log, so they are filtered out while the order of the
        // rest is kept.
        for (const PortWrite &p : fake_ports().writes)
            if (p.port == CRTC || p.port == CRTC + 1)
                w.push_back(p);
        return w;
    }
    std::vector<PortWrite> cursor_at(int pos)
    {
        // Register 14 takes the high byte of the cell index and register 15 the low byte: 24 * 80
        // = 1920 = 0x780 gives 7, then 0x80.
        return {{CRTC, 14, 8}, {CRTC + 1, u16(pos >> 8), 8}, {CRTC, 15, 8}, {CRTC + 1, u16(pos & 0xff), 8}};
    }

    boot_params bp_;
    std::vector<u8> frame_;
};

TEST_F(Console, SerialPutsCarriageReturnBeforeLineFeed)
{
    console_write("a\nb");
    EXPECT_EQ((std::vector<u8>{'a', '\r', '\n', 'b'}), fake_port_bytes(TEST_UART));
}

TEST_F(Console, SerialWaitsForTheTransmitterThenSends)
{
    fake_ports().on_read = nullptr;
    // Bit 0x20 of the line status means the transmitter can take a byte. The first two values lack
    // it and cost a pause each; the third, 0x60, has it.
    fake_ports().scripted[TEST_UART + 5] = {0x00, 0x01, 0x60};
    uart_put_char('x');
    EXPECT_EQ(3u, fake_ports().reads.size());
    EXPECT_EQ(2u, fake_cpu().pauses);
    EXPECT_EQ((std::vector<u8>{'x'}), fake_port_bytes(TEST_UART));
}

TEST_F(Console, StuckTransmitterCostsBoundedReadsAndStillSends)
{
    // The status never shows ready, so the wait ends by its read limit and the byte goes out
    // regardless.
    fake_ports().on_read = [](u16) -> u8 { return 0; };
    uart_put_char('y');
    EXPECT_EQ(65535u, fake_ports().reads.size());
    EXPECT_EQ((std::vector<u8>{'y'}), fake_port_bytes(TEST_UART));
}

TEST_F(Console, NoSerialWithoutABase)
{
    uart_base = 0;
    console_write("abc");
    EXPECT_TRUE(fake_ports().writes.empty());
    EXPECT_TRUE(fake_ports().reads.empty());
}

TEST_F(Console, ScreenWriteKeepsAttributesAndMovesTheCursor)
{
    screen();
    bp_.screen_info.orig_x = 3;
    bp_.screen_info.orig_y = 2;
    // An attribute unlike its neighbours' shows that a write replaces the glyph byte alone.
    frame_[2 * (3 + 80 * 2) + 1] = 0x1e;
    console_write("Hi\r");
    EXPECT_EQ('H', glyph(3, 2));
    EXPECT_EQ(0x1e, frame_[2 * (3 + 80 * 2) + 1]);
    EXPECT_EQ('i', glyph(4, 2));
    EXPECT_EQ('\r', glyph(5, 2)); // stored as a glyph
    EXPECT_EQ(6, bp_.screen_info.orig_x);
    EXPECT_EQ(2, bp_.screen_info.orig_y);
    EXPECT_EQ(cursor_at(2 * 80 + 6), crtc_writes());
}

TEST_F(Console, NewLineAndWrapAtTheRightEdge)
{
    screen();
    bp_.screen_info.orig_x = 78;
    bp_.screen_info.orig_y = 0;
    // 'y' fills column 79 and wraps, 'z' lands at (0, 1), and the line feed moves to (0, 2) for
    // 'q'.
    console_write("xyz\nq");
    EXPECT_EQ('x', glyph(78, 0));
    EXPECT_EQ('y', glyph(79, 0));
    EXPECT_EQ('z', glyph(0, 1));
    EXPECT_EQ('q', glyph(0, 2));
    EXPECT_EQ(1, bp_.screen_info.orig_x);
    EXPECT_EQ(2, bp_.screen_info.orig_y);
}

TEST_F(Console, LastCellScrollsOnceAndLeavesTheCursorOnTheLastLine)
{
    screen();
    bp_.screen_info.orig_x = 79;
    bp_.screen_info.orig_y = 24;
    // The comparison below spans 23 rows of 160 bytes less the final two, which belong to the cell
    // that received 'Z'.
    std::vector<u8> before = frame_;
    console_write("Z");
    // Lines moved up by one: old line 1 is now line 0, the written cell
    // is at (79, 23), and the last line holds blanks over its attributes.
    EXPECT_EQ(0, std::memcmp(frame_.data(), before.data() + 160, 160 * 23 - 2));
    EXPECT_EQ('Z', glyph(79, 23));
    for (int x = 0; x < 80; x++) {
        EXPECT_EQ(' ', glyph(x, 24));
        EXPECT_EQ(0x07, frame_[2 * (x + 80 * 24) + 1]);
    }
    EXPECT_EQ(0, bp_.screen_info.orig_x);
    EXPECT_EQ(24, bp_.screen_info.orig_y);
    EXPECT_EQ(cursor_at(24 * 80), crtc_writes());
}

TEST_F(Console, NewLineOnTheLastLineScrolls)
{
    screen(40, 3);
    bp_.screen_info.orig_y = 2;
    // Two scrolls on three rows: a, b, c becomes b, c, blank and then c, blank, blank.
    console_write("\n\n");
    EXPECT_EQ('c', glyph(0, 0));
    EXPECT_EQ(' ', glyph(0, 1));
    EXPECT_EQ(' ', glyph(0, 2));
    EXPECT_EQ(2, bp_.screen_info.orig_y);
}

TEST_F(Console, NoScreenLeavesTheCursorFields)
{
    screen();
    // Zero lines turns screen output off. The frame stays mapped, so a stray write would still
    // show.
    screen_lines = 0;
    bp_.screen_info.orig_x = 5;
    bp_.screen_info.orig_y = 6;
    std::vector<u8> before = frame_;
    console_write("abc\n");
    EXPECT_EQ(before, frame_);
    EXPECT_EQ(5, bp_.screen_info.orig_x);
    EXPECT_EQ(6, bp_.screen_info.orig_y);
    EXPECT_TRUE(crtc_writes().empty());
}

TEST_F(Console, EmptyStringStillSetsTheCursor)
{
    screen();
    bp_.screen_info.orig_x = 10;
    bp_.screen_info.orig_y = 1;
    console_write("");
    // Row 1, column 10 is cell 80 + 10 = 90.
    EXPECT_EQ(cursor_at(90), crtc_writes());
}

TEST_F(Console, CursorOutsideTheScreenIsClampedToIt)
{
    screen();
    // Column 200 becomes 79 and row 99 becomes 24, so 'W' fills the last cell and triggers a
    // scroll.
    bp_.screen_info.orig_x = 200;
    bp_.screen_info.orig_y = 99;
    console_write("W");
    EXPECT_EQ('W', glyph(79, 23)); // last cell, then one scroll
    EXPECT_EQ(0, bp_.screen_info.orig_x);
    EXPECT_EQ(24, bp_.screen_info.orig_y);
}

TEST_F(Console, HexIsSixteenLowerCaseDigits)
{
    console_write_hex(0x1f);
    EXPECT_EQ("000000000000001f", serial_text());
    // Drops the first number's output, so the next check sees the second number alone.
    reset_unpacker_state();
    console_write_hex(0xfedcba9876543210ull);
    EXPECT_EQ("fedcba9876543210", serial_text());
}

TEST_F(Console, HexWritesEachDigitSeparately)
{
    screen();
    // Sixteen digits at four port writes per cursor update; the leading zeros put 'a' and 'b' in
    // columns 14 and 15.
    console_write_hex(0xab);
    // One cursor update per digit.
    EXPECT_EQ(16u * 4, crtc_writes().size());
    EXPECT_EQ('a', glyph(14, 0));
    EXPECT_EQ('b', glyph(15, 0));
}

TEST_F(Console, WarningAndFatalReports)
{
    report_warning("careful");
    // serial_text() leaves out the carriage returns, which the raw byte check below does include.
    EXPECT_EQ("\n\ncareful\n\n", serial_text());
    reset_unpacker_state();
    // The halt surfaces as an exception here, which lets the test go on and inspect the output.
    EXPECT_THROW(report_fatal("broken"), CpuHalted);
    EXPECT_EQ((std::vector<u8>{'\r', '\n', '\r', '\n', 'b', 'r', 'o', 'k', 'e', 'n', '\r', '\n', '\r', '\n', ' ', '-', '-',
                               ' ', 'S', 'y', 's', 't', 'e', 'm', ' ', 'h', 'a', 'l', 't', 'e', 'd'}),
              fake_port_bytes(TEST_UART));
    reset_unpacker_state();
    EXPECT_THROW(report_overflow(), CpuHalted);
    EXPECT_EQ(fatal_text("detected buffer overflow"), serial_text());
}

TEST_F(Console, SilentConsoleStillHalts)
{
    uart_base = 0;
    EXPECT_THROW(report_fatal("x"), CpuHalted);
    EXPECT_TRUE(fake_ports().writes.empty());
}

TEST(PortIo, InstallNativePutsThePortInstructionsInTheTable)
{
    fake_ports_install();
    // Emptied first, so the pointers checked below can only come from the install call.
    port_io_ops = {};
    port_io_install_native();
    EXPECT_EQ(&port_in8, port_io_ops.in8);
    EXPECT_EQ(&port_out8, port_io_ops.out8);
    EXPECT_EQ(&port_out16, port_io_ops.out16);
    // The value comes before the port in the call, while PortWrite lists port, value and width in
    // bits.
    port_io_ops.out16(0x1234, 0x80);
    EXPECT_EQ((PortWrite{0x80, 0x1234, 16}), fake_ports().writes.at(0));
}

} // namespace
