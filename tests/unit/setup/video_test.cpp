// Video cards, mode setting, the selection step and its menu, against a
// simulated video BIOS.
#include "setup_fixture.h"

#include <array>
#include <stdexcept>
#include <set>

#include "setup_steps.h"

namespace {

// One mode of the simulated VESA BIOS. The tests fill it by position, so the field order matters:
// {0x101, 0x9b, 640, 480, 1, 8, 4} is mode 0x101 with attributes 0x9b, 640x480, one plane, 8 bits
// per pixel and memory model 4.
struct VesaMode {
    u16 number, attr, x, y;
    u8 planes, bpp, model;
};

// The video BIOS: a VGA (or EGA/CGA) with text modes 3 and 7, optional
// VESA modes and extra BIOS modes.
struct VideoBios {
    int adapter = ADAPTER_VGA;
    u8 mode = 3;
    u8 row = 5, col = 7;
    u16 vbe_version = 0x0200;
    bool vbe = true;
    bool dac_switchable = false;
    bool vesa_list_unterminated = false; // a whole segment of skipped numbers, no end mark
    std::vector<VesaMode> vesa;
    std::set<u8> bios_modes; // modes 0x14-0x7f that the BIOS sets
    // Refused AH=00h requests are logged as well, so a test can count how often a number was
    // tried. AH=00h logs AL, AX=4F02h logs the whole BX with its flag bits: 0x50 is a BIOS mode,
    // 0x4105 is VESA mode 0x105 with the linear framebuffer bit.
    std::vector<u16> sets;   // AH=00h and AX=4F02h requests, in order

    // Keeps the BIOS data area in step with the screen mode. The row count is stored less one:
    // 80x25 with 16-line characters stores 80, 24 and 16. Linear 0x484 is the same byte as
    // 0x40:0x84.
    void bda(int cols, int rows, int height)
    {
        far_write16(0x40, 0x4a, (u16)cols);
        fake_bios().mem[0x484] = (u8)(rows - 1);
        far_write16(0x40, 0x85, (u16)height);
    }

    // Dispatches on AH first, where each case returns, and then on the whole AX for the font,
    // adapter and VBE calls. A request that matches neither switch leaves the registers as they
    // came, as a BIOS without that function would.
    void int10(bios_regs &r)
    {
        switch (r.ax >> 8) {
        case 0x00:
            sets.push_back(r.al);
            // A number the card does not have leaves the mode as it was, so a later AH=0Fh query
            // still reports the old one. That difference shows which modes really exist.
            if (r.al == 3 || r.al == 7 || bios_modes.count(r.al)) {
                mode = r.al;
                bda(80, 25, 16);
            }
            return;
        case 0x02:
            row = r.dh, col = r.dl;
            return;
        case 0x03:
            r.dh = row, r.dl = col;
            r.cx = 0x0607;
            return;
        case 0x0e:
            fake_bios().tty.push_back((char)r.al);
            return;
        case 0x0f:
            r.al = mode;
            r.ah = 80;
            r.bh = 0;
            return;
        }
        switch (r.ax) {
        case 0x1112:
            // The 400 scan lines of the text mode hold 50 rows of the 8-line font, or 28 full rows
            // of the 14-line font below.
            bda(80, 50, 8);
            return;
        case 0x1111:
            bda(80, 28, 14);
            return;
        case 0x1200:
            // On a CGA, BL comes back as the 0x10 it went in with, which tells the caller that the
            // function is not there.
            if (r.bl == 0x10 && adapter != ADAPTER_CGA)
                r.bx = 0x0003;
            return;
        case 0x1a00:
            // AL enters as 0 and becomes 0x1a on a VGA, so the other adapters are told apart by an
            // unchanged AL.
            if (adapter == ADAPTER_VGA)
                r.al = 0x1a;
            return;
        case 0x4f00:
            if (vbe)
                vbe_info(r);
            return;
        case 0x4f01:
            // Searches the list as it stands at the time of the call, so a mode added after the
            // probe is found. For an unknown number AX stays 0x4f01 instead of the success value
            // 0x004f, and the caller's block is not touched.
            for (const VesaMode &m : vesa)
                if (m.number == r.cx)
                    mode_info(r, m);
            return;
        case 0x4f02:
            // Succeeds for any number, listed or not; the tests judge the request by what was
            // logged.
            sets.push_back(r.bx);
            r.ax = 0x004f;
            return;
        case 0x4f08:
            // BH returns the palette width in bits per colour. Without a switchable DAC, AX keeps
            // 0x4f08 and the setup has to stay with 6 bits.
            if (dac_switchable)
                r.ax = 0x004f, r.bh = 8;
            return;
        case 0x4f0a:
            r.ax = 0x004f;
            r.es = 0xc000;
            r.di = 0x1234;
            return;
        }
    }

