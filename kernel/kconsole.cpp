// COM1 console and a small formatter for the kernel proper's report.
#include "kconsole.h"
#include "kernel_layout.h"

namespace {

// Drives the COM1 UART by polling and formats text for it. One formatter serves both the console
// and memory buffers: format sends each character to emit, which picks the destination by whether
// out_buffer has a buffer. kconsole_init has to run before the first print, as it sets the line
// speed and format. kexit ends the run and does not return.
constexpr u16 COM1 = 0x3f8;

void uart_putc(char c)
{
    // Bit 5 of the line status register says the transmitter can take a byte. The wait is bounded,
    // so a missing or stuck UART costs time and perhaps characters but cannot hang the kernel.
    for (int spin = 0; spin < 1000000 && !(inb(COM1 + 5) & 0x20); ++spin)
        asm volatile("pause");
    outb(COM1, (u8)c);
}

struct out_buffer {
    char *buf;     // null: write to the UART
    size_t size;
    size_t len;
};

void emit(out_buffer &o, char c)
{
    if (!o.buf) {
        // A terminal needs a carriage return before the line feed; text formatted into memory is
        // left as it is.
        if (c == '\n')
            uart_putc('\r');
        uart_putc(c);
        return;
    }
    // One byte stays reserved for the NUL, yet len goes on counting. With size 4, "abcdef" stores
    // "abc" and leaves len at 6.
    if (o.len + 1 < o.size)
        o.buf[o.len] = c;
    ++o.len;
}

// Digits come out lowest first and are printed backwards; the do loop makes 0 print one digit. The
// sign counts towards the width and goes before zeros but after blanks: -5 in width 4 gives "-005"
// or "  -5". 24 places are enough for the 20 decimal digits of a u64.
void emit_number(out_buffer &o, u64 v, unsigned base, bool negative, int width, bool zero_pad)
{
    char digits[24];
    int n = 0;
    do {
        unsigned d = (unsigned)(v % base);
        digits[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v);
    int len = n + (negative ? 1 : 0);
    if (negative && zero_pad)
        emit(o, '-');
    for (; len < width; ++len)
        emit(o, zero_pad ? '0' : ' ');
    if (negative && !zero_pad)
        emit(o, '-');
    while (n)
        emit(o, digits[--n]);
}

void format(out_buffer &o, const char *fmt, __builtin_va_list ap)
{
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            emit(o, *fmt);
            continue;
        }
        ++fmt;
        bool zero_pad = false;
        int width = 0;
        int longs = 0;
        if (*fmt == '0') {
            zero_pad = true;
            ++fmt;
        }
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        while (*fmt == 'l') {
            ++longs;
            ++fmt;
        }
        switch (*fmt) {
        case 'd': {
            s64 v = longs ? __builtin_va_arg(ap, s64) : __builtin_va_arg(ap, int);
            // Negating as unsigned also works for the lowest s64, whose positive value does not
            // fit in s64.
            emit_number(o, v < 0 ? (u64)0 - (u64)v : (u64)v, 10, v < 0, width, zero_pad);
            break;
        }
        case 'u':
        case 'x': {
            u64 v = longs ? __builtin_va_arg(ap, u64) : __builtin_va_arg(ap, unsigned);
            emit_number(o, v, *fmt == 'x' ? 16 : 10, false, width, zero_pad);
            break;
        }
        case 'p':
            emit(o, '0');
            emit(o, 'x');
            emit_number(o, (u64)__builtin_va_arg(ap, void *), 16, false, 0, false);
            break;
        case 's': {
            const char *s = __builtin_va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            while (*s)
                emit(o, *s++);
            break;
        }
        case 'c':
            emit(o, (char)__builtin_va_arg(ap, int));
            break;
        case '%':
            emit(o, '%');
            break;
        // A lone % at the end has to stop here, or the loop's increment would step past the NUL.
        case 0:
            return;
        // An unknown conversion is printed as written and takes no argument.
        default:
            emit(o, '%');
            emit(o, *fmt);
            break;
        }
    }
}

} // namespace

void kconsole_init()
{
    outb(COM1 + 1, 0x00);  // no interrupts
    outb(COM1 + 3, 0x80);  // divisor latch
    outb(COM1 + 0, 0x01);  // 115200 baud
    // While the latch is open this port is the high byte of the divisor, not the interrupt enable
    // register. The next write closes the latch so that port 0 carries data again.
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);  // 8 bits, no parity, one stop bit
    outb(COM1 + 2, 0xc7);  // FIFOs on and cleared
    outb(COM1 + 4, 0x03);  // DTR, RTS
}

void kvprintf(const char *fmt, __builtin_va_list ap)
{
    out_buffer o{nullptr, 0, 0};
    format(o, fmt, ap);
}

void kprintf(const char *fmt, ...)
{
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    kvprintf(fmt, ap);
    __builtin_va_end(ap);
}

void kputs(const char *s)
{
    kprintf("%s", s);
}

// buf must not be null, as that would select the UART. With size 0 nothing is written, not even
// the NUL.
void kvsnprintf(char *buf, size_t size, const char *fmt, __builtin_va_list ap)
{
    out_buffer o{buf, size, 0};
    format(o, fmt, ap);
    if (size)
        buf[o.len < size ? o.len : size - 1] = 0;
}

void ksnprintf(char *buf, size_t size, const char *fmt, ...)
{
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    kvsnprintf(buf, size, fmt, ap);
    __builtin_va_end(ap);
}

void kexit(bool pass)
{
    outb(KCHECK_EXIT_PORT, pass ? KCHECK_EXIT_PASS : KCHECK_EXIT_FAIL);
    // Reached when no exit device ends the machine. The loop halts again if something such as an
    // NMI wakes the processor.
    for (;;)
        asm volatile("cli; hlt");
}
