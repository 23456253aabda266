// The boot image's formatter. Output is counted past the end of the buffer
// so that the result is always the full length; the buffer receives only
// what fits, NUL-terminated, and never a partial UTF-8 sequence at its end.
//
// Widths, precisions and the output position are held in unsigned or wider
// signed types, so that no format or argument leads to undefined behaviour.

#include "stub_format.h"

#include "unaligned.h"

namespace {

enum : unsigned {
    FLAG_LEFT = 1u << 0,  // '-'
    FLAG_PLUS = 1u << 1,  // '+'
    FLAG_SPACE = 1u << 2, // ' '
    FLAG_ALT = 1u << 3,   // '#'
    FLAG_ZERO = 1u << 4,  // '0'
};

// Byte limit of a string conversion without a precision.
constexpr s64 STRING_LIMIT_DEFAULT = 0x7fffffff;

struct fmt_out {
    char *buf;
    size_t size;
    size_t pos;
};

void emit(fmt_out *o, char c)
{
    if (o->pos < o->size)
        o->buf[o->pos] = c;
    o->pos++;
}

void emit_repeat(fmt_out *o, char c, s64 n)
{
    for (; n > 0; n--)
        emit(o, c);
}

// A width or precision: decimal digits, or '*' and the next int argument;
// anything else is 0 and reads nothing. The decimal value wraps as a 32-bit
// int.
s32 read_number(const char **fmt, va_list *ap)
{
    const char *p = *fmt;
    if (*p == '*') {
        *fmt = p + 1;
        return va_arg(*ap, int);
    }
    u32 v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (u32)(*p++ - '0');
    *fmt = p;
    return (s32)v;
}

// Writes v % 10000 as four digits, lowest first, and returns v / 10000.
u32 put_dec4_rem(char *&out, u32 v)
{
    u32 q = v / 10000;
    u32 r = v - q * 10000;
    for (int i = 0; i < 4; i++) {
        u32 d = r / 10;
        *out++ = (char)('0' + (r - d * 10));
        r = d;
    }
    return q;
}

// Writes v (below 10000) as exactly four digits, lowest first.
void put_dec4(char *&out, u32 v)
{
    (void)put_dec4_rem(out, v);
}

// Decimal digits of v, lowest first, without 64-bit division: v is split
// into 16-bit parts d0..d3 and carried through base-10000 groups using
//   2^16 = 6*10^4 + 5536
//   2^32 = 42*10^8 + 9496*10^4 + 7296
//   2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656
// Every group source stays below 2^32. Returns the digit count without
// leading zeros (0 for v = 0).
int dec_digits(char *out, u64 v)
{
    u32 d0 = (u32)v & 0xffff;
    u32 d1 = (u32)(v >> 16) & 0xffff;
    u32 d2 = (u32)(v >> 32) & 0xffff;
    u32 d3 = (u32)(v >> 48);
    char *p = out;
    u32 q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
    q = put_dec4_rem(p, q);
    q = put_dec4_rem(p, q + 6 * d1 + 9496 * d2 + 7671 * d3);
    q = put_dec4_rem(p, q + 42 * d2 + 4749 * d3);
    q = put_dec4_rem(p, q + 281 * d3);
    put_dec4(p, q);
    int n = 20;
    while (n > 0 && out[n - 1] == '0')
        n--;
    return n;
}

// Octal or hexadecimal digits of v, lowest first; 0 digits for v = 0.
int pow2_digits(char *out, u64 v, int shift, bool lower)
{
    static const char digits[] = "0123456789ABCDEF";
    const char locase = lower ? 0x20 : 0;
    u64 mask = (1u << shift) - 1;
    int n = 0;
    while (v) {
        out[n++] = (char)(digits[v & mask] | locase);
        v >>= shift;
    }
    return n;
}

void format_number(fmt_out *o, char conv, unsigned flags, s64 width, s64 prec, bool has_prec,
                   char qualifier, va_list *ap)
{
    const bool is_signed = conv == 'd' || conv == 'i';
    if (is_signed || conv == 'u')
        flags &= ~FLAG_ALT;
    const bool lower = conv == 'x' || conv == 'p';

    u64 v;
    if (conv == 'p') {
        if (!has_prec) {
            prec = 16;
            has_prec = true;
        }
        v = (u64)(uptr)va_arg(*ap, void *);
    } else if (qualifier == 'L') { // "l" or "ll"
        v = is_signed ? (u64)va_arg(*ap, long long) : va_arg(*ap, unsigned long long);
    } else {
        unsigned int raw = va_arg(*ap, unsigned int);
        if (qualifier == 'H')      // "hh"
            v = is_signed ? (u64)(s64)(s8)raw : (u64)(u8)raw;
        else if (qualifier == 'h')
            v = is_signed ? (u64)(s64)(s16)raw : (u64)(u16)raw;
        else
            v = is_signed ? (u64)(s64)(s32)raw : (u64)raw;
    }

    char sign = 0;
    if (is_signed) {
        if ((s64)v < 0) {
            v = 0 - v;
            sign = '-';
        } else if (flags & FLAG_PLUS) {
            sign = '+';
        } else if (flags & FLAG_SPACE) {
            sign = ' ';
        }
        if (sign)
            width--;
    }

    char digits[22];
    int ndigits;
    if (conv == 'd' || conv == 'i' || conv == 'u')
        ndigits = dec_digits(digits, v);
    else if (conv == 'o')
        ndigits = pow2_digits(digits, v, 3, false);
    else
        ndigits = pow2_digits(digits, v, 4, lower);

    if (!has_prec)
        prec = 1;
    if (prec < ndigits)
        prec = ndigits;

    const char *prefix = "";
    if (flags & FLAG_ALT) {
        if (conv == 'o') {
            if (prec == ndigits)
                prec++;
        } else if (prec > 0) {
            prefix = conv == 'X' ? "0X" : "0x";
            width -= 2;
        }
    }
    if ((flags & FLAG_ZERO) && prec < width)
        prec = width;

    if (!(flags & FLAG_LEFT))
        emit_repeat(o, ' ', width - prec);
    if (sign)
        emit(o, sign);
    for (const char *p = prefix; *p; p++)
        emit(o, *p);
    emit_repeat(o, '0', prec - ndigits);
    while (ndigits > 0)
        emit(o, digits[--ndigits]);
    if (flags & FLAG_LEFT)
        emit_repeat(o, ' ', width - prec);
}

bool is_high_surrogate(u16 c) { return c >= 0xd800 && c <= 0xdbff; }
bool is_low_surrogate(u16 c) { return c >= 0xdc00 && c <= 0xdfff; }

// One character of a UTF-16 text: its code point, the units it uses and the
// length of its UTF-8 form. A lone surrogate becomes U+FFFD.
struct utf16_char {
    u32 code;
    int units;
    int bytes;
};

utf16_char utf16_decode(const u16 *p)
{
    // The text may lie at an odd address (load options, firmware strings).
    const u16 c = load_u16(p);
    const u16 next = is_high_surrogate(c) ? load_u16(p + 1) : 0;
    if (c < 0x80)
        return {c, 1, 1};
    if (c < 0x800)
        return {c, 1, 2};
    if (is_high_surrogate(c) && is_low_surrogate(next))
        return {0x10000 + ((u32)(c - 0xd800) << 10) + (u32)(next - 0xdc00), 2, 4};
    if (is_high_surrogate(c) || is_low_surrogate(c))
        return {0xfffd, 1, 3};
    return {c, 1, 3};
}

// UTF-8 bytes of the whole characters of s that fit within limit bytes. A
// high surrogate is taken only while four bytes remain within the limit.
// Nothing past the limit is read: a text that fills it need not be
// NUL-terminated.
s64 utf16_counted_bytes(const u16 *s, s64 limit)
{
    s64 len = 0;
    while (len < limit && load_u16(s)) {
        if (is_high_surrogate(load_u16(s)) && limit - len < 4)
            break;
        utf16_char ch = utf16_decode(s);
        if (len + ch.bytes > limit)
            break;
        len += ch.bytes;
        s += ch.units;
    }
    return len;
}

// Writes one character of two to four bytes only if it ends before the
// buffer's last byte; otherwise a NUL takes its first byte's place (when
// that is inside the buffer). The position advances by its full length.
void emit_utf8(fmt_out *o, utf16_char ch)
{
    if (ch.bytes == 1) {
        emit(o, (char)ch.code);
        return;
    }
    u8 b[4];
    u32 c = ch.code;
    if (ch.bytes == 2) {
        b[0] = (u8)(0xc0 | (c >> 6));
        b[1] = (u8)(0x80 | (c & 0x3f));
    } else if (ch.bytes == 3) {
        b[0] = (u8)(0xe0 | (c >> 12));
        b[1] = (u8)(0x80 | ((c >> 6) & 0x3f));
        b[2] = (u8)(0x80 | (c & 0x3f));
    } else {
        b[0] = (u8)(0xf0 | (c >> 18));
        b[1] = (u8)(0x80 | ((c >> 12) & 0x3f));
        b[2] = (u8)(0x80 | ((c >> 6) & 0x3f));
        b[3] = (u8)(0x80 | (c & 0x3f));
    }
    const size_t n = (size_t)ch.bytes;
    if (o->size > 0 && o->pos < o->size - 1 && n <= o->size - 1 - o->pos) {
        for (size_t i = 0; i < n; i++)
            o->buf[o->pos + i] = (char)b[i];
    } else if (o->pos < o->size) {
        o->buf[o->pos] = 0;
    }
    o->pos += n;
}

void pad_before(fmt_out *o, unsigned flags, s64 width, s64 len)
{
    if (!(flags & FLAG_LEFT))
        emit_repeat(o, ' ', width - len);
}

void pad_after(fmt_out *o, unsigned flags, s64 width, s64 len)
{
    if (flags & FLAG_LEFT)
        emit_repeat(o, ' ', width - len);
}

void format_utf16(fmt_out *o, const u16 *s, unsigned flags, s64 width, s64 limit)
{
    s64 len = utf16_counted_bytes(s, limit);
    pad_before(o, flags, width, len);
    for (s64 done = 0; done < len;) {
        utf16_char ch = utf16_decode(s);
        emit_utf8(o, ch);
        done += ch.bytes;
        s += ch.units;
    }
    pad_after(o, flags, width, len);
}

void format_bytes(fmt_out *o, const char *s, unsigned flags, s64 width, s64 limit)
{
    s64 len = 0;
    while (len < limit && s[len])
        len++;
    pad_before(o, flags, width, len);
    for (s64 i = 0; i < len; i++)
        emit(o, s[i]);
    pad_after(o, flags, width, len);
}

} // namespace