    // A VBE 2.0 or later BIOS fills the whole 512-byte block, its OEM area
    // (0x100-0x1ff) too; an older one the first 256 bytes.
    void vbe_info(bios_regs &r)
    {
        u8 *b = fake_rm_ptr(r.es, r.di);
        size_t size = vbe_version >= 0x0200 ? 512 : 256;
        // Checked before the memset, so a block that is too small ends the test with a clear
        // message instead of overwriting the variables behind it.
        if (b == vesa_info_block && sizeof(vesa_info_block) < size)
            throw std::runtime_error("fake BIOS: the controller block has no room for the BIOS's reply");
        std::memset(b, 0, size);
        // Runs for the 512-byte reply alone, since a 256-byte size ends the loop before its first
        // pass. The letters make the far end checkable: 0x1ff is 511, 511 % 26 is 17, so the last
        // byte is 'R'.
        for (size_t i = 0x100; i < size; i++)
            b[i] = (u8)('A' + i % 26);
        std::memcpy(b, "VESA", 4);
        b[4] = (u8)vbe_version, b[5] = (u8)(vbe_version >> 8);
        b[0x0a] = dac_switchable ? 1 : 0;
        // The size counts blocks of 64 KiB: 0x40 is 64 of them. The same number is expected later
        // in lfb_size.
        b[0x12] = 0x40; // 4 MiB
        // The mode list at 0x3000:0x0100.
        b[0x0e] = 0x00, b[0x0f] = 0x01, b[0x10] = 0x00, b[0x11] = 0x30;
        u16 off = 0x100;
        for (const VesaMode &m : vesa) {
            far_write16(0x3000, off, m.number);
            off += 2;
        }
        far_write16(0x3000, off, 0xffff);
        // Overwrites the whole segment, the end mark just written included. The counter is 32 bits
        // wide because a 16-bit one would wrap to 0 before reaching 0x10000 and the loop would not
        // end.
        if (vesa_list_unterminated)
            for (u32 o = 0; o < 0x10000; o += 2)
                far_write16(0x3000, (u16)o, 0x0200);
        r.ax = 0x004f;
    }

    void mode_info(bios_regs &r, const VesaMode &m)
    {
        u8 *b = fake_rm_ptr(r.es, r.di);
        b[0] = (u8)m.attr, b[1] = (u8)(m.attr >> 8);
        // Bytes per scan line, low byte first: 640 * 8 / 8 is 640 or 0x280, stored as 0x80 and
        // 0x02. Text modes have bpp 0 and get 0.
        b[0x10] = (u8)(m.x * m.bpp / 8), b[0x11] = (u8)((m.x * m.bpp / 8) >> 8);
        b[0x12] = (u8)m.x, b[0x13] = (u8)(m.x >> 8);
        b[0x14] = (u8)m.y, b[0x15] = (u8)(m.y >> 8);
        b[0x18] = m.planes;
        b[0x19] = m.bpp;
        b[0x1b] = m.model;
        b[0x1d] = 3;
        // Eight different values, 0x10 to 0x17, for the size and position of red, green, blue and
        // reserved. A swapped pair would show: red_size must be 0x10 and rsvd_pos 0x17.
        for (int i = 0; i < 8; i++)
            b[0x1f + i] = (u8)(0x10 + i);
        b[0x28] = 0x00, b[0x29] = 0x00, b[0x2a] = 0x00, b[0x2b] = 0xfd; // 0xfd000000
        r.ax = 0x004f;
    }
};

// Lets handlers without captures reach the running test's video BIOS. SetUp points it at the
// fixture's own object, so it is valid from then until that fixture is destroyed.
VideoBios *g_video;

class SetupVideo : public SetupTest {
protected:
    // Some tests call this again halfway to begin a second scenario. It puts video and
    // setup_heap_end back to their defaults, so a test has to make its own settings after the call
    // and before it probes.
    void SetUp() override
    {
        SetupTest::SetUp();
        video = VideoBios{};
        later.clear();
        g_video = &video;
        video.bda(80, 25, 16);
        fake_bios().handlers[0x10] = [](bios_regs &r) { g_video->int10(r); };
        // Bit 0 of the VGA's miscellaneous output register, read at 0x3cc, places the CRT
        // controller at 0x3d4. The port writes expected below rely on that address; other ports
        // read as 0.
        fake_ports().on_read = [](u16 port) -> u8 { return port == 0x3cc ? 0x01 : 0; };
        boot_params.hdr.loadflags = CAN_USE_HEAP;
        setup_heap_end = 0x9000;
        video_cards_init();
    }

    // Probes without the scan of BIOS mode numbers, which takes the argument 1. The mode lists are
    // built on the setup heap, so its start is set first; tests that limit the heap set
    // setup_heap_end relative to the same setup_end.
    void probe_safe()
    {
        setup_heap_next = fake_bios().setup_end;
        video_probe_cards(0);
    }

    // Keys typed once the menu waits for them (keys typed ahead are
    // flushed): they arrive with the first reading of the clock.
    void type(const std::string &s)
    {
        // Adds to what is still waiting, so several calls in a row form one stream of keys. Each
        // call also replaces the seconds handler, with a clock that moves on by one second every
        // 1000 readings.
        later += s;
        fake_bios().seconds = [this, n = 0]() mutable {
            for (char c : later)
                fake_bios().keys.push_back((u8)c);
            later.clear();
            return (u8)(n++ / 1000);
        };
    }
    std::string later;

    // Taken from the call log and not from video.sets, so clearing fake_bios().calls restarts it.
    // VESA mode sets have another AH and do not appear.
    std::vector<u16> vga_sets()
    {
        std::vector<u16> v;
        for (const bios_regs &r : fake_bios_calls(0x10, 0x00))
            v.push_back(r.al);
        return v;
    }

