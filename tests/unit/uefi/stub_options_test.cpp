// The stub's command-line options and the "video=efifb:" request.

#include <cstring>

#include "efi_console.h"
#include "efi_graphics.h"
#include "efi_options.h"
#include "uefi_fixture.h"

namespace {

// Runs command lines and video strings through the stub's parsers and compares the globals they
// leave behind. reset_options() puts those globals into a known state, the parser changes them,
// and current_options() copies them into one value that can be compared and printed. The defaults
// here equal what reset_options() sets, so a plain {} in a table means that nothing was recorded.
// The VideoOptions tests call efi_parse_video_options() directly and look at the fields of
// video_request.
struct OptionState {
    bool nokaslr = false, noinitrd = false;
    int mem_encrypt = 0;
    bool nochunk = false, nosoftreserve = false, pci_dma = false;
    int loglevel = 7;
    u32 video_kind = 0;
    bool operator==(const OptionState &o) const
    {
        return nokaslr == o.nokaslr && noinitrd == o.noinitrd && mem_encrypt == o.mem_encrypt &&
               nochunk == o.nochunk && nosoftreserve == o.nosoftreserve && pci_dma == o.pci_dma &&
               loglevel == o.loglevel && video_kind == o.video_kind;
    }
};

// Lets a failed comparison print the option values by name; the test framework would otherwise
// dump raw bytes.
std::ostream &operator<<(std::ostream &os, const OptionState &s)
{
    return os << "{nokaslr " << s.nokaslr << ", noinitrd " << s.noinitrd << ", mem_encrypt " << s.mem_encrypt
              << ", nochunk " << s.nochunk << ", nosoftreserve " << s.nosoftreserve << ", pci_dma " << s.pci_dma
              << ", loglevel " << s.loglevel << ", video " << s.video_kind << "}";
}

// These values have to stay equal to the defaults of OptionState, or the rows that expect {} fail.
void reset_options()
{
    stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_nochunk = stub_opt_nosoftreserve = false;
    stub_opt_disable_pci_dma = false;
    stub_opt_mem_encrypt = 0;
    stub_loglevel = 7;
    video_request = {};
}

OptionState current_options()
{
    OptionState s;
    s.nokaslr = stub_opt_nokaslr;
    s.noinitrd = stub_opt_noinitrd;
    s.mem_encrypt = stub_opt_mem_encrypt;
    s.nochunk = stub_opt_nochunk;
    s.nosoftreserve = stub_opt_nosoftreserve;
    s.pci_dma = stub_opt_disable_pci_dma;
    s.loglevel = stub_loglevel;
    s.video_kind = video_request.kind;
    return s;
}

// Builds an expected state from the defaults, so a row names just the options it changes.
OptionState with(std::function<void(OptionState &)> f)
{
    OptionState s;
    f(s);
    return s;
}

class StubOptions : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    void SetUp() override { reset_options(); }
    void TearDown() override { reset_options(); }
    OptionState parse(const std::string &line)
    {
        reset_options();
        // The parser takes a writable pointer, so it gets a terminated copy, which is then
        // compared with the input to show that it was left alone.
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        EXPECT_EQ(efi_parse_cmdline_options(buf.data()), EFI_SUCCESS) << line;
        EXPECT_EQ(std::string(buf.data()), line) << "the command line itself is not changed";
        return current_options();
    }
};

