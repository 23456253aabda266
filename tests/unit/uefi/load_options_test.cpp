// The command line from the load options: UTF-16 to UTF-8 counting and
// conversion, the length cut, EFI_LOAD_OPTION records, and the measurement
// of the raw options.

#include <cstring>

#include "efi_console.h"
#include "efi_load_options.h"
#include "efi_tpm.h"
#include "fake_phys.h"
#include "../lib/guard_page.h"
#include "uefi_fixture.h"

// Runs the stub's load-option conversion against a fake firmware and compares the command line,
// the reported size, the console text and the bytes handed to the TPM protocol. Most tests build
// raw option bytes, attach them to a loaded image and go through convert(), which also checks the
// pool block behind the result; the others call the conversion or the unwrap directly where a null
// result, a special address or the record's bounds matter. Measurements land in a global list
// filled by a fake protocol function, and that list and the once-only warning flags are reset
// around each test. Each test runs with the 64-bit and the 32-bit firmware layout.
#define MSABI __attribute__((ms_abi))

namespace {

struct Measurement {
    u64 flags, data, len;
    std::vector<u8> event;
};
std::vector<Measurement> g_measured;
efi_status_t g_measure_status = EFI_SUCCESS;

// The event starts with its own total size, a 32-bit count that includes the size field, so the
// copy covers the whole event. A copy is needed because the event's pool block is gone by the time
// the tests compare it.
std::vector<u8> event_bytes(const void *ev)
{
    u32 size;
    std::memcpy(&size, ev, 4);
    const u8 *b = static_cast<const u8 *>(ev);
    return std::vector<u8>(b, b + size);
}

// Entered directly by the 64-bit layout, hence the firmware calling convention. The 32-bit layout
// takes the lambda in add_tcg2() instead, and both record the same fields.
u64 MSABI tcg2_hash_log_extend(void *, u64 flags, u64 data, u64 len, void *event)
{
    g_measured.push_back({flags, data, len, event_bytes(event)});
    return g_measure_status;
}

class LoadOptions : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};

    void SetUp() override
    {
        // These flags outlive a test. Left set, they would suppress the warnings that a later test
        // expects on the console.
        load_option_warned_descriptor = load_option_warned_workaround = false;
        stub_loglevel = 7;
        g_measured.clear();
        g_measure_status = EFI_SUCCESS;
    }
    void TearDown() override { load_option_warned_descriptor = load_option_warned_workaround = false; }

    void add_tcg2()
    {
        const u64 tcg2 = efi.alloc_fw(0x20);
        // Registers both ways in: the native function, and a handler for 32-bit slots in which
        // each 64-bit argument takes two slots, low half first. The handler narrows the status, as
        // a 32-bit caller gets it.
        efi.set_fn(tcg2, EFI_TCG2_HASH_LOG_EXTEND_EVENT, (u64)(uptr)tcg2_hash_log_extend, [](const uptr *s) {
            // Slots: This, Flags (2), Data (2), DataLength (2), Event.
            const u64 flags = s[1] | (u64)s[2] << 32, data = s[3] | (u64)s[4] << 32, len = s[5] | (u64)s[6] << 32;
            g_measured.push_back({flags, data, len, event_bytes(phys_to_ptr(s[7], 26))});
            return efi_status_narrow(g_measure_status);
        });
        efi.add_protocol(efi.new_handle(), EFI_TCG2_PROTOCOL_GUID, tcg2);
    }

    // Runs the conversion; returns the command line's bytes up to its NUL and
    // checks the buffer and the reported size.
    std::string convert(const std::vector<u8> &options, int *size_out = nullptr)
    {
        const u64 li = efi.add_loaded_image(options);
        // A starting value that no successful conversion reports, so a size left unwritten fails
        // the comparison with the block's size.
        int size = -1;
        const u64 cmd = efi_load_options_to_cmdline(li, &size);
        EXPECT_NE(cmd, 0u);
        // EXPECT_NE does not stop the test, so this return keeps the lines below from looking up
        // and reading address 0.
        if (!cmd)
            return "<null>";
        const FakeEfi::PoolBlock *b = efi.pool_block(cmd);
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(b->type, EFI_LOADER_DATA);
        EXPECT_EQ((u64)size, b->size);
        if (size_out)
            *size_out = size;
        // The string ends at the first NUL, while the size covers the whole buffer. The two can
        // differ: a block of 6 bytes may hold just "AB".
        return std::string(reinterpret_cast<const char *>(efi.bytes(cmd, size)));
    }
};