    VideoBios video;
};

struct ModeCase {
    const char *what;
    int adapter;
    u16 request;
    int result;
    u16 font_call; // the font request seen, 0 for none
    int force_rows;
};

// Each case prints as its name, which is the tests' name: short, and the
// same in every build.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.what; }

class SetupVideoMode : public SetupVideo, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SetupVideoMode, RequestResolvesToAnEntry)
{
    const ModeCase &c = GetParam();
    video.adapter = c.adapter;
    video.vbe = false;
    probe_safe();
    // Drops the calls made by probing, so that the checks below see just those of the mode set.
    fake_bios().calls.clear();
    EXPECT_EQ(video_mode_set(c.request), c.result);
    std::vector<u16> fonts;
    for (const bios_regs &r : fake_bios_calls(0x10, 0x11))
        fonts.push_back(r.ax);
    EXPECT_EQ(fonts, c.font_call ? std::vector<u16>{c.font_call} : std::vector<u16>{});
    EXPECT_EQ(video_force_rows, c.force_rows);
    // Setting a mode resets the card to mode 3 exactly once. The request for the current mode and
    // the refused ones must not call the BIOS at all.
    if (c.result == 0 && c.request != 0x0f04) {
        EXPECT_EQ(vga_sets(), std::vector<u16>{3});
    } else {
        EXPECT_TRUE(fake_bios().calls.empty());
    }
}

// A request may be a special number, a mode id, rows and columns, or a position in the list.
// 0x3250 is 0x32 rows by 0x50 columns, which is 50 by 80. Position 1 exists on a VGA but not on a
// CGA, whose request is therefore refused.
INSTANTIATE_TEST_SUITE_P(Requests, SetupVideoMode, ::testing::Values(
    ModeCase{"current", ADAPTER_VGA, 0x0f04, 0, 0, 0},
    ModeCase{"normal", ADAPTER_VGA, 0xffff, 0, 0, 25},
    ModeCase{"extended", ADAPTER_VGA, 0xfffe, 0, 0x1112, 50},
    ModeCase{"rows_cols", ADAPTER_VGA, 0x3250, 0, 0x1112, 50},
    ModeCase{"position0", ADAPTER_VGA, 0, 0, 0, 25},
    ModeCase{"position1", ADAPTER_VGA, 1, 0, 0x1112, 50},
    ModeCase{"position3_80x28", ADAPTER_VGA, 3, 0, 0x1111, 28},
    ModeCase{"ega_80x43_unknown", ADAPTER_EGA, 0x0f02, -1, 0, 0},
    ModeCase{"ega_extended", ADAPTER_EGA, 0x0f01, 0, 0x1112, 43},
    ModeCase{"cga_position1", ADAPTER_CGA, 1, -1, 0, 0}));

// The BIOS requests and CRT controller writes that make each VGA mode, after
// the mode query and the reset to mode 3 (or 7 on a monochrome screen).
struct VgaProgramCase {
    const char *what;
    u16 id;
    u8 start_mode;
    std::vector<std::array<u16, 3>> int10; // AX, BX, CX of every int 10h
    std::vector<PortWrite> ports;
};

void PrintTo(const VgaProgramCase &c, std::ostream *os) { *os << c.what; }

class SetupVgaProgram : public SetupVideo, public ::testing::WithParamInterface<VgaProgramCase> {};

// Calls vga_set_mode directly and compares the full sequence of BIOS calls and port writes, so an
// added, missing or reordered step fails.
TEST_P(SetupVgaProgram, ModeIsMadeByTheBiosAndTheCrtController)
{
    const VgaProgramCase &c = GetParam();
    video.vbe = false;
    video.mode = c.start_mode;
    probe_safe();
    fake_bios().calls.clear();
    fake_ports().writes.clear();
    video_mode_entry e = {c.id, 80, 25, 0};
    EXPECT_EQ(vga_set_mode(&e), 0);
    std::vector<std::array<u16, 3>> seen;
    for (const bios_regs &r : fake_bios_calls(0x10))
        seen.push_back({r.ax, r.bx, r.cx});
    EXPECT_EQ(seen, c.int10);
    EXPECT_EQ(fake_ports().writes, c.ports);
    EXPECT_EQ(video_do_restore, 1);
}

const std::vector<std::array<u16, 3>> FONT_8X8 = {
    {0x1112, 0x00, 0}, {0x1200, 0x20, 0}, {0x1201, 0x34, 0}, {0x0100, 0, 0x0607}};
const std::vector<std::array<u16, 3>> FONT_8X14 = {{0x1111, 0x00, 0}, {0x1201, 0x34, 0}, {0x0100, 0, 0x0b0c}};
// A 16-bit write to 0x3d4 carries the register index in its low byte and the value in its high
// byte: 0x0c11 puts 0x0c into register 0x11. That write comes first because bit 7 of register 0x11
// locks registers 0 to 7, and 6 and 7 follow.
const std::vector<PortWrite> LINES_480 = {
    {0x3d4, 0x0c11, 16}, {0x3d4, 0x0b06, 16}, {0x3d4, 0x3e07, 16}, {0x3d4, 0xea10, 16},
    {0x3d4, 0xdf12, 16}, {0x3d4, 0xe715, 16}, {0x3d4, 0x0416, 16}, {0x3c2, 0xe3, 8}};

