// Framebuffer set-up: the GOP instance and mode choice, screen_info from the
// mode in force, the mode list with its key wait, and the UGA fallback.

#include <cstring>

#include "efi_console.h"
#include "efi_graphics.h"
#include "uefi_fixture.h"

namespace {

// A pps of 0 stands for a scan line without padding, as wide as the picture. The masks matter for
// PIXEL_BIT_MASK alone, so the other formats leave them at zero.
FakeEfi::GopMode mode(u32 w, u32 h, s32 pf, u32 pps = 0, u32 r = 0, u32 g = 0, u32 b = 0, u32 x = 0)
{
    FakeEfi::GopMode m{};
    m.info.horizontal_resolution = w;
    m.info.vertical_resolution = h;
    m.info.pixel_format = pf;
    m.info.pixels_per_scan_line = pps ? pps : w;
    m.info.red_mask = r;
    m.info.green_mask = g;
    m.info.blue_mask = b;
    m.info.reserved_mask = x;
    return m;
}

// Three masks of eight bits and no reserved bits make a pixel of 24 bits, in contrast to the 32
// bits of the fixed formats.
FakeEfi::GopMode bitmask24(u32 w, u32 h) { return mode(w, h, PIXEL_BIT_MASK, w, 0xff0000, 0xff00, 0xff, 0); }

// A test adds display devices with gop() or add_uga(), may choose a mode with request(), and calls
// run() to fill si from them. It then checks si, the console text and the calls the fake recorded.
// run() can be repeated on the same devices, and the fake's scripts and records carry over from
// one run to the next.
class Graphics : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    screen_info si;

    void SetUp() override
    {
        // The log level and the video request are globals, so a value set by an earlier test would
        // otherwise leak into this one.
        stub_loglevel = 7;
        video_request = {};
        // Filled with a non-zero pattern so that a field the set-up forgets to clear is caught.
        // Expected zeros in these tests mean that the field was really written.
        std::memset(&si, 0xab, sizeof si);
    }
    void TearDown() override { video_request = {}; }

    // Devices are found in the order they are added, which the choice tests rely on. With console
    // set, the same handle also carries the console-out protocol, the mark of a GOP that drives a
    // console.
    FakeEfi::Gop &gop(std::vector<FakeEfi::GopMode> modes, u32 cur = 0, bool console = false, u64 fb = 0x80000000)
    {
        const u64 h = efi.new_handle();
        FakeEfi::Gop &g = efi.add_gop(h, std::move(modes), cur, fb, 0x800000);
        if (console)
            efi.add_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, 0x1234);
        return g;
    }
    // The old request is dropped before parsing so that options from the previous case of a loop
    // cannot mix with the new ones.
    void request(const char *text)
    {
        video_request = {};
        efi_parse_video_options(text);
    }
    // The leak checks sit here so that they cover every set-up run, including those where a step
    // is made to fail.
    void run()
    {
        efi_setup_graphics(&si);
        EXPECT_EQ(efi.live_pool_blocks(), 0u) << "handle buffers and mode information are freed";
        EXPECT_TRUE(efi.bad_frees.empty());
    }
};

TEST_P(Graphics, ScreenInfoFromAGopMode)
{
    // At four bytes per pixel a line takes 1920 * 4 = 7680 bytes, and 1080 lines take 8,294,400.
    gop({mode(1920, 1080, PIXEL_BGR_RESERVED_8BIT_PER_COLOR, 1920)}, 0, false, 0xc0000000);
    run();
    screen_info want{};
    want.orig_video_isVGA = 0x70;
    want.lfb_width = 1920;
    want.lfb_height = 1080;
    want.lfb_depth = 32;
    want.lfb_base = 0xc0000000;
    want.lfb_linelength = 7680;
    want.lfb_size = 8294400;
    want.red_size = want.green_size = want.blue_size = want.rsvd_size = 8;
    want.red_pos = 16;
    want.green_pos = 8;
    want.blue_pos = 0;
    want.rsvd_pos = 24;
    want.pages = 1;
    want.capabilities = 1;
    // Comparing the whole structure also proves that the fields not named above are zero, although
    // si started out as 0xab bytes.
    EXPECT_EQ(std::memcmp(&si, &want, sizeof si), 0);
}

