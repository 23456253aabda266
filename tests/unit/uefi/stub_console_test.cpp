// The stub console: levelled messages and their threshold, truncation, the
// UTF-8 to UTF-16 conversion and its chunking, on both firmware layouts.

#include "efi_console.h"
#include "uefi_fixture.h"

namespace {

// Sends text through efi_stub_printk() and efi_puts_utf8() and compares it with what the fake
// firmware received. efi.output holds one string per console call, so it shows how text was split,
// while console_text() gives the joined result. The threshold stub_loglevel is a global that some
// tests change, so it is set to 7 both before and after each test.
class StubConsole : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    void SetUp() override { stub_loglevel = 7; }
    void TearDown() override { stub_loglevel = 7; }
};

TEST_P(StubConsole, ErrorGoesOutAfterThePrefixInItsOwnCall)
{
    const int n = efi_stub_printk(STUB_LOG_ERR "ERROR: Failed to parse options\n");
    // The count covers the 30 characters and the line feed, but not the level mark, the prefix or
    // the added carriage return.
    EXPECT_EQ(n, 31);
    const std::vector<std::u16string> want = {u"EFI stub: ", u"ERROR: Failed to parse options\r\n"};
    EXPECT_EQ(efi.output, want);
}

TEST_P(StubConsole, ThresholdDecidesByLevel)
{
    const char *const msgs[] = {STUB_LOG_ERR "e\n", STUB_LOG_WARN "w\n", STUB_LOG_INFO "i\n", STUB_LOG_DEBUG "d\n",
                                "plain\n"};
    // A message appears when its level lies below the threshold: 4 lets only the error through, 7
    // adds the warning and the information, 10 adds debug. Unmarked text passes even at 0 and gets
    // no prefix.
    const struct {
        int threshold;
        const char *shown;
    } cases[] = {
        {7, "EFI stub: e\r\nEFI stub: w\r\nEFI stub: i\r\nplain\r\n"},
        {4, "EFI stub: e\r\nplain\r\n"},
        {10, "EFI stub: e\r\nEFI stub: w\r\nEFI stub: i\r\nEFI stub: d\r\nplain\r\n"},
        {0, "plain\r\n"},
    };
    for (auto &c : cases) {
        efi.output.clear();
        stub_loglevel = c.threshold;
        for (const char *m : msgs)
            efi_stub_printk(m);
        EXPECT_EQ(efi.console_text(), c.shown) << "threshold " << c.threshold;
    }
}

TEST_P(StubConsole, SuppressedMessageReturnsZeroAndCallsNothing)
{
    EXPECT_EQ(efi_stub_printk(STUB_LOG_DEBUG "DEBUG: x %d\n", 5), 0);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(StubConsole, MarksThatAreNotLevels)
{
    // '8' is no level digit: the whole text is printed, 0x01 included.
    stub_loglevel = 4;
    efi_stub_printk("\001" "8x\n");
    EXPECT_EQ(efi.output, std::vector<std::u16string>({u"\u0001" u"8x\r\n"}));
    efi.output.clear();
    // 'c' is unlevelled but its two mark bytes are removed.
    efi_stub_printk(STUB_LOG_CONT "more\n");
    EXPECT_EQ(efi.output, std::vector<std::u16string>({u"more\r\n"}));
    efi.output.clear();
    // A lone 0x01 at the end is printed as it stands.
    efi_stub_printk("\001");
    EXPECT_EQ(efi.output, std::vector<std::u16string>({u"\u0001"}));
}

TEST_P(StubConsole, FormatsArgumentsAndCutsAt255Bytes)
{
    // "seed=42" and the line feed make 8.
    EXPECT_EQ(efi_stub_printk(STUB_LOG_INFO "%s=%u\n", "seed", 42u), 8);
    EXPECT_EQ(efi.console_text(), "EFI stub: seed=42\r\n");

    efi.output.clear();
    const std::string s255(255, 'a');
    EXPECT_EQ(efi_stub_printk("%s", s255.c_str()), 255);
    EXPECT_EQ(efi.console_text(), s255);

    efi.output.clear();
    const std::string s256(256, 'b');
    // One byte too many gives -1, yet the first 255 bytes are still printed, followed by the
    // notice.
    EXPECT_EQ(efi_stub_printk("%s", s256.c_str()), -1);
    EXPECT_EQ(efi.console_text(), std::string(255, 'b') + "[Message truncated]\r\n");
}

TEST_P(StubConsole, LongTextLeavesInChunksOf126Units)
{
    efi_puts_utf8(std::string(300, 'x').c_str());
    ASSERT_EQ(efi.output.size(), 3u);
    EXPECT_EQ(efi.output[0].size(), 126u);
    EXPECT_EQ(efi.output[1].size(), 126u);
    EXPECT_EQ(efi.output[2].size(), 48u);
}

TEST_P(StubConsole, LineFeedAt125UnitsMakesAChunkOf127)
{
    // With 125 units collected there is still room for one more character, and the line feed then
    // expands to two units: 125 + 2 = 127.
    efi_puts_utf8((std::string(125, 'x') + "\nyz").c_str());
    ASSERT_EQ(efi.output.size(), 2u);
    EXPECT_EQ(efi.output[0], std::u16string(125, u'x') + u"\r\n");
    EXPECT_EQ(efi.output[1], u"yz");
}

TEST_P(StubConsole, EmptyStringMakesNoCall)
{
    efi_puts_utf8("");
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(StubConsole, Utf8Decoding)
{
    // Valid sequences give one unit or a surrogate pair. In a malformed one the bytes turn into
    // units of the same value, so C0 80 gives U+00C0 U+0080 and not a NUL, and the 'z' after E2 82
    // is kept.
    const struct {
        const char *in;
        std::u16string out;
    } cases[] = {
        {"\xc3\xa9", u"\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"\xc0\x80", u"\u00c0\u0080"},           // over-long
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"}, // encoded surrogate
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"}, // above U+10FFFF
        {"a\xc3", u"a\u00c3"},                   // cut at the end
        {"\x80z", u"\u0080z"},                   // stray continuation byte
        {"\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"}, // five-byte lead
        {"\xe2\x82z", u"\u00e2\u0082z"},         // bad continuation: decoded afresh
        {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},   // U+10FFFF, the highest
    };
    for (auto &c : cases) {
        efi.output.clear();
        efi_puts_utf8(c.in);
        // Must be an ASSERT, because the next line indexes the first call.
        ASSERT_EQ(efi.output.size(), 1u) << c.in;
        EXPECT_EQ(efi.output[0], c.out) << c.in;
    }
}

INSTANTIATE_BOTH_LAYOUTS(StubConsole);

} // namespace
