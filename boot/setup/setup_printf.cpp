// The setup's formatter: conversions c s p n % o x X u d i with flags, width,
// precision and the h, l and L qualifiers, over 32-bit numbers. It takes no
// buffer size; every message of the setup is far shorter than its buffers.
#include "setup_console.h"

namespace {

const char digit_table[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int skip_atoi(const char **s)
{
    int i = 0;
    while (is_digit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}

int bounded_strlen(const char *s, int max)
{
    int n = 0;
    while ((max < 0 || n < max) && s[n])
        n++;
    return n;
}

} // namespace

char *setup_format_number(char *out, u32 num, int base, int width, int precision, int flags)
{
    char digits[36];
    char c, sign = 0;
    char locase = (flags & FMT_SMALL) ? 0x20 : 0;

    if (flags & FMT_LEFT)
        flags &= ~FMT_ZEROPAD;
    c = (flags & FMT_ZEROPAD) ? '0' : ' ';
    if (flags & FMT_SIGN) {
        if ((s32)num < 0) {
            sign = '-';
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
    if (num == 0)
        digits[n++] = '0';
    else
        while (num != 0) {
            digits[n++] = (char)(digit_table[num % (unsigned)base] | locase);
            num /= (unsigned)base;
        }
    if (n > precision)
        precision = n;
    width -= precision;
    if (!(flags & (FMT_ZEROPAD | FMT_LEFT)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign)
        *out++ = sign;
    if (flags & FMT_SPECIAL) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = (char)('X' | locase);
        }
    }
    if (!(flags & FMT_LEFT))
        while (width-- > 0)
            *out++ = c;
    while (n < precision--)
        *out++ = '0';
    while (n-- > 0)
        *out++ = digits[n];
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

int setup_vsprintf(char *buf, const char *fmt, __builtin_va_list args)
{
    char *str = buf;

    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            *str++ = *fmt;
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
            if (!(flags & FMT_LEFT))
                while (--width > 0)
                    *str++ = ' ';
            *str++ = (char)(u8)__builtin_va_arg(args, int);
            while (--width > 0)
                *str++ = ' ';
            continue;

        case 's': {
            const char *s = __builtin_va_arg(args, const char *);
            int len = bounded_strlen(s, precision);
            if (!(flags & FMT_LEFT))
                while (len < width--)
                    *str++ = ' ';
            for (int i = 0; i < len; ++i)
                *str++ = *s++;
            while (len < width--)
                *str++ = ' ';
            continue;
        }

        case 'p':
            if (width == -1) {
                width = 8;
                flags |= FMT_ZEROPAD;
            }
            str = setup_format_number(str, (u32)(uptr)__builtin_va_arg(args, void *), 16, width,
                                      precision, flags);
            continue;

        case 'n':
            *__builtin_va_arg(args, int *) = (int)(str - buf);
            continue;

        case '%':
            *str++ = '%';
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
            *str++ = '%';
            if (*fmt)
                *str++ = *fmt;
            else
                --fmt; // the format ends here
            continue;
        }

        u32 num;
        if (qualifier == 'h') {
            unsigned v = __builtin_va_arg(args, unsigned);
            num = (flags & FMT_SIGN) ? (u32)(s32)(s16)(u16)v : (u32)(u16)v;
        } else {
            num = __builtin_va_arg(args, unsigned);
        }
        str = setup_format_number(str, num, base, width, precision, flags);
    }
    *str = 0;
    return (int)(str - buf);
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
    char buf[1024];
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    int n = setup_vsprintf(buf, fmt, args);
    __builtin_va_end(args);
    setup_puts(buf);
    return n;
}