TEST_P(Graphics, PixelLayouts)
{
    // The first case has padded lines: 832 * 4 = 3328 bytes, not 800 * 4. In the second, 0xf800
    // covers bits 11 to 15, so red has size 5 and position 11, and 16-bit pixels give 800 * 2 =
    // 1600 bytes. The last two framebuffers lie above 4 GiB: 0x2a0000000 splits into lfb_base
    // 0xa0000000 and ext_lfb_base 2, and capabilities goes from 1 to 3.
    const struct {
        FakeEfi::GopMode m;
        u64 fb;
        u16 depth, linelength;
        u8 rs, rp, gs, gp, bs, bp, xs, xp;
        u32 caps, ext;
    } cases[] = {
        {mode(800, 600, PIXEL_RGB_RESERVED_8BIT_PER_COLOR, 832), 0xa0000000, 32, 3328, 8, 0, 8, 8, 8, 16, 8, 24, 1, 0},
        {mode(800, 600, PIXEL_BIT_MASK, 800, 0xf800, 0x07e0, 0x001f, 0), 0x100000000ull, 16, 1600, 5, 11, 6, 5, 5, 0,
         0, 0, 3, 1},
        {mode(640, 480, PIXEL_BIT_MASK, 640, 0x3ff00000, 0xffc00, 0x3ff, 0xc0000000), 0x2a0000000ull, 32, 2560, 10, 20,
         10, 10, 10, 0, 2, 30, 3, 2},
    };
    for (auto &c : cases) {
        // Without this the GOP of the previous case would come first and be chosen again.
        efi.handles.clear();
        gop({c.m}, 0, false, c.fb);
        run();
        EXPECT_EQ(si.lfb_depth, c.depth);
        EXPECT_EQ(si.lfb_linelength, c.linelength);
        // The size follows from the line length, so padding counts: 3328 * 600 in the first case,
        // which is more than the visible pixels need.
        EXPECT_EQ(si.lfb_size, (u32)c.linelength * c.m.info.vertical_resolution);
        EXPECT_EQ(std::vector<u8>({si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size, si.blue_pos,
                                   si.rsvd_size, si.rsvd_pos}),
                  std::vector<u8>({c.rs, c.rp, c.gs, c.gp, c.bs, c.bp, c.xs, c.xp}));
        EXPECT_EQ(si.capabilities, c.caps);
        EXPECT_EQ(si.ext_lfb_base, c.ext);
        EXPECT_EQ(si.lfb_base, (u32)c.fb);
    }
}

TEST_P(Graphics, GopChoice)
{
    // Only the second drives a console: it wins.
    gop({mode(800, 600, 1)});
    // Added second, so it can win only through its console mark and not through its place in the
    // order.
    gop({mode(1024, 768, 1)}, 0, true);
    run();
    EXPECT_EQ(si.lfb_width, 1024);

    // Neither does: the first.
    efi.handles.clear();
    gop({mode(640, 480, 1)});
    gop({mode(1024, 768, 1)});
    run();
    EXPECT_EQ(si.lfb_width, 640);

    // A blit-only current mode is never chosen, even with a console.
    efi.handles.clear();
    // Format PIXEL_BLT_ONLY offers no linear framebuffer to describe, so the console mark cannot
    // make up for it.
    gop({mode(1280, 1024, PIXEL_BLT_ONLY)}, 0, true);
    gop({mode(800, 600, 0)});
    run();
    EXPECT_EQ(si.lfb_width, 800);
}

TEST_P(Graphics, OnlyBlitOnlyGopsFallBackToUga)
{
    gop({mode(1280, 1024, PIXEL_BLT_ONLY)}, 0, true);
    efi.add_uga(efi.new_handle(), EFI_SUCCESS, 1024, 768);
    run();
    EXPECT_EQ(si.lfb_width, 1024);
    EXPECT_EQ(si.lfb_height, 768);
    // UGA reports a resolution but no framebuffer address, so the base and pages stay zero where
    // the GOP path fills them in.
    EXPECT_EQ(si.lfb_base, 0u);
    EXPECT_EQ(si.pages, 0);
}

