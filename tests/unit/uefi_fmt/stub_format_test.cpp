// The formatter: its own table of conversions and departures from C, the
// bounded-buffer contract with the buffer's end against an inaccessible
// page, and generated cases compared with the C library where both agree.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "stub_format.h"

namespace {

// One page of memory followed by an inaccessible one. at(n) is an n-byte
// buffer ending at the inaccessible page: a write at index n faults.
class GuardPage {
public:
    // Maps two adjacent pages and revokes all access to the second, so the first byte past the
    // usable page faults on a read as well as on a write.
    GuardPage()
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            abort();
        base_ = static_cast<char *>(m);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0)
            abort();
    }
    ~GuardPage() { munmap(base_, 2 * page_); }
    // Buffers of different sizes end at the same address and share memory, so a new call
    // overwrites the contents of an earlier buffer. n must not exceed the page size; an n of 0
    // gives the first inaccessible byte, where even a one-byte write faults.
    char *at(size_t n)
    {
        char *p = base_ + page_ - n;
        // The nonzero fill makes a terminator that was never written visible: a stale zero here
        // would pass for the formatter's NUL.
        memset(p, 0x7e, n);
        return p;
    }
    size_t page() const { return page_; }

private:
    size_t page_;
    char *base_;
};

GuardPage &guard()
{
    static GuardPage g;
    return g;
}

using Call = std::function<int(char *, size_t)>;

// ret is the formatter's return value, the length of the complete output without the NUL, so it
// can exceed stored.size() when the buffer was short.
struct Result {
    int ret;
    std::string stored; // bytes before the terminating NUL position
};

// Runs the call into an n-byte guarded buffer and checks the terminator.
Result run(const Call &call, size_t n)
{
    char *buf = guard().at(n);
    Result r;
    r.ret = call(buf, n);
    // With no room there is no terminator to look for, and n - 1 below would wrap around.
    if (n == 0) {
        r.stored.clear();
        return r;
    }
    // The NUL belongs after the text or, when the text is cut, in the last byte. A result of 6 in
    // a 4-byte buffer gives index 3; in a 256-byte buffer it gives index 6.
    size_t end = static_cast<size_t>(r.ret) < n - 1 ? static_cast<size_t>(r.ret) : n - 1;
    EXPECT_EQ(buf[end], 0) << "no NUL at index " << end;
    // The explicit length keeps NUL bytes that belong to the output, as in the %c case with value
    // 0.
    r.stored.assign(buf, end);
    return r;
}

struct Case {
    int line;
    std::string want; // complete output (may hold NUL bytes)
    Call call;
};

// Taking the length from sizeof keeps embedded NULs: "\0" becomes a one-byte string rather than an
// empty one. The lambda captures nothing, so its arguments must be constants or objects at
// namespace scope, which is why the texts below are declared there.
#define F(want, ...) \
    Case { __LINE__, std::string(want, sizeof(want) - 1), [](char *b, size_t n) { return stub_snprintf(b, n, __VA_ARGS__); } }

const u16 TEXT_A_E_EURO[] = {0x41, 0xe9, 0x20ac, 0};
const u16 TEXT_LONE_HIGH[] = {0xd800, 0};
const u16 TEXT_LONE_LOW[] = {0x41, 0xdc00, 0x42, 0};
const u16 TEXT_PAIR[] = {0xd83d, 0xde00, 0};
const u16 TEXT_A_EURO[] = {0x41, 0x20ac, 0};
const u16 TEXT_ABC_PAIR[] = {0x41, 0x42, 0x43, 0xd83d, 0xde00, 0};
const u16 TEXT_ABC_HIGH_D[] = {0x41, 0x42, 0x43, 0xd800, 0x44, 0};
const u16 TEXT_A_E[] = {0x41, 0xe9, 0};
const u16 TEXT_HIGH_HIGH_LOW[] = {0xd800, 0xd83d, 0xde00, 0};
// The last and first code points of each UTF-8 length, either side of the
// surrogates, and the pairs at both ends of the supplementary planes.
const u16 TEXT_1_2_BYTES[] = {0x7f, 0x80, 0};
const u16 TEXT_2_3_BYTES[] = {0x7ff, 0x800, 0};
const u16 TEXT_AROUND_SURROGATES[] = {0xd7ff, 0xe000, 0xffff, 0};
const u16 TEXT_PAIRS_AT_THE_ENDS[] = {0xd800, 0xdc00, 0xdbff, 0xdfff, 0};
const char *const NULL_STR = nullptr;
const u16 *const NULL_WSTR = nullptr;

