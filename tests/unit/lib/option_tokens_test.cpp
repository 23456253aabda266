// Token routines: blanks, comma lists, name=value tokens, integer lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdline.h"
#include "guard_page.h"

namespace {

// Checks the routines that cut option text into pieces, mostly by comparing both the result and
// the text left over. next_param returns the start of the next token, take_int_option moves the
// caller's pointer, and take_int_list returns the place where it stopped. These three take
// writable strings, so the tests hand them copies or local arrays. Output slots are preloaded with
// a pattern so that a store that should not happen shows up.
TEST(OptionTokens, SkipBlanksStopsAtFirstNonBlank)
{
    // A space, the five control blanks and 0xa0 make seven bytes, so the scan stops at the x at
    // index 7. 0xa0 is negative where char is signed, so it has to be classified as an unsigned
    // value.
    const char s[] = " \t\n\v\f\r\xa0x y";
    EXPECT_EQ(skip_blanks(s), s + 7);
    const char none[] = "x ";
    EXPECT_EQ(skip_blanks(none), none);
    const char only[] = "  \x01";
    EXPECT_EQ(skip_blanks(only), only + 2); // control bytes other than 9..13 are not blank
    const char empty[] = "";
    EXPECT_EQ(skip_blanks(empty), empty);
}

TEST(OptionTokens, OptionListHasTable)
{
    // Only a whole item between commas matches: "nochunks" and "xnochunk" contain the option but
    // are different items. An empty list has no items, not even an empty one.
    struct {
        const char *list, *option;
        bool found;
    } cases[] = {
        {"debug,nochunk", "nochunk", true},
        {"nochunks", "nochunk", false},
        {"nochunk", "nochunk", true},
        {"nochunk,debug", "nochunk", true},
        {"a,nochunk,b", "nochunk", true},
        {"xnochunk", "nochunk", false},
        {"no,chunk", "nochunk", false},
        {"nochun", "nochunk", false},
        {"", "nochunk", false},
        {"", "", false},
        {",,", "nochunk", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("list \"") + c.list + "\" option \"" + c.option + "\"");
        EXPECT_EQ(option_list_has(c.list, c.option), c.found);
    }
}

// A null value and an empty one differ: "flag" has no '=', while "a=" has one with nothing after
// it.
struct ParamCase {
    const char *args;
    const char *param;
    const char *value; // nullptr: no '='
    const char *rest;
};

// Quotes around the token or around the value are removed, and blanks inside them do not end the
// token. In the second row the opening quote is dropped, the blank after b is kept, and the
// closing quote ends the value "b c", leaving "d".
const ParamCase kParamCases[] = {
    {"a=\"b c\" d", "a", "b c", "d"},
    {"\"a=b c\" d", "a", "b c", "d"},   // quotes around the whole token
    {"a=1 b=2", "a", "1", "b=2"},
    {"flag  \t rest", "flag", nullptr, "rest"},
    {"a=b\xa0" "c", "a", "b", "c"},     // 0xa0 is blank
    {"a=", "a", "", ""},
    {"=x y", "=x", nullptr, "y"},        // an '=' at index 0 does not split
    {"a=b=c", "a", "b=c", ""},
    {"a=\"b", "a", "b", ""},             // unterminated quote runs to the end
    {"a=\"b c d", "a", "b c d", ""},
    {"\"", "", nullptr, ""},
    {"\"\"", "", nullptr, ""},
    {"", "", nullptr, ""},
    {"x\"y z\"w v", "x\"y z\"w", nullptr, "v"}, // quotes inside keep blanks, stay in the token
};

TEST(OptionTokens, NextParamTable)
{
    for (const ParamCase &c : kParamCases) {
        SCOPED_TRACE(std::string("args \"") + c.args + "\"");
        // A copy with a guard byte on each side.
        std::vector<char> buf(strlen(c.args) + 3, '#');
        // The text and its terminator start at index 1, so the first and last of the strlen + 3
        // bytes keep their '#'.
        memcpy(buf.data() + 1, c.args, strlen(c.args) + 1);
        char *args = buf.data() + 1;
        // value starts as a non-null pointer, so the null check below passes only if next_param
        // stored the null itself.
        char *param = nullptr, *value = reinterpret_cast<char *>(1);
        char *rest = next_param(args, &param, &value);
        EXPECT_STREQ(param, c.param);
        if (c.value)
            EXPECT_STREQ(value, c.value);
        else
            EXPECT_EQ(value, nullptr);
        EXPECT_STREQ(rest, c.rest);
        EXPECT_GE(rest, args);
        // At the end of the line rest points at the terminator, not past it, which is what lets a
        // caller loop until *p is 0.
        EXPECT_LE(rest, args + strlen(c.args));
        EXPECT_EQ(buf.front(), '#');
        EXPECT_EQ(buf.back(), '#');
    }
}

TEST(OptionTokens, NextParamWalksAWholeLine)
{
    char line[] = "nokaslr memmap=\"1G$4G\"  \"quoted=with blank\" last";
    std::vector<std::pair<std::string, std::string>> got;
    // The loop ends only because each call moves p forward, and blanks after a token are skipped
    // before it returns.
    for (char *p = line; *p;) {
        char *param, *value;
        p = next_param(p, &param, &value);
        got.emplace_back(param, value ? value : "<none>");
    }
    std::vector<std::pair<std::string, std::string>> want = {
        {"nokaslr", "<none>"}, {"memmap", "1G$4G"}, {"quoted", "with blank"}, {"last", "<none>"}};
    EXPECT_EQ(got, want);
}

TEST(OptionTokens, TakeIntOptionTable)
{
    // kind is 0 for no number, 1 for a number alone, 2 when a comma followed and was consumed, and
    // 3 when a '-' follows and is left in place. For "12,3" the result is 2 and the rest is "3";
    // for "1-5" it is 3 and the rest is "-5".
    struct {
        const char *s;
        int kind;
        int out; // kUntouched when not written
        const char *rest;
    } cases[] = {
        {"12", 1, 12, ""},
        {"12,3", 2, 12, "3"},
        {"1-5", 3, 1, "-5"},          // the '-' of a range is not consumed
        {"-7,1", 2, -7, "1"},
        {"0x10,", 2, 16, ""},
        {"010", 1, 8, ""},
        {"5x", 1, 5, "x"},
        {"4294967297", 1, 1, ""},     // truncated to int
        {"x", 0, 0, "x"},             // no digit: out receives 0
        {"-", 0, 0, "-"},
        {",1", 0, 0, ",1"},
        {"", 0, 0x5a5a, ""},          // empty: out untouched
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        std::string copy = c.s;
        char *p = copy.data();
        int out = 0x5a5a;
        EXPECT_EQ(take_int_option(&p, &out), c.kind);
        EXPECT_EQ(out, c.out);
        EXPECT_STREQ(p, c.rest);
    }
}

TEST(OptionTokens, TakeIntOptionWithoutStringOrOutput)
{
    // A null string acts like an empty one: 0 is returned and out keeps its 7.
    char *none = nullptr;
    int out = 7;
    EXPECT_EQ(take_int_option(&none, &out), 0);
    EXPECT_EQ(out, 7);
    char s[] = "3,4";
    char *p = s;
    // Without an output the number is still parsed and skipped, together with its comma.
    EXPECT_EQ(take_int_option(&p, nullptr), 2);
    EXPECT_STREQ(p, "4");
}

// n is the size of the whole array, count slot included, so at most n - 1 values fit.
struct ListCase {
    const char *s;
    int n;
    std::vector<int> ints; // ints[0] = count, then the values
    const char *rest;
};

// A range cut by the capacity is still consumed whole: "1-100,7" with n 4 stores 1, 2, 3 and
// leaves "7". A range that is malformed or runs backwards is left unread from its first number, so
// "3,5-2" stores only 3. The range ending at 2147483647 must finish without stepping an int past
// its maximum.
const ListCase kListCases[] = {
    {"1,2,3", 10, {3, 1, 2, 3}, ""},
    {"1,2,3", 3, {2, 1, 2}, "3"},            // at most n - 1 values
    {"1,2,3", 1, {0}, "1,2,3"},
    {"1-4,7", 10, {5, 1, 2, 3, 4, 7}, ""},
    {"1-100,7", 4, {3, 1, 2, 3}, "7"},     // a range is bounded by the capacity too
    {"0-2147483647", 3, {2, 0, 1}, ""},
    {"5-5", 10, {1, 5}, ""},
    {"-3--1", 10, {3, -3, -2, -1}, ""},
    {"2147483646-2147483647", 10, {2, 2147483646, 2147483647}, ""},
    {"1-3-5", 10, {3, 1, 2, 3}, "-5"},
    {"5-2,7", 10, {0}, "5-2,7"},             // upper bound below start ends the list
    {"3,5-2", 10, {1, 3}, "5-2"},
    {"1-", 10, {0}, "1-"},
    {"1-x", 10, {0}, "1-x"},
    {"1,x", 10, {1, 1}, "x"},
    {"7 8", 10, {1, 7}, " 8"},
    {"", 10, {0}, ""},
    {",,,", 10, {0}, ",,,"},
    {"1,2,", 10, {2, 1, 2}, ""},
};

TEST(OptionTokens, TakeIntListTable)
{
    for (const ListCase &c : kListCases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\" n " + std::to_string(c.n));
        std::string copy = c.s;
        // Four elements beyond n keep the pattern and reveal an overrun.
        std::vector<int> ints(c.n + 4, 0x5a5a5a5a);
        char *rest = take_int_list(copy.data(), c.n, ints.data());
        std::vector<int> got(ints.begin(), ints.begin() + 1 + ints[0]);
        EXPECT_EQ(got, c.ints);
        EXPECT_STREQ(rest, c.rest);
        // The count is written even when n is 0, so the check never starts before index 1.
        for (int i = c.n > 0 ? c.n : 1; i < (int)ints.size(); i++)
            ASSERT_EQ(ints[i], 0x5a5a5a5a) << "element " << i << " written beyond n";
    }
}