TEST_P(Graphics, GopStepFailuresFallBackToUga)
{
    gop({mode(1920, 1080, 1)}, 0, true);
    efi.add_uga(efi.new_handle(), EFI_SUCCESS, 1024, 768);

    // The script holds a single answer. The GOP step uses it up, and the UGA path's own
    // allocations then work as usual.
    efi.pool_script = {EFI_OUT_OF_RESOURCES}; // the GOP handle buffer
    run();
    EXPECT_EQ(si.lfb_width, 1024);

    // The first two LocateHandle calls belong to the GOP step. Its buffer is already allocated
    // when the second one fails, so run() also checks that it is freed on this path.
    efi.locate_handle_script = {EFI_SUCCESS, EFI_DEVICE_ERROR}; // the size query works, the fill fails
    run();
    EXPECT_EQ(si.lfb_width, 1024);

    // Both scripts are used up now. The same devices give the GOP mode again, which shows that the
    // injected failures caused the fallback.
    run();
    EXPECT_EQ(si.lfb_width, 1920);
}

TEST_P(Graphics, UgaRunsOnlyWhenTheGopSizeQueryFails)
{
    efi.add_uga(efi.new_handle(), EFI_SUCCESS, 1024, 768);
    // A size query normally answers EFI_BUFFER_TOO_SMALL, and the GOP step goes on from there.
    // These are the other answers. A bare 4 lacks the top bit and so is no error. Without an error
    // there is no fallback, and width 0 means that si was cleared and left empty.
    const struct {
        efi_status_t answer;
        u16 width;
    } cases[] = {
        {EFI_SUCCESS, 0},      // no handle buffer needed: no GOP step, no fallback
        {4, 0},                // a warning (buffer too small) is no failure either
        {EFI_NOT_FOUND, 1024}, // a failure falls back
    };
    for (const auto &c : cases) {
        efi.locate_handle_answers = {c.answer};
        run();
        EXPECT_EQ(si.lfb_width, c.width) << c.answer;
    }
}

TEST_P(Graphics, ModeNumberRequests)
{
    // Mode 2 exists but cannot be queried, and mode 3 can be queried but has no framebuffer. With
    // four modes, 4 is the first number out of range.
    const std::vector<FakeEfi::GopMode> modes = {mode(800, 600, 1), mode(1024, 768, 1),
                                                 [] { auto m = mode(1280, 720, 1); m.query_fails = true; return m; }(),
                                                 mode(640, 480, PIXEL_BLT_ONLY)};
    // The current mode is 0, so asking for it needs no query and no switch. Number 4 is rejected
    // before any query, while 2 and 3 are rejected by the outcome of theirs. After each rejection
    // the set-up carries on with mode 0.
    const struct {
        const char *request;
        u32 result;
        const char *message;
        bool queried, set;
    } cases[] = {
        {"mode=0", 0, "", false, false},
        {"mode=1", 1, "", true, true},
        {"mode=4", 0, "EFI stub: ERROR: Requested mode is invalid\r\n", false, false},
        {"mode=2", 0, "EFI stub: ERROR: Couldn't get mode information\r\n", true, false},
        {"mode=3", 0, "EFI stub: ERROR: Invalid PixelFormat\r\n", true, false},
    };
    for (auto &c : cases) {
        efi.handles.clear();
        efi.output.clear();
        FakeEfi::Gop &g = gop(modes, 0);
        request(c.request);
        run();
        EXPECT_EQ(g.current, c.result) << c.request;
        EXPECT_EQ(si.lfb_width, modes[c.result].info.horizontal_resolution) << c.request;
        EXPECT_EQ(efi.console_text(), c.message) << c.request;
        EXPECT_EQ(!g.queries.empty(), c.queried) << c.request;
        EXPECT_EQ(!g.set_modes.empty(), c.set) << c.request;
    }
}