const std::vector<Case> &table()
{
    static const std::vector<Case> cases = {
        // Widths, flags and signs.
        F("  5", "%3u", 5u),
        F("5  |", "%-3u|", 5u),
        F("005", "%03u", 5u),
        F("+5", "%+d", 5),
        F(" 5", "% d", 5),
        F("5", "%+u", 5u),
        F("+5", "% +d", 5),
        F("-5", "%+d", -5),
        F("-0003", "%05d", -3),
        F("+3   |", "%-+5d|", 3),
        F("7   ", "%*d", -4, 7),
        F("   7", "%*d", 4, 7),
        // Zero and precision.
        F("", "%.0u", 0u),
        F("0", "%u", 0u),
        F("32", "%.0hhu", 32),
        F("", "%.0hhu", 0),
        F("", "%.u", 0u),
        F("00042", "%.5d", 42),
        F("-00042", "%.5d", -42),
        F("   005", "%06.3x", 5u),
        F("42", "%.*d", -3, 42),
        // Lengths.
        F("0", "%hhu", 256),
        F("-1", "%hhd", 255),
        F("-1", "%hd", 65535),
        F("65535", "%hu", 65535),
        F("5", "%d", 0x100000005ll),
        F("-1", "%i", -1),
        F("-9223372036854775808", "%ld", LLONG_MIN),
        F("-9223372036854775808", "%lld", LLONG_MIN),
        F("9223372036854775807", "%lli", LLONG_MAX),
        F("18446744073709551615", "%lu", ~0ull),
        F("4294967295", "%u", ~0u),
        F("10000", "%lu", 10000ull),
        F("100000000", "%lu", 100000000ull),
        F("281474976710656", "%lu", 1ull << 48),
        F("4294967296", "%lu", 1ull << 32),
        F("65536", "%lu", 65536ull),
        F("ffffffffffffffff", "%lx", ~0ull),
        F("1777777777777777777777", "%lo", ~0ull),
        // Alternate forms.
        F("0x0", "%#x", 0u),
        F("", "%#.0x", 0u),
        F("0xff", "%#x", 255u),
        F("0XFF", "%#X", 255u),
        F("0x000000ff", "%#010x", 255u),
        F("010", "%#o", 8u),
        F("0", "%#o", 0u),
        F("0", "%#.0o", 0u),
        F("0012", "%#.4o", 10u),
        F("5", "%#d", 5),
        F("00001234", "%08lx", 0x1234ull),
        F("1f      |", "%-08x|", 0x1fu),
        F("DEADBEEF", "%X", 0xdeadbeefu),
        // Pointers.
        F("0000000000001234", "%p", reinterpret_cast<void *>(0x1234)),
        F("0x0000000000001234", "%#p", reinterpret_cast<void *>(0x1234)),
        F("1234", "%.0p", reinterpret_cast<void *>(0x1234)),
        F("ffffffffffffffff", "%p", reinterpret_cast<void *>(~0ull)),
        // Characters and strings.
        F("x", "%c", 'x'),
        F("  x|", "%3c|", 'x'),
        F("x  |", "%-3c|", 'x'),
        F("A", "%c", 0x141),
        F("\0", "%c", 0),
        F("abc", "%s", "abc"),
        F("  abc", "%5s", "abc"),
        F("abc  |", "%-5s|", "abc"),
        F("  abc", "%05s", "abc"),
        F("ab", "%.2s", "abc"),
        F("", "%.0s", "abc"),
        F("abc", "%.*s", -1, "abc"),
        F("(null)", "%s", NULL_STR),
        F("", "%.5s", NULL_STR),
        F("(null)", "%.6s", NULL_STR),
        F("  (null)", "%8s", NULL_STR),
        F("(null)", "%ls", NULL_WSTR),
        F("", "%.3ls", NULL_WSTR),
        // UTF-16 text.
        F("A\xc3\xa9\xe2\x82\xac", "%ls", TEXT_A_E_EURO),
        F("\xef\xbf\xbd", "%ls", TEXT_LONE_HIGH),
        F("A\xef\xbf\xbd" "B", "%ls", TEXT_LONE_LOW),
        F("\xf0\x9f\x98\x80", "%ls", TEXT_PAIR),
        F("\xef\xbf\xbd\xf0\x9f\x98\x80", "%ls", TEXT_HIGH_HIGH_LOW),
        F("A", "%.*ls", 3, TEXT_A_EURO),
        F("A\xe2\x82\xac", "%.*ls", 4, TEXT_A_EURO),
        F("", "%.3ls", TEXT_PAIR),
        F("ABC", "%.6ls", TEXT_ABC_PAIR),
        F("ABC\xf0\x9f\x98\x80", "%.7ls", TEXT_ABC_PAIR),
        F("ABC", "%.6ls", TEXT_ABC_HIGH_D),
        F("ABC\xef\xbf\xbd" "D", "%.8ls", TEXT_ABC_HIGH_D),
        F("\x7f\xc2\x80", "%ls", TEXT_1_2_BYTES),
        F("\x7f", "%.2ls", TEXT_1_2_BYTES),
        F("\xdf\xbf\xe0\xa0\x80", "%ls", TEXT_2_3_BYTES),
        F("\xdf\xbf", "%.4ls", TEXT_2_3_BYTES),
        F("\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf", "%ls", TEXT_AROUND_SURROGATES),
        F("\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "%ls", TEXT_PAIRS_AT_THE_ENDS),
        F("   A\xc3\xa9|", "%6ls|", TEXT_A_E),
        F("A\xc3\xa9   |", "%-6ls|", TEXT_A_E),
        F("\xe2\x82\xac", "%lc", 0x20ac),
        F("\x7f", "%lc", 0x7f),
        F("\xc2\x80", "%lc", 0x80),
        F("\xdf\xbf", "%lc", 0x7ff),
        F("\xe0\xa0\x80", "%lc", 0x800),
        F("\xc3\xa9", "%lc", 0x100e9),
        F("", "%lc", 0),
        F("\xef\xbf\xbd", "%lc", 0xdc00),
        F("  \xe2\x82\xac", "%5lc", 0x20ac),
        // Literal percent and unsupported conversions.
        F("100%", "100%%"),
        F("%d", "%%d"),
        F("a", "a%zub", 5u),
        F("x", "x%f", 1.0),
        F("n", "n%n", nullptr),
        F("-", "-%-%"),
        F("w", "w%5%"),
        F("abc", "abc%"),
        F("q", "q%lq"),
        F("v", "v%j", 1),
    };
    return cases;
}

std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    // As a signed char, 0xc3 would be sign-extended to ffffffc3 and no longer fit the two digits,
    // space and NUL that b holds.
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x ", c);
        out += b;
    }
    return out;
}

