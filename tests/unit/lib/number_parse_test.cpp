// The strict, lenient, size and decimal number parsers.
#include <gtest/gtest.h>

#include <string>

#include "cmdline.h"

namespace {

// Runs each number parser over a table of inputs, with SCOPED_TRACE naming the row that failed.
// The strict parsers return a status and write through a pointer, so their loops preload the
// output with kUntouched and expect it back after a failure. The lenient, signed and size parsers
// return the value itself and report where they stopped, so their tables hold an end offset
// instead. The decimal parser gives neither a status nor an end, only the value.
constexpr u64 kUntouched = 0x5a5a5a5a5a5a5a5aull;
// 2^64 - 1, the largest value the strict parsers accept; one more gives BOOT_ERANGE.
constexpr u64 kMax = ~0ull;

struct StrictCase {
    const char *s;
    unsigned base;
    int result;
    u64 value; // when result == 0
};

// Base 0 takes the base from the prefix, while base 16 takes "ff" and "0x1f" alike. One final
// newline is tolerated, but only after a digit. Overflow is reported before a bad trailing
// character: the twenty nines followed by x give BOOT_ERANGE, not BOOT_EINVAL.
const StrictCase kStrictCases[] = {
    {"0x", 0, BOOT_EINVAL, 0},          // octal 0 followed by an x
    {"0x10", 0, 0, 16},
    {"0XfF", 0, 0, 255},
    {"010", 0, 0, 8},
    {"08", 0, BOOT_EINVAL, 0},           // 8 is not an octal digit
    {"0", 0, 0, 0},
    {"10", 0, 0, 10},
    {"10\n", 10, 0, 10},
    {"10\n\n", 10, BOOT_EINVAL, 0},
    {"10\nx", 10, BOOT_EINVAL, 0},
    {"18446744073709551615", 10, 0, kMax},
    {"18446744073709551616", 10, BOOT_ERANGE, 0}, // 2^64
    {"99999999999999999999x", 10, BOOT_ERANGE, 0},
    {"0xffffffffffffffff", 0, 0, kMax},
    {"0x10000000000000000", 0, BOOT_ERANGE, 0},
    {"ff", 16, 0, 255},
    {"0x1f", 16, 0, 31},
    {"0x", 16, BOOT_EINVAL, 0},          // prefix skipped, no digit
    {"0x1g", 16, BOOT_EINVAL, 0},
    {"777", 8, 0, 511},
    {"8", 8, BOOT_EINVAL, 0},
    {"101", 2, 0, 5},
    {"", 10, BOOT_EINVAL, 0},
    {"\n", 10, BOOT_EINVAL, 0},
    {"12a", 10, BOOT_EINVAL, 0},
    {" 1", 10, BOOT_EINVAL, 0},
    {"+5", 10, BOOT_EINVAL, 0},
    {"-1", 10, BOOT_EINVAL, 0},
};

TEST(NumberParse, StrictTable)
{
    for (const StrictCase &c : kStrictCases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\" base " + std::to_string(c.base));
        u64 out = kUntouched;
        EXPECT_EQ(parse_u64_strict(c.s, c.base, &out), c.result);
        // A failed parse must leave the output alone, even when valid digits came first, as in
        // "12a".
        EXPECT_EQ(out, c.result == 0 ? c.value : kUntouched);
    }
}

TEST(NumberParse, StrictPlusTable)
{
    // The plus is dropped before the base is detected, so "+0x10" in base 0 is 16. Only one is
    // accepted.
    const StrictCase cases[] = {
        {"+5", 10, 0, 5},
        {"5", 10, 0, 5},
        {"+0x10", 0, 0, 16},
        {"+", 10, BOOT_EINVAL, 0},
        {"++5", 10, BOOT_EINVAL, 0},
        {"+18446744073709551616", 10, BOOT_ERANGE, 0},
    };
    for (const StrictCase &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        u64 out = kUntouched;
        EXPECT_EQ(parse_u64_strict_plus(c.s, c.base, &out), c.result);
        EXPECT_EQ(out, c.result == 0 ? c.value : kUntouched);
    }
}

