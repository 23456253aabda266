// The setup's formatter: conversions c s p n % o x X u d i with flags, width,
// precision and the h, l and L qualifiers, over 32-bit numbers. It writes
// into a buffer (setup_sprintf, which takes no size: every text formatted so
// is far shorter than its buffer) or character by character to the console
// (setup_printf, which keeps no copy on the stack: all the stack below
// setup_main has is 1 KiB).
#include "setup_console.h"

namespace {

// Where the formatted characters go: into buf, or to setup_putc when buf is
// null. count is the number written so far.
struct fmt_out {
    char *buf;
    int count;
};

// Counts a character whichever way it goes, so %n and the return values agree for buffer and
// console. The '\r' that setup_putc adds before '\n' is not counted.
void emit(fmt_out &o, char c)
{
    if (o.buf)
        o.buf[o.count] = c;
    else
        setup_putc(c);
    o.count++;
}

const char digit_table[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves the caller's pointer past the digits and leaves it on the first character that is not one.
int skip_atoi(const char **s)
{
    int i = 0;
    while (is_digit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

// A negative max means no limit. The limit is tested before s[n] is read, so "%.3s" reads at most
// 3 bytes and its string needs no terminator.
int bounded_strlen(const char *s, int max)
{
    int n = 0;
    while ((max < 0 || n < max) && s[n])
        n++;
    return n;
}

// Builds the digits last one first, then takes sign, prefix and digits off width until width is
// the padding still due. The padding loops share that counter: one that runs leaves it negative,
// so the later ones add nothing.
void emit_number(fmt_out &o, u32 num, int base, int width, int precision, int flags)
{
    char digits[36];
    char c, sign = 0;
    // Bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves '0' to '9' (0x30 to 0x39) as they are,
    // so it can be ORed into any digit.
    char locase = (flags & FMT_SMALL) ? 0x20 : 0;

    if (flags & FMT_LEFT)
        flags &= ~FMT_ZEROPAD;
    c = (flags & FMT_ZEROPAD) ? '0' : ' ';
    if (flags & FMT_SIGN) {
        if ((s32)num < 0) {
            sign = '-';
            // The negation is unsigned, so 0x80000000 stays itself and prints as -2147483648.
            num = -num;
            width--;
        } else if (flags & FMT_PLUS) {
            sign = '+';
            width--;
        } else if (flags & FMT_SPACE) {
            sign = ' ';
            width--;
        }
    }
    if (flags & FMT_SPECIAL) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width--;
    }
    int n = 0;
    // The division loop would give no digit for 0. With this one, 0 prints as "0" even at
    // precision 0.
    if (num == 0)
        digits[n++] = '0';
    else
        while (num != 0) {
            digits[n++] = (char)(digit_table[num % (unsigned)base] | locase);
            num /= (unsigned)base;
        }
    if (n > precision)
        precision = n;
    // For 42 under "%6.4d", n is 2 and precision 4, which leaves a width of 2: two spaces, two
    // zeros, then "42".
    width -= precision;
    if (!(flags & (FMT_ZEROPAD | FMT_LEFT)))
        while (width-- > 0)
            emit(o, ' ');
    if (sign)
        emit(o, sign);
    if (flags & FMT_SPECIAL) {
        if (base == 8) {
            emit(o, '0');
        } else if (base == 16) {
            emit(o, '0');
            emit(o, (char)('X' | locase));
        }
    }
    // Still has work only under FMT_ZEROPAD, so these zeros follow the sign: -42 under "%05d"
    // gives "-0042".
    if (!(flags & FMT_LEFT))
        while (width-- > 0)
            emit(o, c);
    while (n < precision--)
        emit(o, '0');
    while (n-- > 0)
        emit(o, digits[n]);
    while (width-- > 0)
        emit(o, ' ');
}

void format(fmt_out &o, const char *fmt, __builtin_va_list args)
{
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            emit(o, *fmt);
            continue;
        }

        int flags = 0;
        for (;;) {
            ++fmt; // also skips the first '%'
            if (*fmt == '-')
                flags |= FMT_LEFT;
            else if (*fmt == '+')
                flags |= FMT_PLUS;
            else if (*fmt == ' ')
                flags |= FMT_SPACE;
            else if (*fmt == '#')
                flags |= FMT_SPECIAL;
            else if (*fmt == '0')
                flags |= FMT_ZEROPAD;
            else
                break;
        }

        // -1 stands for no width given, which %p below replaces with its own default.
        int width = -1;
        if (is_digit(*fmt)) {
            width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = __builtin_va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= FMT_LEFT;
            }
        }

        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = __builtin_va_arg(args, int);
            }
            // A lone '.' or a negative '*' precision counts as 0: %s then prints nothing, while a
            // number keeps its digits.
            if (precision < 0)
                precision = 0;
        }

        int qualifier = -1;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
            qualifier = *fmt;
            ++fmt;
        }

        int base = 10;
        switch (*fmt) {
        case 'c':
            // The character takes one column, hence the decrement before the test: "%3c" writes
            // two spaces. Width is then used up and the loop after the character does nothing.
            if (!(flags & FMT_LEFT))
                while (--width > 0)
                    emit(o, ' ');
            emit(o, (char)(u8)__builtin_va_arg(args, int));
            while (--width > 0)
                emit(o, ' ');
            continue;

        case 's': {
            const char *s = __builtin_va_arg(args, const char *);
            int len = bounded_strlen(s, precision);
            if (!(flags & FMT_LEFT))
                while (len < width--)
                    emit(o, ' ');
            for (int i = 0; i < len; ++i)
                emit(o, *s++);
            while (len < width--)
                emit(o, ' ');
            continue;
        }

        case 'p':
            // Without a width a pointer prints as 8 upper-case digits, 0x9abc as 00009ABC.
            if (width == -1) {
                width = 8;
                flags |= FMT_ZEROPAD;
            }
            emit_number(o, (u32)(uptr)__builtin_va_arg(args, void *), 16, width, precision, flags);
            continue;

        case 'n':
            *__builtin_va_arg(args, int *) = o.count;
            continue;

        case '%':
            emit(o, '%');
            continue;

        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FMT_SMALL;
            [[fallthrough]];
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= FMT_SIGN;
            break;
        case 'u':
            break;

        default:
            emit(o, '%');
            // An unknown conversion is copied with its '%'. At the end of the text fmt steps back,
            // so that the loop's ++fmt lands on the terminator and not beyond it.
            if (*fmt)
                emit(o, *fmt);
            else
                --fmt; // the format ends here
            continue;
        }

        u32 num;
        if (qualifier == 'h') {
            unsigned v = __builtin_va_arg(args, unsigned);
            // A short arrives promoted to int, so it is cut to 16 bits and extended again by sign:
            // 0xffff is -1 for %hd and 65535 for %hu.
            num = (flags & FMT_SIGN) ? (u32)(s32)(s16)(u16)v : (u32)(u16)v;
        } else {
            num = __builtin_va_arg(args, unsigned);
        }
        emit_number(o, num, base, width, precision, flags);
    }
}

} // namespace

// Returns the position after the last character and writes no terminator, so the caller can go on
// appending there.
char *setup_format_number(char *out, u32 num, int base, int width, int precision, int flags)
{
    fmt_out o{out, 0};
    emit_number(o, num, base, width, precision, flags);
    return out + o.count;
}

int setup_vsprintf(char *buf, const char *fmt, __builtin_va_list args)
{
    fmt_out o{buf, 0};
    format(o, fmt, args);
    // The terminator is not part of the returned count.
    buf[o.count] = 0;
    return o.count;
}

int setup_sprintf(char *buf, const char *fmt, ...)
{
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    int n = setup_vsprintf(buf, fmt, args);
    __builtin_va_end(args);
    return n;
}

int setup_printf(const char *fmt, ...)
{
    fmt_out o{nullptr, 0};
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    format(o, fmt, args);
    __builtin_va_end(args);
    return o.count;
}