TEST(StubFormat, Conversions)
{
    for (const Case &c : table()) {
        SCOPED_TRACE(testing::Message() << "case at line " << c.line);
        Result r = run(c.call, 256);
        EXPECT_EQ(r.ret, static_cast<int>(c.want.size()));
        EXPECT_EQ(hex(r.stored), hex(c.want));
    }
}

// Every case into every buffer size from 0 to one past its length: the
// stored bytes are a prefix of the full output (whole UTF-8 characters
// only) and the result never changes.
TEST(StubFormat, EveryBufferSize)
{
    for (const Case &c : table()) {
        // The upper end, the length plus one, is the first size that holds the text and its NUL;
        // the length itself is one byte short.
        for (size_t n = 0; n <= c.want.size() + 1; n++) {
            SCOPED_TRACE(testing::Message() << "case at line " << c.line << ", size " << n);
            Result r = run(c.call, n);
            ASSERT_EQ(r.ret, static_cast<int>(c.want.size()));
            const size_t room = n ? n - 1 : 0;
            ASSERT_LE(r.stored.size(), room);
            // Bytes of characters that did not fit become one NUL; compare
            // up to the first NUL the formatter did not take from the text.
            std::string got = r.stored;
            std::string want = c.want.substr(0, got.size());
            for (size_t i = 0; i < got.size(); i++) {
                // For the six bytes of TEXT_A_E_EURO in a 5-byte buffer, A and the two-byte
                // character fill 3 of the 4 usable bytes and the euro sign does not fit. The byte
                // at index 3 must then be NUL, and both strings are cut to 3 bytes. A NUL that
                // belongs to the text equals want[i] and does not end the comparison.
                if (got[i] != want[i]) {
                    ASSERT_EQ(got[i], 0) << hex(got) << " vs " << hex(c.want);
                    got.resize(i);
                    want.resize(i);
                    break;
                }
            }
            ASSERT_EQ(got, want);
            // What remains of the stored text is never a cut UTF-8 sequence.
            size_t k = got.size();
            size_t cont = 0;
            // Steps back over trailing continuation bytes (10xxxxxx), so that got[k - 1] is the
            // lead byte they belong to, or an ASCII byte.
            while (k > 0 && (static_cast<unsigned char>(got[k - 1]) & 0xc0) == 0x80) {
                k--;
                cont++;
            }
            if (k > 0 && (static_cast<unsigned char>(got[k - 1]) & 0xc0) == 0xc0) {
                const unsigned char lead = static_cast<unsigned char>(got[k - 1]);
                const size_t need = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : 1;
                ASSERT_EQ(cont, need) << hex(got);
            }
        }
    }
}