int stub_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    fmt_out o = {buf, size, 0};
    va_list ap;
    va_copy(ap, args);

    for (;;) {
        char c = *fmt;
        if (c == 0)
            break;
        if (c != '%') {
            emit(&o, c);
            fmt++;
            continue;
        }
        if (fmt[1] == '%') {
            emit(&o, '%');
            fmt += 2;
            continue;
        }
        fmt++;

        unsigned flags = 0;
        for (;; fmt++) {
            if (*fmt == '-')
                flags |= FLAG_LEFT;
            else if (*fmt == '+')
                flags |= FLAG_PLUS;
            else if (*fmt == ' ')
                flags |= FLAG_SPACE;
            else if (*fmt == '#')
                flags |= FLAG_ALT;
            else if (*fmt == '0')
                flags |= FLAG_ZERO;
            else
                break;
        }

        s64 width = read_number(&fmt, &ap);
        if (width < 0) {
            flags |= FLAG_LEFT;
            width = -width;
        }
        if (flags & FLAG_LEFT)
            flags &= ~FLAG_ZERO;

        s64 prec = -1;
        bool has_prec = false;
        if (*fmt == '.') {
            fmt++;
            prec = read_number(&fmt, &ap);
            if (prec >= 0) {
                has_prec = true;
                flags &= ~FLAG_ZERO;
            }
        }

        // 'h', 'H' ("hh"), 'L' ("l" or "ll"), or 0.
        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l') {
            qualifier = *fmt == 'h' ? 'h' : 'L';
            if (fmt[1] == fmt[0]) {
                if (qualifier == 'h')
                    qualifier = 'H';
                fmt++;
            }
            fmt++;
        }

        const char conv = *fmt;
        switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
            format_number(&o, conv, flags, width, prec, has_prec, qualifier, &ap);
            break;
        case 'c':
            flags &= FLAG_LEFT;
            if (qualifier == 'L') {
                const u16 unit[2] = {(u16)va_arg(ap, int), 0};
                format_utf16(&o, unit, flags, width, has_prec ? prec : STRING_LIMIT_DEFAULT);
            } else {
                pad_before(&o, flags, width, 1);
                emit(&o, (char)va_arg(ap, int));
                pad_after(&o, flags, width, 1);
            }
            break;
        case 's': {
            flags &= FLAG_LEFT;
            const void *p = va_arg(ap, const void *);
            const s64 limit = has_prec ? prec : STRING_LIMIT_DEFAULT;
            if (!p)
                format_bytes(&o, "(null)", flags, width, limit >= 6 ? 6 : 0);
            else if (qualifier == 'L')
                format_utf16(&o, static_cast<const u16 *>(p), flags, width, limit);
            else
                format_bytes(&o, static_cast<const char *>(p), flags, width, limit);
            break;
        }
        default:
            // Unsupported conversion (or the end of the format): stop here.
            goto done;
        }
        fmt++;
    }
done:
    va_end(ap);
    if (size != 0)
        buf[o.pos < size - 1 ? o.pos : size - 1] = 0;
    return (int)o.pos;
}

int stub_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = stub_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