// Takes the first list by value, so the shared constants stay as they are when cases are built
// from them.
template <typename T> std::vector<T> operator+(std::vector<T> a, const std::vector<T> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::array<u16, 3>> QUERY_RESET3 = {{0x0f00, 0, 0}, {0x0003, 0, 0}};

INSTANTIATE_TEST_SUITE_P(Modes, SetupVgaProgram, ::testing::Values(
    VgaProgramCase{"f00", 0x0f00, 3, QUERY_RESET3, {}},
    VgaProgramCase{"f00_mono", 0x0f00, 7, {{0x0f00, 0, 0}, {0x0007, 0, 0}}, {}},
    VgaProgramCase{"f01", 0x0f01, 3, QUERY_RESET3 + FONT_8X8, {}},
    VgaProgramCase{"f02", 0x0f02, 3, QUERY_RESET3 + std::vector<std::array<u16, 3>>{{0x1201, 0x30, 0}, {0x0003, 0, 0}} + FONT_8X8, {}},
    VgaProgramCase{"f03", 0x0f03, 3, QUERY_RESET3 + FONT_8X14, {}},
    VgaProgramCase{"f05", 0x0f05, 3, QUERY_RESET3, LINES_480 + std::vector<PortWrite>{{0x3d4, 0x3e07, 16}, {0x3d4, 0xdf12, 16}}},
    VgaProgramCase{"f06", 0x0f06, 3, QUERY_RESET3 + FONT_8X14, LINES_480 + std::vector<PortWrite>{{0x3d4, 0x3e07, 16}, {0x3d4, 0xdb12, 16}}},
    VgaProgramCase{"f07", 0x0f07, 3, QUERY_RESET3 + FONT_8X8, LINES_480 + std::vector<PortWrite>{{0x3d4, 0x3e07, 16}, {0x3d4, 0xdf12, 16}}}));

TEST_F(SetupVideo, UnlistedNumbersGoToTheCardOfTheirRange)
{
    video.vesa = {{0x101, 0x9b, 640, 480, 1, 8, 4}};
    probe_safe();
    ASSERT_EQ(video_cards[1].nmodes, 1);
    video.vesa.push_back({0x105, 0x9b, 1024, 768, 1, 8, 4}); // known to the BIOS only now
    fake_bios().calls.clear();
    // VESA ids are the BIOS number plus 0x200, so 0x305 stands for 0x105. The probe ran before
    // that mode existed, so it is reached by its range and not through the list.
    EXPECT_EQ(video_mode_set(0x305), 0);
    EXPECT_EQ(video.sets, (std::vector<u16>{0x4105}));

    // Ids from 0x100 stand for plain BIOS modes: 0x150 is mode 0x50.
    video.bios_modes = {0x50};
    video.sets.clear();
    EXPECT_EQ(video_mode_set(0x150), 0);
    EXPECT_EQ(video.sets, (std::vector<u16>{0x50}));

    // 0x180 would be BIOS mode 0x80, one above the highest number 0x7f, and 0x400 would be VESA
    // mode 0x200, which this BIOS does not know.
    EXPECT_EQ(video_mode_set(0x180), -1);
    EXPECT_EQ(video_mode_set(0x400), -1);
}

TEST_F(SetupVideo, RecalculatedVerticalEndAfterTheMode)
{
    probe_safe();
    fake_ports().writes.clear();
    // Bit 15 asks for the recalculation, and the rest, 0x0f01, names the mode. Port reads return 0
    // here, so the overflow register is written back as 0x02, the new bit alone.
    EXPECT_EQ(video_mode_set(0x8f01), 0);
    // 50 rows of 8 lines: end 399 = 0x18f; bit 8 into overflow bit 1.
    std::vector<PortWrite> want = {{0x3d4, 0x11, 8}, {0x3d4, 0x0011, 16}, {0x3d4, 0x8f12, 16},
                                   {0x3d4, 0x07, 8}, {0x3d4, 0x0207, 16}};
    EXPECT_EQ(fake_ports().writes, want);
}

TEST_F(SetupVideo, EntriesWithRowsButNoColumnsCountAsPositions)
{
    probe_safe();
    // A VESA list of two: one with rows only, then a full one.
    video_mode_entry extra[2] = {{0x2f0, 0, 7, 0}, {0x2f1, 100, 40, 0}};
    // The BIOS has to know both modes when they are set, so they are added next to the hand-made
    // list. Attributes 0x05 lack the linear framebuffer bit 0x80, and the numbers are therefore
    // set without 0x4000.
    video.vesa = {{0xf0, 0x05, 0, 7, 1, 0, 0}, {0xf1, 0x05, 100, 40, 1, 0, 0}};
    video_cards[1].modes = extra;
    video_cards[1].nmodes = 2;
    video.sets.clear();
    EXPECT_EQ(video_mode_set(7), 0); // VGA 0-6, then the rows-only entry
    EXPECT_EQ(video.sets, (std::vector<u16>{0xf0}));
    EXPECT_EQ(video_force_rows, 7);
    video.sets.clear();
    EXPECT_EQ(video_mode_set(8), 0);
    EXPECT_EQ(video.sets, (std::vector<u16>{0xf1}));
}

TEST_F(SetupVideo, VesaProbeListsTextAndLinearGraphicsModes)
{
    // Attribute bit 0x10 marks graphics and bit 0x80 a linear framebuffer. 0x0f is thus text, 0x9b
    // has both bits, and 0x1b is graphics without the framebuffer. Three of the six entries must
    // be left out, and the others keep the BIOS's order.
    video.vesa = {
        {0x108, 0x0f, 80, 60, 1, 0, 0},       // text
        {0x101, 0x9b, 640, 480, 1, 8, 4},     // packed pixel, linear
        {0x112, 0x9b, 640, 480, 1, 32, 6},    // direct colour
        {0x102, 0x9b, 800, 600, 4, 4, 3},     // planar: not listed
        {0x113, 0x1b, 800, 600, 1, 15, 6},    // no linear framebuffer
        {0x4101, 0x9b, 640, 480, 1, 8, 4},    // flag bits in the number
    };
    probe_safe();
    // The list below was built through far reads of the mode list.
    ASSERT_EQ(video_cards[1].nmodes, 3);
    const video_mode_entry *m = video_cards[1].modes;
    EXPECT_EQ(m[0].id, 0x308);
    EXPECT_EQ(m[0].depth, 0);
    EXPECT_EQ(m[1].id, 0x301);
    EXPECT_EQ(m[1].depth, 8);
    EXPECT_EQ(m[2].id, 0x312);
    EXPECT_EQ(m[2].cols, 640);
    EXPECT_EQ(m[2].depth, 32);
}

TEST_F(SetupVideo, VbeThreeBiosFillsTheWholeControllerBlock)
{
    video.vbe_version = 0x0300;
    video.vesa = {{0x101, 0x9b, 640, 480, 1, 8, 4}};
    probe_safe();
    EXPECT_EQ(video_cards[1].nmodes, 1);
    EXPECT_EQ(vesa_info_block[0x1ff], 'A' + 0x1ff % 26); // the end of the OEM area arrived
    EXPECT_EQ(video_mode_set(0x301), 0);
    EXPECT_EQ(boot_params.screen_info.lfb_size, 0x40);
}

TEST_F(SetupVideo, OldVesaOrAFullHeapGivesFewerModes)
{
    video.vesa = {{0x101, 0x9b, 640, 480, 1, 8, 4}, {0x103, 0x9b, 800, 600, 1, 8, 4}};
    // VBE 1.1 is too old, so its modes are not listed even though the BIOS reports them.
    video.vbe_version = 0x0101;
    probe_safe();
    EXPECT_EQ(video_cards[1].nmodes, 0);

    SetUp();
    video.vesa = {{0x101, 0x9b, 640, 480, 1, 8, 4}, {0x103, 0x9b, 800, 600, 1, 8, 4}};
    // Fifteen bytes hold one mode entry but not a second, so the list ends early with what fits.
    setup_heap_end = fake_bios().setup_end + 15; // room for one entry
    probe_safe();
    EXPECT_EQ(video_cards[1].nmodes, 1);

    // A loader whose heap ends below the setup's own end: no room at all,
    // and nothing is written past the heap's start.
    SetUp();
    video.vesa = {{0x101, 0x9b, 640, 480, 1, 8, 4}, {0x103, 0x9b, 800, 600, 1, 8, 4}};
    // The end lies 0x200 below the start. Taken as an unsigned difference that would look like a
    // huge heap, so the 64 bytes at the start are copied now and compared after the probe.
    setup_heap_end = fake_bios().setup_end - 0x200;
    std::vector<u8> before(fake_rm_ptr(fake_bios().setup_seg, fake_bios().setup_end),
                           fake_rm_ptr(fake_bios().setup_seg, fake_bios().setup_end) + 64);
    probe_safe();
    EXPECT_EQ(video_cards[1].nmodes, 0);
    EXPECT_EQ(std::memcmp(before.data(), fake_rm_ptr(fake_bios().setup_seg, fake_bios().setup_end), 64), 0);
}

TEST_F(SetupVideo, VesaListWithoutEndMarkEndsAfterOneSegment)
{
    video.vesa_list_unterminated = true;
    probe_safe();
    // Reaching this line is half of the check: the scan has to stop by itself after the 0x8000
    // words of the segment.
    EXPECT_EQ(video_cards[1].nmodes, 0);
}

TEST_F(SetupVideo, VesaGraphicsModeFillsTheFramebufferFacts)
{
    video.vesa = {{0x101, 0x9b, 640, 480, 1, 8, 4}};
    probe_safe();
    EXPECT_EQ(video_mode_set(0x301), 0);
    const screen_info &si = boot_params.screen_info;
    EXPECT_EQ(video.sets, (std::vector<u16>{0x4101}));
    EXPECT_EQ(video_graphic_mode, 1);
    // 0x23 is the type for a linear VESA framebuffer, where a VGA text mode records 1.
    EXPECT_EQ(si.orig_video_isVGA, 0x23);
    EXPECT_EQ(si.lfb_width, 640);
    EXPECT_EQ(si.lfb_height, 480);
    EXPECT_EQ(si.lfb_depth, 8);
    EXPECT_EQ(si.lfb_linelength, 640);
    EXPECT_EQ(si.lfb_base, 0xfd000000u);
    EXPECT_EQ(si.lfb_size, 0x40);
    EXPECT_EQ(si.pages, 3);
    EXPECT_EQ(si.vesa_attributes, 0x9b);
    // A palette mode without a switchable DAC: 6 bits, positions 0.
    EXPECT_EQ(si.red_size, 6);
    EXPECT_EQ(si.green_size, 6);
    EXPECT_EQ(si.blue_size, 6);
    EXPECT_EQ(si.rsvd_size, 6);
    EXPECT_EQ(si.red_pos | si.green_pos | si.blue_pos | si.rsvd_pos, 0);
    EXPECT_EQ(si.vesapm_seg, 0xc000);
    EXPECT_EQ(si.vesapm_off, 0x1234);

    SetUp();
    video.dac_switchable = true;
    video.vesa = {{0x112, 0x9b, 640, 480, 1, 32, 6}, {0x101, 0x9b, 640, 480, 1, 8, 4}};
    probe_safe();
    EXPECT_EQ(video_mode_set(0x312), 0);
    EXPECT_EQ(boot_params.screen_info.red_size, 0x10); // the BIOS's masks
    EXPECT_EQ(boot_params.screen_info.rsvd_pos, 0x17);
    // With a switchable DAC the 8-bit palette mode gets the width the BIOS returned in BH, 8,
    // instead of 6.
    EXPECT_EQ(video_mode_set(0x301), 0);
    EXPECT_EQ(boot_params.screen_info.blue_size, 8);
}

TEST_F(SetupVideo, BiosProbeListsOnlyTextModesItReallySets)
{
    video.vbe = false;
    video.bios_modes = {0x20, 0x21, 0x22};
    // Replaces the fixture's port handler, so the answer for 0x3cc has to be repeated. The
    // graphics bit depends on the mode set at that moment, which is why it is read through
    // g_video.
    fake_ports().on_read = [](u16 port) -> u8 {
        if (port == 0x3cc)
            return 0x01;
        // Mode 0x21 shows graphics in the attribute controller.
        if (port == 0x3c1)
            return g_video->mode == 0x21 ? 0x01 : 0;
        return 0;
    };
    probe_safe();
    // The scan really switches modes and goes back to this one at the end, so it must be known
    // beforehand.
    boot_params.screen_info.orig_video_mode = 3;
    video_probe_cards(1);
    ASSERT_EQ(video_cards[2].nmodes, 2);
    EXPECT_EQ(video_cards[2].modes[0].id, 0x120);
    EXPECT_EQ(video_cards[2].modes[1].id, 0x122);
    EXPECT_EQ(video_cards[2].modes[1].rows, 25);
    EXPECT_EQ(video.mode, 3); // the remembered mode is back

    // Probed once per value.
    size_t calls = fake_bios().calls.size();
    // A second scan with the same argument must not call the BIOS at all, as each scan would
    // switch through the modes again.
    video_probe_cards(1);
    EXPECT_EQ(fake_bios().calls.size(), calls);
}

TEST_F(SetupVideo, NormalRequestIsSetAndRecordedAsGiven)
{
    boot_params.hdr.vid_mode = 0xffff;
    video_select();
    EXPECT_EQ(boot_params.hdr.vid_mode, 0xffff);
    EXPECT_EQ(vga_sets(), std::vector<u16>{3});
    const screen_info &si = boot_params.screen_info;
    EXPECT_EQ(si.orig_video_mode, 3);
    EXPECT_EQ(si.orig_video_cols, 80);
    EXPECT_EQ(si.orig_video_lines, 25);
    EXPECT_EQ(si.orig_video_points, 16);
    EXPECT_EQ(si.orig_video_isVGA, 1);
    EXPECT_EQ(si.orig_x, 7);
    EXPECT_EQ(si.orig_y, 5);
    EXPECT_EQ(screen(), "");
}

TEST_F(SetupVideo, AskWithoutAKeyKeepsTheModeAfterThirtySeconds)
{
    boot_params.hdr.vid_mode = 0xfffd;
    // If the flush were missing, the Enter would open the menu and the time-out would not be
    // reached.
    fake_bios().keys = {'x', '\r'}; // typed ahead: flushed
    int reads = 0;
    fake_bios().seconds = [&] { return (u8)(++reads / 3); };
    video_select();
    // Reading n returns n / 3. The first gives 0 and the 90th is the first to give 30, so the wait
    // ends on the thirtieth change of the second.
    EXPECT_EQ(reads, 1 + 30 * 3 - 1);
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04);
    EXPECT_EQ(screen(), "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n");
    EXPECT_TRUE(vga_sets().empty());
}