TEST_P(StubOptions, WordsAndTheirEffects)
{
    // A bare "--" ends the options, while "--=1" does not. A new efi= list clears nochunk and
    // nosoftreserve from an earlier list but keeps disable_early_pci_dma. Within one list the no_
    // form wins in either order. For quiet against efi=debug the later word decides: 4 or 10.
    // Names match whole and with their case.
    const struct {
        const char *line;
        OptionState want;
    } cases[] = {
        {"", {}},
        {"nokaslr=0", with([](auto &s) { s.nokaslr = true; })},
        {"   noinitrd   ", with([](auto &s) { s.noinitrd = true; })},
        {"quiet=whatever", with([](auto &s) { s.loglevel = 4; })},
        {"no5lvl", {}},
        {"-- nokaslr", {}},
        {"--=1 nokaslr", with([](auto &s) { s.nokaslr = true; })},
        {"root=/dev/sda1 -- quiet", {}},
        {"efi=nochunk efi=debug", with([](auto &s) { s.loglevel = 10; })},
        {"efi=nochunk,nosoftreserve", with([](auto &s) { s.nochunk = s.nosoftreserve = true; })},
        {"efi=nochunkx", {}},
        {"efi", {}},
        {"efi=disable_early_pci_dma efi=debug", with([](auto &s) { s.pci_dma = true; s.loglevel = 10; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"quiet efi=debug", with([](auto &s) { s.loglevel = 10; })},
        {"efi=debug quiet", with([](auto &s) { s.loglevel = 4; })},
        {"\"efi=debug,novamap\"", with([](auto &s) { s.loglevel = 10; })},
        {"mem_encrypt=on,off", with([](auto &s) { s.mem_encrypt = 1; })},
        {"mem_encrypt=off", with([](auto &s) { s.mem_encrypt = -1; })},
        {"mem_encrypt=maybe", {}},
        {"mem_encrypt", {}},
        {"mem_encrypt=on mem_encrypt=off", with([](auto &s) { s.mem_encrypt = -1; })},
        {"NOKASLR Quiet EFI=debug", {}},
        {"nokaslrx quietly", {}},
        {"video=vesafb:mode=3", {}},
        {"video", {}},
        {"video=efifb:mode=3", with([](auto &s) { s.video_kind = VIDEO_REQUEST_MODE; })},
        {"video=efifb:list video=efifb:auto", with([](auto &s) { s.video_kind = VIDEO_REQUEST_AUTO; })},
    };
    for (auto &c : cases)
        EXPECT_EQ(parse(c.line), c.want) << "\"" << c.line << "\"";
    // The parser's working copy must be released after each line, including those cut short by
    // "--".
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
    EXPECT_TRUE(efi.bad_frees.empty());
}

TEST_P(StubOptions, SoftReserveQueryFollowsTheLastEfiList)
{
    parse("efi=nosoftreserve");
    EXPECT_FALSE(efi_soft_reserve_on());
    // The second list does not repeat nosoftreserve, so the flag falls back to false and the query
    // answers true.
    parse("efi=nosoftreserve efi=nochunk");
    EXPECT_TRUE(efi_soft_reserve_on());
}

TEST_P(StubOptions, NullCommandLineRecordsNothing)
{
    EXPECT_EQ(efi_parse_cmdline_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current_options(), OptionState{});
    // A null line succeeds without allocating a copy.
    EXPECT_TRUE(efi.pool.empty());
}

TEST_P(StubOptions, OnlyTheFirst2047CharactersAreParsed)
{
    // A word that ends at character 2047 counts; one cut there is parsed as
    // cut ("nokasl").
    const std::string fits = std::string(2039, 'a') + " nokaslr";
    ASSERT_EQ(fits.size(), 2047u);
    // 2039 letters, a space and "nokaslr" fill exactly 2047 characters, so the word is complete.
    EXPECT_TRUE(parse(fits + std::string(953, ' ') + "quiet").nokaslr);
    // Here "quiet" lies past the limit, so the level stays at 7.
    EXPECT_EQ(parse(fits + " quiet").loglevel, 7);

    // 2040 letters and the space leave six of the 2047 characters, which hold "nokasl".
    const std::string cut = std::string(2040, 'a') + " nokaslr" + std::string(952, 'z');
    ASSERT_EQ(cut.size(), 3000u);
    EXPECT_FALSE(parse(cut).nokaslr);
    ASSERT_FALSE(efi.pool.empty());
    // The copy has room for 2047 characters and the terminator.
    EXPECT_EQ(efi.pool.back().size, 2048u);
}

TEST_P(StubOptions, FailedCopyReturnsTheStatusAndRecordsNothing)
{
    // Fails the allocation of the working copy, before a word has been parsed.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    char line[] = "nokaslr quiet efi=debug";
    EXPECT_EQ(efi_parse_cmdline_options(line), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_options(), OptionState{});
}

INSTANTIATE_BOTH_LAYOUTS(StubOptions);

TEST(VideoOptions, ItemsAndTheLastValidOneWins)
{
    // Mode numbers take their base from the prefix, so 010 is 8, and keep 32 bits, so 0x100000003
    // is 3. Depth keeps 8 bits: 300 - 256 = 44. A resolution without a colour suffix has format
    // -1. A bad item is skipped without undoing an earlier one or stopping the items after it.
    const struct {
        const char *text;
        video_request_record want;
    } cases[] = {
        {"mode=0x3", {VIDEO_REQUEST_MODE, 3, 0, 0, 0}},
        {"mode=010", {VIDEO_REQUEST_MODE, 8, 0, 0, 0}},
        {"mode=", {VIDEO_REQUEST_MODE, 0, 0, 0, 0}},
        {"mode=0x100000003", {VIDEO_REQUEST_MODE, 3, 0, 0, 0}},
        {"1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
        {"1024x768-bgr", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 1, 0}},
        {"1024x768-rgb", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 0, 0}},
        {"1024x768-24", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 24}},
        {"800x600-300", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 44}},
        {"auto", {VIDEO_REQUEST_AUTO, 0, 0, 0, 0}},
        {"auto,list", {VIDEO_REQUEST_LIST, 0, 0, 0, 0}},
        {"list,bogus,1024x768", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
        {"1024x768,", {VIDEO_REQUEST_RESOLUTION, 1024, 768, -1, 0}},
        {"", {}},
        {"1024x768x", {}},
        {"1024x768-", {}},
        {"1024x768-bgrx", {}},
        {"1024x", {}},
        {"x768", {}},
        {"autox", {}},
        {"lis", {}},
        {"mode=3x", {}},
        {"mode=0x", {}},
        {"Auto", {}},
    };
    for (auto &c : cases) {
        // Items leave fields they do not set, so values from the previous row would show up
        // without this reset.
        video_request = {};
        efi_parse_video_options(c.text);
        const video_request_record &r = video_request;
        EXPECT_EQ(r.kind, c.want.kind) << c.text;
        EXPECT_EQ(r.mode_or_width, c.want.mode_or_width) << c.text;
        EXPECT_EQ(r.height, c.want.height) << c.text;
        EXPECT_EQ(r.format, c.want.format) << c.text;
        EXPECT_EQ(r.depth, c.want.depth) << c.text;
    }
    video_request = {};
}

TEST(VideoOptions, AnItemKeepsTheFieldsItDoesNotSet)
{
    video_request = {};
    // The second item replaces the kind and the 1280 in mode_or_width, while height 1024 and depth
    // 16 remain from the first.
    efi_parse_video_options("1280x1024-16,mode=2");
    EXPECT_EQ(video_request.kind, VIDEO_REQUEST_MODE);
    EXPECT_EQ(video_request.mode_or_width, 2u);
    EXPECT_EQ(video_request.height, 1024u);
    EXPECT_EQ(video_request.depth, 16u);
    video_request = {};
}

} // namespace