TEST_P(Graphics, ResolutionRequests)
{
    // Four entries share one resolution and differ in format, so the suffix decides. The order
    // matters too: a request that fits several modes takes the lowest number.
    const std::vector<FakeEfi::GopMode> modes = {mode(800, 600, 0), mode(1024, 768, 0), mode(1024, 768, 1),
                                                 bitmask24(1024, 768), mode(1024, 768, PIXEL_BLT_ONLY)};
    // "1024x768" and "1024x768-32" both fit modes 1 and 2 and take 1; "-24" skips to mode 3, whose
    // masks add up to 24 bits. No mode has 16 bits, so "-16" finds nothing and the current mode 0
    // stays.
    const struct {
        const char *request;
        u32 result;
        bool found;
    } cases[] = {
        {"1024x768", 1, true},
        {"1024x768-bgr", 2, true},
        {"1024x768-rgb", 1, true},
        {"1024x768-24", 3, true},
        {"1024x768-32", 1, true},
        {"800x600", 0, true},
        {"1280x1024", 0, false},
        {"1024x768-16", 0, false},
    };
    for (auto &c : cases) {
        efi.handles.clear();
        efi.output.clear();
        FakeEfi::Gop &g = gop(modes, 0);
        request(c.request);
        run();
        EXPECT_EQ(g.current, c.result) << c.request;
        EXPECT_EQ(efi.console_text(), c.found ? "" : "EFI stub: ERROR: Couldn't find requested mode\r\n")
            << c.request;
    }
    // The current mode matching is taken without a query.
    efi.handles.clear();
    // A search from the start would stop at mode 1. Mode 2 is in force and fits as well, so
    // keeping it avoids a needless mode switch.
    FakeEfi::Gop &g = gop(modes, 2);
    request("1024x768");
    run();
    EXPECT_TRUE(g.queries.empty());
    EXPECT_TRUE(g.set_modes.empty());
}

TEST_P(Graphics, AutoPicksTheLargestAreaThenDepth)
{
    // Modes 1 and 2 both cover 786,432 pixels at 32 bits. The later one is not better, so the
    // earlier one stays chosen.
    FakeEfi::Gop &g = gop({mode(800, 600, 0), mode(1024, 768, 0), mode(768, 1024, 0)}, 0);
    request("auto");
    run();
    EXPECT_EQ(g.current, 1u);

    efi.handles.clear();
    FakeEfi::Gop &h = gop({bitmask24(1024, 768), mode(800, 600, 0), mode(1024, 768, 1)}, 1);
    request("auto");
    run();
    EXPECT_EQ(h.current, 2u); // the 24-bit mode of equal area loses to 32 bits

    efi.handles.clear();
    // Mode 0 equals the current mode 2 in area and depth. The search starts from the mode in
    // force, and a tie does not displace it.
    FakeEfi::Gop &k = gop({mode(1024, 768, 0), mode(640, 480, 0), mode(1024, 768, 1)}, 2);
    request("auto");
    run();
    EXPECT_EQ(k.current, 2u); // the current mode wins ties
    EXPECT_TRUE(k.set_modes.empty());
}

TEST_P(Graphics, SetModeFailureKeepsTheModeInForce)
{
    FakeEfi::Gop &g = gop({mode(800, 600, 0), mode(1024, 768, 0)}, 0);
    // The mode passes all checks and the switch itself fails. screen_info must then describe the
    // mode still in force, since that is what the hardware shows.
    g.set_mode_status = EFI_DEVICE_ERROR;
    request("mode=1");
    run();
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
    EXPECT_EQ(si.lfb_width, 800);
}

// The range runs to the highest mode number, so six modes print as 0-5 even though one of them is
// left out of the list below.
const char LIST_HEAD[] = "Available graphics modes are 0-5\r\n"
                         "  * = current mode\r\n  - = unusable mode\r\n";
// The line for mode 4 is absent because its query fails. Modes 2 and 3 carry the "-" mark: one is
// blit-only, the other has a format number outside the known ones and prints as xxx. A bit-mask
// mode shows its depth, here 24, in place of a colour order.
const char LIST_BODY[] = "Mode   0   : Resolution 640x480-rgb\r\n"
                         "Mode   1   : Resolution 800x600-bgr\r\n"
                         "Mode   2  -: Resolution 640x480-blt\r\n"
                         "Mode   3  -: Resolution 320x200-xxx\r\n"
                         "Mode   5 * : Resolution 1280x1024-24\r\n"
                         "\r\nPress any key to continue (or wait 10 seconds)\r\n";

// The order must match the numbers in LIST_BODY. The 1x1 size of the failing entry would stand out
// if that mode were ever printed.
std::vector<FakeEfi::GopMode> list_modes()
{
    auto failing = mode(1, 1, 0);
    failing.query_fails = true;
    return {mode(640, 480, 0), mode(800, 600, 1), mode(640, 480, 3), mode(320, 200, 7), failing,
            bitmask24(1280, 1024)};
}

