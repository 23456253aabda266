// The stub formatter on the formats the code writes (flags, widths and
// precisions given or taken from an argument, the h/hh/l/ll qualifiers,
// d i u o x X p c s, and %ls/%lc in UTF-16) with values from outside:
// numbers and strings as a firmware hands them over (NUL-terminated, any
// bytes). The output buffer is exactly as large as the caller says.
//
// Input: the buffer size, then up to eight conversions, each a spec byte
// (conversion, qualifier), a flags byte (flag set, width and precision
// forms), a width and precision byte, then its value (a string of
// length byte + bytes, or eight bytes of number).
#include <cstring>
#include <string>
#include <algorithm>

#include "fuzz_support.h"
#include "stub_format.h"

namespace {
constexpr int MAX_CONV = 8;
constexpr int ARGS = 3 * MAX_CONV;
} // namespace

FUZZ_TARGET(0, 4096, nullptr)
{
    fuzz::Input in(data, size);
    const size_t bufsize = in.u16() % 600;
    std::string fmt;
    u64 args[ARGS] = {};
    int na = 0;
    std::vector<std::vector<char>> narrow;
    std::vector<std::vector<char16_t>> wide;
    for (int c = 0; c < MAX_CONV && in.left(); c++) {
        // Literal text between conversions.
        fmt += "ab";
        const u8 spec = in.u8(), fl = in.u8(), wp = in.u8();
        static const char convs[] = "diuoxXpcs";
        const char conv = convs[spec % 9];
        static const char *const quals[] = {"", "h", "hh", "l", "ll"};
        const char *qual = quals[(spec / 9) % 5];
        fmt += '%';
        if (fl & 1) fmt += '-';
        if (fl & 2) fmt += '+';
        if (fl & 4) fmt += ' ';
        if (fl & 8) fmt += '#';
        if (fl & 16) fmt += '0';
        if (fl & 32) {
            fmt += '*';
            args[na++] = (u64)(s64)(s8)(wp & 0xf0) ; // -128 .. 112
        } else if (wp & 0xf0) {
            fmt += std::to_string(wp >> 4);
        }
        if (fl & 64) {
            fmt += '.';
            if (fl & 128) {
                fmt += '*';
                args[na++] = (u64)(s64)(s8)(wp << 4);
            } else {
                fmt += std::to_string(wp & 15);
            }
        }
        fmt += qual;
        fmt += conv;
        if (conv == 's') {
            std::vector<u8> b = in.bytes(in.u8());
            const bool utf16 = qual[0] == 'l';
            if (spec & 0x80 && !utf16) {
                args[na++] = 0; // a null string
            } else if (utf16) {
                std::vector<char16_t> w;
                for (size_t i = 0; i + 1 < b.size(); i += 2)
                    w.push_back((char16_t)(b[i] | b[i + 1] << 8));
                w.erase(std::find(w.begin(), w.end(), 0), w.end());
                w.push_back(0);
                wide.push_back(std::move(w));
                args[na++] = (u64)(uptr)wide.back().data();
            } else {
                std::vector<char> s(b.begin(), b.end());
                s.erase(std::find(s.begin(), s.end(), 0), s.end());
                s.push_back(0);
                narrow.push_back(std::move(s));
                args[na++] = (u64)(uptr)narrow.back().data();
            }
        } else {
            args[na++] = in.u64();
        }
    }
    fmt += "z";

    std::vector<char> buf(bufsize ? bufsize : 1, 'q');
    char *out = bufsize ? buf.data() : nullptr;
    const u64 *a = args;
    int n = stub_snprintf(out, bufsize, fmt.c_str(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                          a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20], a[21], a[22], a[23]);
    FUZZ_CHECK(n >= 0, "length %d", n);
    if (bufsize) {
        const size_t end = (size_t)n < bufsize - 1 ? (size_t)n : bufsize - 1;
        FUZZ_CHECK(buf[end] == 0, "output not terminated at %zu", end);
        if ((size_t)n < bufsize - 1) {
            // The whole text fit: it ends with the format's last literal.
            FUZZ_CHECK(n >= 1 && buf[n - 1] == 'z', "text of %d bytes does not end the format", n);
        }
    }
    return 0;
}