TEST(StubFormat, ShortBuffers)
{
    Result r = run([](char *b, size_t n) { return stub_snprintf(b, n, "abcdef"); }, 4);
    EXPECT_EQ(r.ret, 6);
    EXPECT_EQ(r.stored, "abc");

    char *buf = guard().at(3);
    // The two-byte character would need indexes 1 and 2 and leave no place for the NUL, so it is
    // dropped whole; the fixed-length comparison checks that both bytes after A were zeroed.
    EXPECT_EQ(stub_snprintf(buf, 3, "%ls", TEXT_A_E), 3);
    EXPECT_EQ(std::string(buf, 3), std::string("A\0\0", 3));

    // Size 0: the buffer is not touched at all (it is the guard page).
    char *none = guard().at(0);
    EXPECT_EQ(stub_snprintf(none, 0, "%s=%d", "value", 12345), 11);
    EXPECT_EQ(stub_snprintf(nullptr, 0, "%ls", TEXT_A_E_EURO), 6);

    // The result counts beyond the buffer even for wide fields.
    buf = guard().at(8);
    // 99 spaces and the digit make 100; seven spaces and the NUL fill the buffer.
    EXPECT_EQ(stub_snprintf(buf, 8, "%100d", 1), 100);
    EXPECT_EQ(std::string(buf), std::string(7, ' '));
}

// On ABIs where va_list is an array type, such as x86-64 System V, the callee reads through the
// caller's own list. The second call gets 7 and "x" again only if the formatter works on a copy.
TEST(StubFormat, CallersListIsNotAdvanced)
{
    struct Local {
        static void check(const char *fmt, ...)
        {
            va_list ap;
            va_start(ap, fmt);
            char a[32], b[32];
            stub_vsnprintf(a, sizeof(a), fmt, ap);
            stub_vsnprintf(b, sizeof(b), fmt, ap);
            va_end(ap);
            EXPECT_STREQ(a, "7 x");
            EXPECT_STREQ(b, "7 x");
        }
    };
    Local::check("%d %s", 7, "x");
}