TEST_F(SetupVideo, AskWithoutAKeyGivesUpAfterThirtySecondsOfEitherClock)
{
    // Each pass of the wait takes 1 ms: the clock chip's seconds and the BIOS
    // timer's count in the BIOS data area (18.2065 ticks a second, back to 0
    // at midnight after 0x1800b0) follow it, unless they stand still.
    struct Case {
        const char *name;
        bool seconds_run, timer_runs;
        u32 timer_start;
        u32 min_ms, max_ms; // when the wait gives up
    };
    const Case cases[] = {
        {"both run: the seconds end it", true, true, 1000, 29'000, 30'000},
        {"the timer stands still: the seconds end it", true, false, 1000, 29'000, 30'000},
        {"the seconds stand still: the timer ends it", false, true, 1000, 30'000, 30'100},
        {"the seconds stand still, the timer passes midnight", false, true, 0x1800b0 - 100, 30'000, 30'100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        boot_params.hdr.vid_mode = 0xfffd;
        // 64 bits wide because the tick formula multiplies it by 182065, which passes 32 bits
        // after about 23.6 seconds.
        u64 ms = 0;
        bool first = true;
        far_write32(0x40, 0x6c, c.timer_start);
        fake_bios().seconds = [&] {
            // The first reading gives the wait its starting second and takes no time; each later
            // one counts as a pass of 1 ms.
            if (!first)
                ++ms;
            first = false;
            if (ms > 200'000)
                throw std::runtime_error("the wait outlasts both clocks");
            if (ms % 0x1000 == 0)
                fake_bios().calls.clear(); // keep the call log small
            // Ticks since the start, for example 18 after 1000 ms. The midnight case starts 100
            // ticks before the wrap and so passes it after about 5.5 seconds, well inside the
            // wait.
            if (c.timer_runs)
                far_write32(0x40, 0x6c, (u32)((c.timer_start + ms * 182065 / 10'000'000) % 0x1800b0));
            // The added 500 puts the first change at 500 ms and the thirtieth at 29,500 ms,
            // between the 29,000 and 30,000 that the cases allow.
            return c.seconds_run ? (u8)((ms + 500) / 1000 % 60) : (u8)7;
        };
        video_select();
        EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
    }
}

TEST_F(SetupVideo, WaitsEndOnABiosThatNeverEndsThem)
{
    // A clock whose seconds never change: the prompt's wait still ends.
    boot_params.hdr.vid_mode = 0xfffd;
    u32 reads = 0;
    fake_bios().seconds = [&] {
        if (++reads % 0x10000 == 0)
            fake_bios().calls.clear(); // the wait is long: keep the call log small
        // Turns an endless wait into a failed test. The BIOS timer does not move here either, so
        // the wait needs a bound that depends on no clock.
        if (reads > 100'000'000)
            throw std::runtime_error("the wait for a key never ends");
        return (u8)7;
    };
    video_select();
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04);

    // A keyboard BIOS without the status function leaves ZF clear: a key
    // always seems to wait, and each read returns at once with AL 0.
    SetUp();
    boot_params.hdr.vid_mode = 0xfffd;
    int keys_read = 0;
    // Leaves the registers and flags untouched. Status queries are not counted, just reads with AH
    // 0, so the limit measures how many keys the flush takes.
    fake_bios().handlers[0x16] = [&](bios_regs &r) {
        if (r.ah == 0x00 && ++keys_read > 100'000)
            throw std::runtime_error("the keyboard flush never ends");
    };
    video_select();
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04); // the 0 read counts as the time-out
    EXPECT_LT(keys_read, 1000);
}

TEST_F(SetupVideo, MenuScansOnceAndSetsTheTypedMode)
{
    video.vbe = false;
    video.bios_modes = {0x30};
    boot_params.hdr.vid_mode = 0xfffd;
    type("x\r");                 // a bell, then the list
    type("scan\r");
    type("scan\r");
    // The backspace removes the first 0, so the line reads f00. On the screen it appears as back,
    // blank, back, which is checked below.
    type("f0\b00\r");
    video_select();
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f00);

    const std::string &s = screen();
    EXPECT_NE(s.find("\a"), std::string::npos);
    size_t first = s.find("Mode: Resolution:  Type: \r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(s.find("0 F00   80x25      VGA   \r\n1 F01   80x50      VGA   \r\n"), std::string::npos);
    EXPECT_NE(s.find("7 130   80x25      BIOS  \r\n"), std::string::npos);
    EXPECT_NE(s.find("Enter a video mode or \"scan\" to scan for additional modes: scan\r\n"), std::string::npos);
    EXPECT_NE(s.find("f0\b \b00\r\n"), std::string::npos);
    // The BIOS list was built once.
    EXPECT_EQ(video_cards[2].nmodes, 1);
    int probes = 0;
    // 0x14 is the first number the scan tries. The log keeps refused requests, so it counts the
    // scans even though this BIOS has no such mode, and the second "scan" must not add one.
    for (u16 m : video.sets)
        probes += m == 0x14;
    EXPECT_EQ(probes, 1);
}

struct LineCase {
    const char *keys;
    u16 vid_mode;     // recorded
    u16 vesa_set;     // 0: none
};

// A case prints as the keys typed, Enter as "enter": "301_enter".
void PrintTo(const LineCase &c, std::ostream *os)
{
    std::string name;
    for (const char *k = c.keys; *k; k++)
        name += *k == '\r' ? (name.empty() ? "enter" : "_enter") : std::string(1, *k);
    *os << name;
}

class SetupVideoLine : public SetupVideo, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SetupVideoLine, TypedLineIsReadAsANumber)
{
    const LineCase &c = GetParam();
    video.vesa = {{0x101, 0x9b, 640, 480, 1, 8, 4}};
    boot_params.hdr.vid_mode = 0xfffd;
    // This Enter opens the menu; the keys of the case follow it as the typed line.
    type("\r");
    type(c.keys);
    video_select();
    EXPECT_EQ(boot_params.hdr.vid_mode, c.vid_mode);
    if (c.vesa_set) {
        EXPECT_EQ(video.sets.back(), c.vesa_set);
    }
}