TEST_P(Graphics, ModeListThenAKey)
{
    FakeEfi::Gop &g = gop(list_modes(), 5);
    efi.wait_index = 0; // the key event fires
    request("list");
    run();
    EXPECT_EQ(efi.console_text(), std::string(LIST_HEAD) + LIST_BODY);
    EXPECT_EQ(efi.read_key_calls, 1u);
    ASSERT_EQ(efi.created_events.size(), 1u);
    EXPECT_EQ(efi.created_events[0], EFI_EVT_TIMER);
    ASSERT_EQ(efi.timer_calls.size(), 1u);
    EXPECT_EQ(efi.timer_calls[0].type, EFI_TIMER_RELATIVE);
    // The timer counts in units of 100 ns, so ten seconds are 100,000,000.
    EXPECT_EQ(efi.timer_calls[0].trigger, 100000000u);
    ASSERT_EQ(efi.wait_calls.size(), 1u);
    // The key event comes first and the timer second, so index 0 from the wait means a key and
    // index 1 a timeout.
    EXPECT_EQ(efi.wait_calls[0], std::vector<u64>({efi.wait_for_key_event, efi.timer_calls[0].event}));
    // The timer was created for this wait and has to be closed again. The key event belongs to the
    // firmware's console and must stay open.
    EXPECT_EQ(efi.closed_events, std::vector<u64>({efi.timer_calls[0].event}));
    EXPECT_TRUE(efi.stalls.empty());
    EXPECT_TRUE(g.set_modes.empty());
    EXPECT_EQ(si.lfb_width, 1280);
}

TEST_P(Graphics, ModeListTimesOutOrStallsWhenKeysCannotBeRead)
{
    gop(list_modes(), 5);
    // After a timeout no key is waiting, so none may be read. The timeout has already used up the
    // ten seconds, which is why no stall may follow.
    efi.wait_index = 1; // the timer fires
    request("list");
    run();
    EXPECT_EQ(efi.read_key_calls, 0u);
    EXPECT_TRUE(efi.stalls.empty());
    EXPECT_EQ(efi.closed_events.size(), 1u);

    const char err[] = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
    efi.output.clear();
    // Without console input there is no key event to wait for, so the code reports the error and
    // lets the time pass in a stall.
    efi.set_con_in(false);
    request("list");
    run();
    EXPECT_EQ(efi.console_text(), std::string(LIST_HEAD) + LIST_BODY + err);
    // Stall takes microseconds: 10,000,000 is the same ten seconds that the timer would have
    // given.
    EXPECT_EQ(efi.stalls, std::vector<u64>({10000000}));

    // The wait fails: the timer is closed, then the stall.
    efi.set_con_in(true);
    efi.stalls.clear();
    efi.wait_status = EFI_DEVICE_ERROR;
    request("list");
    run();
    // The total covers the whole test: one timer from the timeout and one from this failed wait.
    // The run without console input added none.
    EXPECT_EQ(efi.closed_events.size(), 2u);
    EXPECT_EQ(efi.stalls, std::vector<u64>({10000000}));

    // A level-3 message stays visible with "quiet"; the list is unlevelled.
    efi.output.clear();
    // wait_status still holds the error from the step before, so this run takes the same path and
    // prints the error text again.
    stub_loglevel = 4;
    request("list");
    run();
    EXPECT_EQ(efi.console_text(), std::string(LIST_HEAD) + LIST_BODY + err);
}

