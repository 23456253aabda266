// The setup's formatter: conversions, flags, width, precision, qualifiers.
#include <gtest/gtest.h>

#include <string>

#include "setup_console.h"

namespace {

// Every call also checks the return value, which must equal the length of the text without its
// terminating NUL. The buffer holds 256 bytes, so expected texts must stay shorter than that.
template <typename... A> std::string fmt(const char *f, A... a)
{
    char buf[256];
    int n = setup_sprintf(buf, f, a...);
    EXPECT_EQ((size_t)n, std::string(buf).size());
    return buf;
}

TEST(SetupPrintf, Conversions)
{
    EXPECT_EQ(fmt("%5d|", 42), "   42|");
    EXPECT_EQ(fmt("%-5d|", 42), "42   |");
    EXPECT_EQ(fmt("%05d", -42), "-0042");
    EXPECT_EQ(fmt("%#x", 255), "0xff");
    EXPECT_EQ(fmt("%#X", 255), "0XFF");
    EXPECT_EQ(fmt("%#o", 8), "010");
    EXPECT_EQ(fmt("%p", (void *)(uptr)0x1234), "00001234");
    // The h qualifier keeps the low 16 bits: 0x1ffff becomes 0xffff, which is -1 signed and 65535
    // unsigned.
    EXPECT_EQ(fmt("%hd %hu", 0x1ffff, 0x1ffff), "-1 65535");
    EXPECT_EQ(fmt("%.2s|", "abc"), "ab|");
    EXPECT_EQ(fmt("%-3c|", 'z'), "z  |");
    EXPECT_EQ(fmt("%3c|", 'z'), "  z|");
    EXPECT_EQ(fmt("%y"), "%y");
    EXPECT_EQ(fmt("ab%"), "ab%");
    EXPECT_EQ(fmt("%+d % d %d", 5, 5, -5), "+5  5 -5");
    EXPECT_EQ(fmt("%u", 0xffffffffu), "4294967295");
    EXPECT_EQ(fmt("%d", (int)0x80000000), "-2147483648");
    EXPECT_EQ(fmt("%*d|%-*d|", 4, 7, -4, 7), "   7|7   |");
    // A negative precision taken from an argument counts as none given, so the second 7 gets no
    // zeros.
    EXPECT_EQ(fmt("%.3d %.*d", 7, -1, 7), "007 7");
    EXPECT_EQ(fmt("%-6s|%6s|", "ab", "ab"), "ab    |    ab|");
    EXPECT_EQ(fmt("%03X %4dx%-7s", 0xf00, 80, "25"), "F00   80x25     ");
    EXPECT_EQ(fmt("%%%ld%Lx", 3, 0xab), "%3ab");
    // The 0 flag still pads to the width when a precision is given, unlike standard C, which would
    // pad with blanks.
    EXPECT_EQ(fmt("%08.3x", 0x1f), "0000001f");
}

TEST(SetupPrintf, CountConversionStoresCharactersSoFar)
{
    int n = -1;
    EXPECT_EQ(fmt("abc%n%d", &n, 12), "abc12");
    EXPECT_EQ(n, 3);
}

} // namespace