// Input is hexadecimal in either case. The fifth character of "0f000" is dropped, leaving 0f00. A
// position is recorded as typed, so 7 stays 7 although VESA mode 0x101 is set. An empty line keeps
// the current mode.
INSTANTIATE_TEST_SUITE_P(Lines, SetupVideoLine, ::testing::Values(
    LineCase{"301\r", 0x301, 0x4101},
    LineCase{"0f000\r", 0x0f00, 0},     // four characters kept
    LineCase{"\r", 0x0f04, 0},
    LineCase{"7\r", 7, 0x4101},         // position 7: the first VESA entry
    LineCase{"F01\r", 0x0f01, 0}));

TEST_F(SetupVideo, UndefinedNumberOpensTheMenu)
{
    boot_params.hdr.vid_mode = 0x0f09;
    type(" ");
    video_select();
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f04);
    // A search backwards from position 0 can match nowhere but at the start, so the result 0 means
    // the output begins with this text.
    EXPECT_EQ(screen().rfind("Undefined video mode number: f09\r\n"
                             "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n",
                             0),
              0u);
}

TEST_F(SetupVideo, ManyModesAreListedInThreeColumnsAndRunOutOfKeys)
{
    // Each mode has its own number and width, so a listed line can be traced to its entry: i = 28
    // gives id 0x33c and width 128.
    for (u16 i = 0; i < 40; i++)
        video.vesa.push_back({(u16)(0x120 + i), 0x9b, (u16)(100 + i), 100, 1, 8, 4});
    boot_params.hdr.vid_mode = 0xfffd;
    type("\r\r");
    video_select();
    const std::string &s = screen();
    EXPECT_NE(s.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"),
              std::string::npos);
    // 7 VGA entries, then VESA: keys 0-9, a-z, then blanks from the 37th.
    EXPECT_NE(s.find("z 33C  128x100x8   VESA  "), std::string::npos);
    // The ten digits and 26 letters cover positions 0 to 35. Position 36 is VESA entry 29, id
    // 0x33d and width 129, and gets a blank.
    EXPECT_NE(s.find("  33D  129x100x8   VESA  "), std::string::npos);
    EXPECT_NE(s.find("  347  139x100x8   VESA  \r\n"), std::string::npos); // the last, alone on its line
    EXPECT_NE(s.find("6 F07   80x60      VGA   7 320  100x100x8   VESA  8 321  101x100x8   VESA  \r\n9 322"),
              std::string::npos);
}

