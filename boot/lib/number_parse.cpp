// Number parsers for option values: strict ones that reject anything but a
// number (with an optional final newline), lenient ones that stop at the
// first byte that is not a digit, and the size form with a binary suffix.
#include "cmdline.h"

namespace {

// Value of a digit byte in bases up to 16, or 16 for any other byte.
inline unsigned digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return (unsigned)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (unsigned)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (unsigned)(c - 'A' + 10);
    return 16;
}

// Applies the base and prefix rules: base 0 picks 16 for "0x" followed by a
// hexadecimal digit (skipping the prefix), 8 for any other leading '0' (which
// stays as a digit) and 10 otherwise; base 16 skips a "0x" prefix whatever
// follows it.
const char *resolve_base(const char *s, unsigned *base)
{
    bool prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (*base == 0) {
        if (prefix && digit_value(s[2]) < 16) {
            *base = 16;
            return s + 2;
        }
        *base = s[0] == '0' ? 8 : 10;
        return s;
    }
    if (*base == 16 && prefix)
        return s + 2;
    return s;
}

} // namespace

int parse_u64_strict(const char *s, unsigned base, u64 *out)
{
    s = resolve_base(s, &base);
    u64 v = 0;
    const char *p = s;
    for (unsigned d; (d = digit_value(*p)) < base; p++) {
        if (__builtin_mul_overflow(v, (u64)base, &v) || __builtin_add_overflow(v, (u64)d, &v))
            return BOOT_ERANGE;
    }
    if (p == s)
        return BOOT_EINVAL;
    if (*p == '\n')
        p++;
    if (*p != 0)
        return BOOT_EINVAL;
    *out = v;
    return 0;
}

int parse_u64_strict_plus(const char *s, unsigned base, u64 *out)
{
    if (*s == '+')
        s++;
    return parse_u64_strict(s, base, out);
}

u64 parse_u64_lenient(const char *s, char **end, unsigned base)
{
    s = resolve_base(s, &base);
    u64 v = 0;
    for (unsigned d; (d = digit_value(*s)) < base; s++)
        v = v * base + d;
    if (end)
        *end = const_cast<char *>(s);
    return v;
}

s64 parse_s64_lenient(const char *s, char **end, unsigned base)
{
    if (*s == '-')
        return (s64)(0 - parse_u64_lenient(s + 1, end, base));
    return (s64)parse_u64_lenient(s, end, base);
}

u64 parse_size(const char *s, char **end)
{
    char *p;
    u64 v = parse_u64_lenient(s, &p, 0);
    unsigned shift = 0;
    switch (*p) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    }
    if (shift) {
        v <<= shift;
        p++;
    }
    if (end)
        *end = p;
    return v;
}

int parse_decimal_int(const char *s)
{
    // Unsigned arithmetic: the value wraps instead of overflowing a signed int.
    unsigned v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (unsigned)(*s - '0');
    return (int)v;
}