// Generated formats over the conversions where this formatter and C agree:
// d i u o x X with any flags, widths, precisions and lengths ('#' on x or X
// only for nonzero values), and c and s without the flags C leaves
// undefined for them.
TEST(StubFormat, AgreesWithTheCLibrary)
{
    // The fixed seed repeats the same cases in each run, so a failure can be reproduced.
    std::mt19937_64 rng(42);
    auto pick = [&](u64 n) { return rng() % n; };
    const char *strings[] = {"", "a", "hello", "0123456789abcdef", "with space"};
    const u64 interesting[] = {0, 1, 7, 8, 9, 10, 15, 16, 99, 100, 255, 256, 9999, 10000, 65535, 65536,
                               0x7fffffff, 0x80000000, 0xffffffff, 0x100000000, 99999999999ull,
                               0x7fffffffffffffff, 0x8000000000000000, ~0ull, 1ull << 48, 281474976710655ull};
    int compared = 0;
    for (int iter = 0; iter < 100000; iter++) {
        const char convs[] = "diuoxXcs";
        const char conv = convs[pick(8)];
        const bool text = conv == 'c' || conv == 's';
        std::string fmt = "<%";
        const char flag_chars[] = "-+ #0";
        for (int f = 0, nf = static_cast<int>(pick(4)); f < nf; f++) {
            char fc = flag_chars[pick(5)];
            if (text && fc != '-')
                continue;
            if (fc == '#' && (conv == 'd' || conv == 'i' || conv == 'u'))
                continue;
            fmt += fc;
        }
        bool star_w = false, star_p = false;
        int w = 0, p = 0;
        switch (pick(4)) {
        case 1:
            fmt += std::to_string(pick(25));
            break;
        case 2:
            fmt += '*';
            star_w = true;
            // Ranges from -20 to 20; a negative width argument means left alignment in its
            // absolute width.
            w = static_cast<int>(pick(41)) - 20;
            break;
        default:
            break;
        }
        if (conv != 'c') {
            switch (pick(5)) {
            case 1:
                fmt += '.';
                break;
            case 2:
                fmt += '.' + std::to_string(pick(25));
                break;
            case 3:
                fmt += ".*";
                star_p = true;
                p = static_cast<int>(pick(41)) - 20;
                break;
            default:
                break;
            }
        }
        const char *lens[] = {"", "hh", "h", "l", "ll"};
        const char *len = text ? "" : lens[pick(5)];
        fmt += len;
        fmt += conv;
        fmt += '>';
        const bool wide = len[0] == 'l';

        // A third of the values come from the edge list. The others are shifted right by 0 to 63
        // bits, which spreads them over all magnitudes; unshifted random numbers would nearly all
        // be huge.
        u64 v = pick(3) == 0 ? interesting[pick(sizeof(interesting) / sizeof(interesting[0]))] : rng() >> pick(64);
        if (pick(4) == 0)
            v = 0 - v;
        const char *s = strings[pick(5)];
        // The value has to be cut to the conversion's length first: 256 under %#hhx is printed as
        // 0 and must be skipped as well.
        if ((conv == 'x' || conv == 'X') && fmt.find('#') != std::string::npos) {
            // C prints a zero without the prefix; this formatter with it.
            u64 eff = wide ? v : len[0] == 'h' ? (len[1] == 'h' ? static_cast<u8>(v) : static_cast<u16>(v)) : static_cast<u32>(v);
            if (eff == 0)
                continue;
        }

        // Arguments must reach both functions in the order the format consumes them, width,
        // precision, value, and with the type it reads: 64 bits for l and ll, int for the rest. A
        // mismatch would be undefined behaviour in the C library.
        auto call = [&](auto &&fn) {
            if (conv == 's') {
                if (star_w && star_p) return fn(w, p, s);
                if (star_w) return fn(w, s);
                if (star_p) return fn(p, s);
                return fn(s);
            }
            if (wide) {
                const long long lv = static_cast<long long>(v);
                if (star_w && star_p) return fn(w, p, lv);
                if (star_w) return fn(w, lv);
                if (star_p) return fn(p, lv);
                return fn(lv);
            }
            const int iv = static_cast<int>(static_cast<u32>(v));
            if (star_w && star_p) return fn(w, p, iv);
            if (star_w) return fn(w, iv);
            if (star_p) return fn(p, iv);
            return fn(iv);
        };

        char want[512];
        const int want_ret = call([&](auto... a) { return snprintf(want, sizeof(want), fmt.c_str(), a...); });
        ASSERT_GE(want_ret, 0);
        // One case in three gets a size from 0 to the full length plus one, so truncation is
        // compared as well; 300 leaves room for the longest result.
        const size_t n = pick(3) == 0 ? pick(static_cast<u64>(want_ret) + 2) : 300;
        char *buf = guard().at(n);
        const int got_ret = call([&](auto... a) { return stub_snprintf(buf, n, fmt.c_str(), a...); });
        ASSERT_EQ(got_ret, want_ret) << fmt << " value " << v;
        if (n > 0) {
            const size_t stored = static_cast<size_t>(want_ret) < n - 1 ? static_cast<size_t>(want_ret) : n - 1;
            ASSERT_EQ(std::string(buf, stored + 1), std::string(want, stored) + '\0')
                << fmt << " value " << v << " size " << n;
        }
        compared++;
    }
    EXPECT_GT(compared, 90000);
}

} // namespace