TEST_F(SetupVideo, ScreenComesBackInTheNewMode)
{
    for (int i = 0; i < 80 * 25; i++)
        far_write16(0xb800, (u16)(i * 2), (u16)(0x1700 | ('A' + i % 26)));
    video.row = 24, video.col = 79;
    boot_params.hdr.vid_mode = 0x0f01; // 80x50
    video_select();
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 50);
    for (int i = 0; i < 80 * 25; i++)
        ASSERT_EQ(far_read16(0xb800, (u16)(i * 2)), (u16)(0x1700 | ('A' + i % 26))) << i;
    // The simulated mode set does not clear video memory, so the blanks with attribute 7 in rows
    // 25 to 49 have to come from the setup's own restore.
    for (int i = 80 * 25; i < 80 * 50; i++)
        ASSERT_EQ(far_read16(0xb800, (u16)(i * 2)), 0x0720) << i;
    EXPECT_EQ(video.row, 24);
    EXPECT_EQ(video.col, 79);
}

TEST_F(SetupVideo, CursorIsClampedToTheSmallerMode)
{
    // Row 40 exists in the old 50-row screen but not in the new one of 25, so it is moved to the
    // last row, 24, while the column stays.
    video.row = 40, video.col = 10;
    video.bda(80, 50, 8);
    boot_params.hdr.vid_mode = 0xffff;
    video_adapter = ADAPTER_VGA; // rows read from the BIOS data area
    video_select();
    EXPECT_EQ(video.row, 24);
    EXPECT_EQ(video.col, 10);
}

TEST_F(SetupVideo, WithoutHeapRoomTheScreenIsNotSaved)
{
    // One byte less than the 4,000 bytes of the 80x25 screen plus 512, so this is the largest heap
    // that is still refused.
    setup_heap_end = fake_bios().setup_end + 80 * 25 * 2 + 511;
    for (int i = 0; i < 80 * 25; i++)
        far_write16(0xb800, (u16)(i * 2), 0x1741);
    boot_params.hdr.vid_mode = 0x0f01;
    video_select();
    EXPECT_EQ(far_read16(0xb800, 0), 0x1741);
    // The first cell behind the old 25 rows. A restore would have filled it with 0x0720, so the 0
    // shows that none took place.
    EXPECT_EQ(far_read16(0xb800, 80 * 25 * 2), 0);
}

} // namespace