// There is no error result: an input without digits gives value 0 and end 0, so only the end tells
// it from a real "0".
struct LenientCase {
    const char *s;
    unsigned base;
    u64 value;
    int end; // offset of the first byte not used
};

TEST(NumberParse, LenientTable)
{
    const LenientCase cases[] = {
        {"0x,38400", 16, 0, 2},   // base 16 skips the prefix whatever follows
        {"0x,38400", 0, 0, 1},    // base 0 reads octal 0 and stops at the x
        {"0x1fz", 0, 31, 4},
        {"0xA", 0, 10, 3},
        {"077", 0, 63, 3},
        {"09", 0, 0, 1},
        {"9", 0, 9, 1},
        {"123abc", 10, 123, 3},
        {"ff", 16, 255, 2},
        {"", 10, 0, 0},
        {",", 0, 0, 0},
        {"18446744073709551616", 10, 0, 20}, // wraps modulo 2^64
        {"18446744073709551617", 10, 1, 20},
    };
    for (const LenientCase &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\" base " + std::to_string(c.base));
        char *end = nullptr;
        EXPECT_EQ(parse_u64_lenient(c.s, &end, c.base), c.value);
        EXPECT_EQ(end - c.s, c.end);
        // The end pointer is optional, and leaving it out must not change the value.
        EXPECT_EQ(parse_u64_lenient(c.s, nullptr, c.base), c.value);
    }
}

TEST(NumberParse, SignedLenientTable)
{
    // A lone "-" is consumed although no digit follows, hence end 1. In the last row the magnitude
    // 2^63, negated modulo 2^64, is 2^63 again, the bit pattern of the lowest s64.
    struct {
        const char *s;
        s64 value;
        int end;
    } cases[] = {
        {"-5", -5, 2},
        {"5,", 5, 1},
        {"-0x10", -16, 5},
        {"+5", 0, 0},  // no '+' accepted
        {"-", 0, 1},
        {"-9223372036854775808", (s64)0x8000000000000000ull, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        char *end = nullptr;
        EXPECT_EQ(parse_s64_lenient(c.s, &end, 0), c.value);
        EXPECT_EQ(end - c.s, c.end);
    }
}

TEST(NumberParse, SizeTable)
{
    // Each suffix step shifts by 10 more bits, from k at 10 to E at 60, in either case. "16E" is
    // 2^4 shifted by 60, which is 2^64 and so 0, yet the suffix still counts as used.
    struct {
        const char *s;
        u64 value;
        int end;
    } cases[] = {
        {"4G", 4ull << 30, 2},
        {"4X", 4, 1},       // no suffix: the end stays at the X
        {"16", 16, 2},
        {"1k", 1ull << 10, 2},
        {"1K", 1ull << 10, 2},
        {"3m", 3ull << 20, 2},
        {"2T", 2ull << 40, 2},
        {"1p", 1ull << 50, 2},
        {"1E", 1ull << 60, 2},
        {"0x10M", 16ull << 20, 5},
        {"010k", 8ull << 10, 4},
        {"16E", 0, 3},      // shifted out modulo 2^64
        {"512Mx", 512ull << 20, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        char *end = nullptr;
        EXPECT_EQ(parse_size(c.s, &end), c.value);
        EXPECT_EQ(end - c.s, c.end);
        EXPECT_EQ(parse_size(c.s, nullptr), c.value);
    }
}

TEST(NumberParse, DecimalIntTable)
{
    // Parsing stops at the first non-digit, so "0x10" yields its leading 0, and an empty or signed
    // string also yields 0. 4294967297 is 2^32 + 1 and wraps to 1.
    struct {
        const char *s;
        int value;
    } cases[] = {
        {"123", 123}, {"12a3", 12}, {"", 0}, {"-5", 0}, {"+5", 0}, {"0x10", 0},
        {"2147483647", 2147483647},
        {"4294967297", 1}, // wraps instead of overflowing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        EXPECT_EQ(parse_decimal_int(c.s), c.value);
    }
}

} // namespace