TEST_P(Graphics, KeyWaitResults)
{
    efi_input_key key{};
    efi.wait_index = 0;
    efi.next_key = {0x17, 0};
    // The timeout is in microseconds and the timer wants 100 ns units, so 5 becomes a trigger of
    // 50.
    EXPECT_EQ(efi_wait_key_timeout(5, &key), EFI_SUCCESS);
    EXPECT_EQ(key.scan_code, 0x17);
    EXPECT_EQ(efi.timer_calls.back().trigger, 50u);

    // The event fires but the read finds no key. The caller gets that status as it is, without
    // another wait.
    efi.read_key_status = EFI_NOT_READY;
    EXPECT_EQ(efi_wait_key_timeout(5, &key), EFI_NOT_READY);

    efi.create_event_status = EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(efi_wait_key_timeout(5, &key), EFI_OUT_OF_RESOURCES);
    // Put back to success so that the next step gets past creating the event and fails at the
    // timer.
    efi.create_event_status = EFI_SUCCESS;

    efi.set_timer_status = EFI_INVALID_PARAMETER;
    // The event exists by the time arming it fails, so this early exit has to close it too.
    const size_t closed = efi.closed_events.size();
    EXPECT_EQ(efi_wait_key_timeout(5, &key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi.closed_events.size(), closed + 1);
}

TEST_P(Graphics, UgaFallback)
{
    // A device with PCI I/O beats an earlier one without it, and among equals the first wins. A
    // device whose GetMode fails is passed over in favour of the next. If none answers, or the
    // answer is 0x0, the structure stays empty.
    const struct {
        std::vector<std::tuple<bool, efi_status_t, u32, u32>> devices; // PCI I/O, GetMode, w, h
        u16 w, h;
    } cases[] = {
        {{{false, EFI_SUCCESS, 1024, 768}, {true, EFI_SUCCESS, 800, 600}}, 800, 600},
        {{{false, EFI_SUCCESS, 1024, 768}, {false, EFI_SUCCESS, 800, 600}}, 1024, 768},
        {{{true, EFI_SUCCESS, 640, 480}, {true, EFI_SUCCESS, 800, 600}}, 640, 480},
        {{{false, EFI_DEVICE_ERROR, 1024, 768}, {false, EFI_SUCCESS, 800, 600}}, 800, 600},
        {{{false, EFI_DEVICE_ERROR, 1024, 768}}, 0, 0},
        {{{true, EFI_SUCCESS, 0, 0}}, 0, 0},
        {{}, 0, 0},
    };
    for (auto &c : cases) {
        efi.handles.clear();
        for (auto &[pci, st, w, h] : c.devices) {
            const u64 handle = efi.new_handle();
            efi.add_uga(handle, st, w, h);
            if (pci)
                efi.add_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, 0x5678);
        }
        run();
        // Stays all zero for the cases without a usable device. Otherwise the fixed 32-bit layout
        // is expected, with blue at position 0 and no base, line length or size.
        screen_info want{};
        if (c.w) {
            want.orig_video_isVGA = 0x70;
            want.lfb_width = c.w;
            want.lfb_height = c.h;
            want.lfb_depth = 32;
            want.red_size = want.green_size = want.blue_size = want.rsvd_size = 8;
            want.red_pos = 16;
            want.green_pos = 8;
            want.rsvd_pos = 24;
        }
        EXPECT_EQ(std::memcmp(&si, &want, sizeof si), 0) << c.w << "x" << c.h;
    }
}

TEST(PixelMath, BitsPerPixelAndMaskFields)
{
    EXPECT_EQ(pixel_format_bpp(0, 0, 0, 0, 0), 32u);
    EXPECT_EQ(pixel_format_bpp(3, 0, 0, 0, 0), 32u);
    // A bit-mask format takes its depth from the highest bit set in any of the masks, so empty
    // masks give 0. 0xf800 reaches bit 15 and gives 16.
    EXPECT_EQ(pixel_format_bpp(2, 0, 0, 0, 0), 0u);
    EXPECT_EQ(pixel_format_bpp(2, 0xf800, 0x07e0, 0x001f, 0), 16u);
    // The hole left by the empty green mask does not count: bit 23 is the highest, so the pixel
    // has 24 bits.
    EXPECT_EQ(pixel_format_bpp(2, 0xff0000, 0, 0xff, 0), 24u);
    EXPECT_EQ(pixel_format_bpp(2, 0x80000000, 0, 0, 1), 32u);
    u8 pos, size;
    // 0x07e0 covers bits 5 to 10, hence position 5 and size 6.
    mask_to_pos_size(0x07e0, &pos, &size);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(size, 6);
    // An empty mask has no lowest or highest bit and has to give 0 for both.
    mask_to_pos_size(0, &pos, &size);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(size, 0);
    // The size runs from the lowest set bit to the highest, 0 to 31, which makes 32 although just
    // two bits are set.
    mask_to_pos_size(0x80000001, &pos, &size); // a span, gaps included
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(size, 32);
    EXPECT_TRUE(starts_with("efifb:auto", "efifb:"));
    // A text shorter than the prefix must not match, even though all of its characters agree.
    EXPECT_FALSE(starts_with("efifb", "efifb:"));
}

INSTANTIATE_BOTH_LAYOUTS(Graphics);

} // namespace