TEST(OptionTokens, TakeIntListCountOnlyWritesOnlyTheCount)
{
    // With n 0 the list is only counted: "1,2,5-9" is 1 + 1 + 5 = 7. The range 0-2147483647 holds
    // 2^31 numbers, one more than an int can count, so the count stays at the maximum.
    struct {
        const char *s;
        int count;
    } cases[] = {
        {"1,2,5-9", 7},
        {"", 0},
        {"0-2147483647,1", 2147483647}, // saturates
        {"4-1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.s + "\"");
        std::string copy = c.s;
        // The count slot starts at -1, so an expected 0 must really have been written.
        int ints[2] = {-1, 0x5a5a5a5a};
        take_int_list(copy.data(), 0, ints);
        EXPECT_EQ(ints[0], c.count);
        EXPECT_EQ(ints[1], 0x5a5a5a5a);
    }
}

// The array ends at a guard page: a store one element past n faults.
TEST(OptionTokens, TakeIntListNeverStoresPastCapacity)
{
    // Each input is a run of consecutive numbers longer than any capacity.
    const char *inputs[] = {"1-1000000", "0,1,2,3,4,5,6,7,8,9,10", "1-3,4-9,10-20", "-5-5"};
    for (int n : {1, 2, 8}) {
        GuardedBuffer mem(n * sizeof(int));
        // The buffer ends on a page boundary and its length is a multiple of sizeof(int), so its
        // start is aligned for int.
        int *ints = reinterpret_cast<int *>(mem.data());
        for (const char *in : inputs) {
            SCOPED_TRACE(std::string("\"") + in + "\" n " + std::to_string(n));
            std::string copy = in;
            take_int_list(copy.data(), n, ints);
            EXPECT_EQ(ints[0], n - 1);
            // The inputs start at different numbers, so values are compared with the first one
            // stored: "-5-5" with n 8 gives -5 to 1.
            for (int i = 1; i < n; i++)
                EXPECT_EQ(ints[i], ints[1] + i - 1);
        }
    }
}

} // namespace
