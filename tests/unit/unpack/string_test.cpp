// The image's string and memory functions (host names boot_*).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_string.h"
#include "payload_builder.h"
#include "unpack_test_support.h"

namespace {

// Carriage returns are missing here because serial_text drops them.
const std::string overlap_warning = "\n\nAvoiding potentially unsafe overlapping memcpy()!\n\n";

// The reset empties the captured serial output, so a warning seen in a test comes from that test's
// own copy.
class Memcpy : public ::testing::Test {
protected:
    void SetUp() override { reset_unpacker_state(); }
};

// The destination starts 1 byte into a 2-byte source. A plain forward byte copy would read the
// byte it had just written and give 1, 1, 1, 4.
TEST_F(Memcpy, ForwardOverlapWarnsOnceAndCopiesLikeMemmove)
{
    u8 buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(buf + 1, boot_memcpy(buf + 1, buf, 2));
    EXPECT_EQ((std::vector<u8>{1, 1, 2, 4}), std::vector<u8>(buf, buf + 4));
    EXPECT_EQ(overlap_warning, serial_text());
}

// Moving down, a forward copy reads each byte before overwriting it, so no warning is due although
// the ranges overlap.
TEST_F(Memcpy, DestinationBelowTheSourceDoesNotWarn)
{
    u8 buf[4] = {1, 2, 3, 4};
    boot_memcpy(buf, buf + 1, 2);
    EXPECT_EQ((std::vector<u8>{2, 3, 3, 4}), std::vector<u8>(buf, buf + 4));
    EXPECT_EQ("", serial_text());
}

// The boundary case: a distance of 4 equals the length, so the ranges touch without sharing a
// byte.
TEST_F(Memcpy, AdjacentRangesDoNotWarn)
{
    u8 buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    boot_memcpy(buf + 4, buf, 4);
    EXPECT_EQ((std::vector<u8>{1, 2, 3, 4, 1, 2, 3, 4}), std::vector<u8>(buf, buf + 8));
    EXPECT_EQ("", serial_text());
}

// 61 bytes are seven 8-byte words and 5 more, and the shift of 3 is less than a word, so copying
// whole words in the wrong order would damage the source.
TEST_F(Memcpy, LongOverlapWithWordsAndTail)
{
    std::vector<u8> buf(100), ref(100);
    fill_random(buf.data(), buf.size(), 9);
    ref = buf;
    std::memmove(ref.data() + 3, ref.data(), 61);
    boot_memcpy(buf.data() + 3, buf.data(), 61);
    EXPECT_EQ(ref, buf);
    EXPECT_EQ(overlap_warning, serial_text());
}

// Every size and misalignment around the word size, both directions,
// against the host library.
TEST(Memmove, MatchesTheHostLibrary)
{
    std::vector<u8> base(96);
    fill_random(base.data(), base.size(), 5);
    for (size_t n = 0; n <= 40; n++)
        for (int shift = -11; shift <= 11; shift++) {
            std::vector<u8> got = base, ref = base;
            // Destinations run from 13 to 35, so even 40 bytes end at 75 of 96 and leave a margin
            // on both sides. The whole buffer is compared, which catches writes outside the range.
            size_t src = 24, dst = size_t(24 + shift);
            EXPECT_EQ(got.data() + dst, boot_memmove(got.data() + dst, got.data() + src, n));
            std::memmove(ref.data() + dst, ref.data() + src, n);
            ASSERT_EQ(ref, got) << "n " << n << " shift " << shift;
        }
}

TEST(Memset, FillsExactlyTheRange)
{
    for (size_t off = 0; off < 8; off++)
        for (size_t n = 0; n <= 25; n++) {
            std::vector<u8> got(40, 0xaa);
            // Only the low byte of the value counts, so 0x1234 must fill with 0x34. At most 7 + 25
            // = 32 of the 40 bytes are covered.
            EXPECT_EQ(got.data() + off, boot_memset(got.data() + off, 0x1234, n));
            std::vector<u8> ref(40, 0xaa);
            std::memset(ref.data() + off, 0x34, n);
            ASSERT_EQ(ref, got) << off << " " << n;
        }
}

// The C library fixes only the sign of a comparison result, so the magnitudes must not be
// compared.
int sign(int v) { return (v > 0) - (v < 0); }

// The pair 0x80 and 0x7f tells unsigned from signed bytes: as signed char the order would be
// reversed.
TEST(Compare, OrderAsUnsignedBytes)
{
    struct Case {
        const char *a, *b;
        size_t n;
    } cases[] = {
        {"abc", "abc", 3}, {"abc", "abd", 3}, {"abd", "abc", 3}, {"ab", "abc", 3},
        {"\x80", "\x7f", 1}, {"abcx", "abcy", 3}, {"", "", 0}, {"a", "b", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sign(std::strcmp(c.a, c.b)), sign(boot_strcmp(c.a, c.b))) << c.a << "/" << c.b;
        EXPECT_EQ(sign(std::strncmp(c.a, c.b, c.n)), sign(boot_strncmp(c.a, c.b, c.n))) << c.a << "/" << c.b;
        // memcmp does not stop at a terminator, so the length is capped at the shorter string with
        // its NUL. For "ab" and "abc" that is 3, and the NUL against 'c' decides.
        size_t m = std::min({c.n, std::strlen(c.a) + 1, std::strlen(c.b) + 1});
        EXPECT_EQ(sign(std::memcmp(c.a, c.b, m)), sign(boot_memcmp(c.a, c.b, m))) << c.a << "/" << c.b;
    }
}

TEST(Search, LengthsAndFinds)
{
    EXPECT_EQ(0u, boot_strlen(""));
    EXPECT_EQ(5u, boot_strlen("hello"));
    EXPECT_EQ(3u, boot_strnlen("hello", 3));
    EXPECT_EQ(5u, boot_strnlen("hello", 9));
    EXPECT_EQ(0u, boot_strnlen("hello", 0));

    const char *s = "console=ttyS0 earlyprintk=serial";
    EXPECT_EQ(s + 14, boot_strstr(s, "early"));
    EXPECT_EQ(s, boot_strstr(s, ""));
    // The text matches up to the end of the string and then runs out, which must not count as a
    // find.
    EXPECT_EQ(nullptr, boot_strstr(s, "serialx"));
    EXPECT_EQ(s + 26, boot_strstr(s, "serial"));
    EXPECT_EQ(s + 7, boot_strchr(s, '='));
    // Searching for 0 finds the terminator itself, not null.
    EXPECT_EQ(s + std::strlen(s), boot_strchr(s, 0));
    EXPECT_EQ(nullptr, boot_strchr(s, 'z'));
}

} // namespace