// Lays the units out low byte first and adds no terminator. Taking plain numbers allows lone
// surrogates and embedded zeros.
std::vector<u8> units(std::initializer_list<u16> us)
{
    std::vector<u8> b;
    for (u16 u : us) {
        b.push_back((u8)u);
        b.push_back((u8)(u >> 8));
    }
    return b;
}

TEST_P(LoadOptions, PlainText)
{
    // The size is the UTF-8 length plus one for the NUL: 20 characters give 21, and the euro sign
    // gives 3 + 1 = 4. In the last case the lone surrogate is counted as 3 bytes, so 2 + 3 + 1 =
    // 6, but the text written stops after "AB".
    const struct {
        std::vector<u8> options;
        std::string cmdline;
        int size;
    } cases[] = {
        {{}, "", 1},
        {utf16le(u"root=/dev/sda1 quiet"), "root=/dev/sda1 quiet", 21},
        {utf16le(u"abcd", false), "abcd", 5},
        {[] { auto b = utf16le(u"abcd", false); b.push_back('e'); return b; }(), "abcd", 5}, // odd byte ignored
        {utf16le(u"ab\ncd"), "ab", 3},
        {units({'a', 'b', 0, 'c'}), "ab", 3},
        {utf16le(u"\"a b\" c"), "\"a b\" c", 8},
        {utf16le(u"\u00e9"), "\xc3\xa9", 3},
        {utf16le(u"\u20ac"), "\xe2\x82\xac", 4},
        {utf16le(u"\U0001f600"), "\xf0\x9f\x98\x80", 5},
        {units({0xdc00, 'x'}), "\xef\xbf\xbdx", 5},   // lone low surrogate: U+FFFD
        {units({0xd800, 'x'}), "\xef\xbf\xbdx", 5},   // lone high surrogate
        {units({'A', 0xd800}), "A", 2},               // high surrogate last: dropped
        {units({'A', 'B', 0xd800, 0}), "AB", 6},      // counted, not written
    };
    for (auto &c : cases) {
        int size = 0;
        EXPECT_EQ(convert(c.options, &size), c.cmdline);
        EXPECT_EQ(size, c.size) << c.cmdline;
    }
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(LoadOptions, NullOptionsPointerGivesAnEmptyLine)
{
    // The length says 8 bytes but the pointer is null. The pointer decides, and the result is a
    // buffer holding one NUL.
    const u64 li = efi.add_loaded_image_raw(0, 8);
    int size = 0;
    const u64 cmd = efi_load_options_to_cmdline(li, &size);
    ASSERT_NE(cmd, 0u);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(*efi.bytes(cmd, 1), 0);
    EXPECT_TRUE(g_measured.empty()) << "no firmware hash of memory at address 0";
}

TEST_P(LoadOptions, TooLongTextIsCutAtTheLastBlankOutsideQuotes)
{
    // The longest text that passes uncut: 2047 bytes and the NUL make 2048.
    const std::string exact(2047, 'a');
    EXPECT_EQ(convert(utf16le(std::u16string(exact.begin(), exact.end()))), exact);
    EXPECT_TRUE(efi.output.empty());

    // The prefix is 13 characters, so the text is 2048 long, one too many. The last blank outside
    // quotes is at index 12, which leaves 12 bytes; the blank at index 9 lies inside the quotes
    // and does not count.
    std::u16string t = u"root=x \"q r\" " + std::u16string(2035, u'b');
    ASSERT_EQ(t.size(), 2048u);
    EXPECT_EQ(convert(utf16le(t)), "root=x \"q r\"");
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Command line is too long: truncated to 12 bytes\r\n");

    efi.output.clear();
    // Every blank here is inside the quotes, so there is no place to cut and the whole line is
    // dropped.
    std::u16string q = u"a=\"" + std::u16string(2100, u' ') + u"\"";
    EXPECT_EQ(convert(utf16le(q)), "");
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n");

    // Multi-byte characters count their UTF-8 length: 682 euro signs are
    // 2046 bytes, one more crosses the limit.
    efi.output.clear();
    // The text has 685 units but needs 2 + 683 * 3 = 2051 bytes. The cut goes back to the blank at
    // index 1 and never splits a character.
    std::u16string e = u"x " + std::u16string(683, u'\u20ac');
    EXPECT_EQ(convert(utf16le(e)), "x");
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n");
}

// An EFI_LOAD_OPTION: attributes, the path-list length, a description, one
// file-path node and the end node, then the optional data.
std::vector<u8> load_option(u32 attributes, int path_len_delta, const std::vector<u8> &optional)
{
    std::vector<u8> r = {(u8)attributes, (u8)(attributes >> 8), (u8)(attributes >> 16), (u8)(attributes >> 24)};
    const std::vector<u8> nodes = {0x04, 0x04, 8, 0, 'a', 0, 'b', 0, 0x7f, 0xff, 4, 0};
    // The nodes take 12 bytes. A nonzero delta makes the header claim another length, such as 14
    // for 2, while the nodes themselves stay as they are.
    const u16 len = (u16)(nodes.size() + path_len_delta);
    r.push_back((u8)len);
    r.push_back((u8)(len >> 8));
    const auto desc = utf16le(u"Kovra");
    r.insert(r.end(), desc.begin(), desc.end());
    r.insert(r.end(), nodes.begin(), nodes.end());
    r.insert(r.end(), optional.begin(), optional.end());
    return r;
}

const char WARN_DESCRIPTOR[] = "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n";
const char WARN_WORKAROUND[] = "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

TEST_P(LoadOptions, WholeLoadOptionRecordIsUnwrappedWithWarningsOnce)
{
    const auto rec = load_option(0x1, 0, utf16le(u"root=/dev/vda"));
    EXPECT_EQ(convert(rec), "root=/dev/vda");
    EXPECT_EQ(efi.console_text(), std::string(WARN_DESCRIPTOR) + WARN_WORKAROUND);
    efi.output.clear();
    // The flags now suppress both warnings, yet the record is still unwrapped.
    EXPECT_EQ(convert(rec), "root=/dev/vda");
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(LoadOptions, RecordsThatAreNotUnwrapped)
{
    // FORCE_RECONNECT set: converted as it stands, up to the zero upper half
    // of Attributes.
    EXPECT_EQ(convert(load_option(0x3, 0, utf16le(u"x"))), "\x03");
    // Path-list length disagreeing by 2 bytes.
    EXPECT_EQ(convert(load_option(0x1, 2, utf16le(u"x"))), "\x01");
    EXPECT_EQ(convert(load_option(0x1, -2, utf16le(u"x"))), "\x01");
    // A category and hidden bit are fine, bit 4 is not.
    EXPECT_EQ(convert(load_option(0x10, 0, utf16le(u"x"))), "\x10");
    // The refused records above print nothing. This must come before the next conversion, which
    // does unwrap and so warns.
    EXPECT_TRUE(efi.output.empty());
    // 0x1f09 sets bit 0, bit 3 and bits 8 to 12, none of which prevents the unwrap.
    EXPECT_EQ(convert(load_option(0x1f09, 0, utf16le(u"y"))), "y");
}

TEST_P(LoadOptions, RecordWithoutOptionalDataGivesAnEmptyLine)
{
    // The record is still recognised, so both warnings appear. The unwrap then yields a null
    // pointer and length 0, which convert to a lone NUL.
    EXPECT_EQ(convert(load_option(0x1, 0, {})), "");
    EXPECT_EQ(efi.console_text(), std::string(WARN_DESCRIPTOR) + WARN_WORKAROUND);
}

TEST_P(LoadOptions, UnwrapRejectsTruncatedRecords)
{
    const auto rec = load_option(0x1, 0, utf16le(u"abc"));
    // Every cut inside the header, the description or the nodes is refused.
    const u64 addr = efi.alloc_fw(rec.size());
    std::memcpy(efi.bytes(addr, rec.size()), rec.data(), rec.size());
    // Header 6, description 12 and nodes 12 make 30 bytes; the optional data starts there.
    const u32 nodes_end = 6 + 12 + 12;
    // The full record stays in memory throughout, so the size passed in is what marks the end.
    // Pointer and size are both updated in place, and a refusal must leave both as they were.
    for (u32 size = 0; size < nodes_end; size++) {
        u64 opt = addr;
        u32 sz = size;
        efi_load_option_unwrap(&opt, &sz);
        EXPECT_EQ(opt, addr) << size;
        EXPECT_EQ(sz, size);
    }
    u64 opt = addr;
    // Exactly 30 bytes is a complete record with no optional data, so it is accepted and both
    // values become zero.
    u32 sz = nodes_end;
    efi_load_option_unwrap(&opt, &sz);
    EXPECT_EQ(opt, 0u);
    EXPECT_EQ(sz, 0u);
    // A null pointer is left alone, whatever size comes with it.
    u64 none = 0;
    sz = 100;
    efi_load_option_unwrap(&none, &sz);
    EXPECT_EQ(sz, 100u);
}

TEST_P(LoadOptions, UnwrapRejectsBadNodeLengths)
{
    auto rec = load_option(0x1, 0, utf16le(u"abc"));
    // Offset 20 is the low byte of the first node's length. A node's header alone takes 4 bytes,
    // so 3 cannot be valid. The refused record is then converted as text, and its attributes 01 00
    // 00 00 read as one character and a terminator.
    rec[6 + 12 + 2] = 3; // first node's length below 4
    EXPECT_EQ(convert(rec), "\x01");
    rec[6 + 12 + 2] = 200; // beyond the record
    EXPECT_EQ(convert(rec), "\x01");
}

TEST_P(LoadOptions, RawOptionsAreMeasuredBeforeTheUnwrap)
{
    add_tcg2();
    const auto rec = load_option(0x1, 0, utf16le(u"abc"));
    const u64 li = efi.add_loaded_image(rec);
    // The options pointer is read from the image before the call, at the offset for the layout
    // under test. It must match the measured address: the whole record, not its optional data.
    const u64 raw = efi.get_ptr(li + (GetParam() ? 0x38 : 0x1c));
    int size = 0;
    ASSERT_NE(efi_load_options_to_cmdline(li, &size), 0u);
    ASSERT_EQ(g_measured.size(), 1u);
    EXPECT_EQ(g_measured[0].flags, 0u);
    EXPECT_EQ(g_measured[0].data, raw);
    EXPECT_EQ(g_measured[0].len, rec.size());
    // The tagged event: sizes, header, PCR 9, EV_EVENT_TAG, the event id and
    // the text with its NUL.
    std::vector<u8> want = {52, 0, 0, 0, 14, 0, 0, 0, 1, 0, 9, 0, 0, 0, 6, 0, 0, 0,
                            0xed, 0x22, 0x3b, 0x8f, 26, 0, 0, 0};
    const char text[] = "LOADED_IMAGE::LoadOptions";
    // The text has 25 characters and sizeof adds the NUL, giving 26. With the 26 bytes before it
    // the event is 52 bytes long, the value in its first field.
    want.insert(want.end(), text, text + sizeof text);
    EXPECT_EQ(g_measured[0].event, want);
    EXPECT_EQ(efi.live_pool_blocks(), 1u); // only the command line stays

    // Nothing is measured without options.
    g_measured.clear();
    // The protocol is still installed here, so an empty list shows that the conversion did not
    // call it.
    convert({});
    EXPECT_TRUE(g_measured.empty());
}

TEST_P(LoadOptions, FailedMeasurementWarnsAndTheConversionGoesOn)
{
    add_tcg2();
    g_measure_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(convert(utf16le(u"ro")), "ro");
    // The full 64-bit status is expected in both layouts, so the narrowed 32-bit one has to be
    // widened before it is printed.
    EXPECT_EQ(efi.console_text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
    EXPECT_EQ(efi.live_pool_blocks(), 1u);
}

TEST_P(LoadOptions, WithoutTcg2TheMeasurementIsSilentlyUnsupported)
{
    EXPECT_EQ(efi_tcg2_measure_event(0x1000, 16, TCG2_EVENT_INITRD), EFI_UNSUPPORTED);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(LoadOptions, OptionsWithoutANulAreNotReadPastTheirEnd)
{
    // The options end right before an inaccessible page.
    const std::vector<std::vector<u8>> cases = {utf16le(u"ab", false), units({'x', 0xd83d, 0xde00}),
                                                units({'A', 0xd800})};
    const std::string want[] = {"ab", "x\xf0\x9f\x98\x80", "A"};
    for (size_t i = 0; i < cases.size(); i++) {
        // The buffer has exactly the size of the options, so reading one unit too many faults. The
        // case ending in a high surrogate covers the look-ahead for its partner.
        GuardedBuffer g(cases[i].size());
        std::memcpy(g.data(), cases[i].data(), cases[i].size());
        u64 addr = (u64)(uptr)g.data();
        // A host pointer may not fit the 32-bit layout's field, so the buffer is mapped at a low
        // fake address, a different one for each case: 0x30000000, 0x30010000, 0x30020000.
        if (!GetParam()) {
            addr = 0x30000000 + 0x10000 * i;
            fake_phys_map(addr, g.data(), g.size());
        }
        const u64 li = efi.add_loaded_image_raw(addr, (u32)g.size());
        int size = 0;
        const u64 cmd = efi_load_options_to_cmdline(li, &size);
        ASSERT_NE(cmd, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(efi.bytes(cmd, size))), want[i]);
    }
}

TEST_P(LoadOptions, TextAtAnOddAddressIsReadAsItLies)
{
    const std::vector<u8> text = units({'r', 'o', 'o', 't', '=', 'x', ' ', 0xe9, ' ', 0xd83d, 0xde00, 0});
    // With an odd shift each 16-bit unit starts at an odd address. The four extra bytes in the
    // allocation leave room for the larger shift.
    for (u64 shift : {1, 3}) {
        const u64 base = efi.alloc_fw(text.size() + 4);
        std::memcpy(efi.bytes(base + shift, text.size()), text.data(), text.size());
        const u64 li = efi.add_loaded_image_raw(base + shift, (u32)text.size());
        int size = 0;
        const u64 cmd = efi_load_options_to_cmdline(li, &size);
        ASSERT_NE(cmd, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(efi.bytes(cmd, size))), "root=x \xc3\xa9 \xf0\x9f\x98\x80");
    }
}

TEST_P(LoadOptions, PoolFailureGivesNull)
{
    const u64 li = efi.add_loaded_image(utf16le(u"abc"));
    // Set after the image is in place, so that the refusal meets the conversion's own allocation.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    int size = 77;
    EXPECT_EQ(efi_load_options_to_cmdline(li, &size), 0u);
    // On failure the caller's size keeps its old value.
    EXPECT_EQ(size, 77);
    EXPECT_TRUE(efi.output.empty());
}

INSTANTIATE_BOTH_LAYOUTS(LoadOptions);

} // namespace
