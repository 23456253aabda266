// The early serial console selection, written once for the long-mode
// unpacker and the real-mode setup. Both read "earlyprintk" and then
// "console" from their command line and program an 8250-class UART; they
// differ only in how they reach the command line, the ports and the place
// where the chosen base is kept.
//
// The environment is any record E with the routines
//   int serial_option_value(const E &, const char *name, char *buf, int size)
//   u8 serial_in8(const E &, u16 port)
//   void serial_out8(const E &, u8 value, u16 port)
//   void serial_set_base(const E &, int port)
//   bool serial_base_chosen(const E &)
// The code uses only int arithmetic, so it compiles for every bitness.
#pragma once

#include "cmdline.h"
#include "early_serial.h"
#include "types.h"

namespace early_serial_detail {

inline bool starts_with(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

template <typename E> inline u8 uart_in(const E &e, int port, int reg)
{
    return serial_in8(e, (u16)(port + reg));
}
template <typename E> inline void uart_out(const E &e, int port, int reg, u8 v)
{
    serial_out8(e, v, (u16)(port + reg));
}

// The speed the UART is programmed for now, from its divisor latch.
template <typename E> int uart_current_baud(const E &e, int port)
{
    u8 lcr = uart_in(e, port, UART_LCR);
    uart_out(e, port, UART_LCR, lcr | UART_LCR_DLAB);
    u8 dll = uart_in(e, port, UART_DLL);
    u8 dlm = uart_in(e, port, UART_DLM);
    uart_out(e, port, UART_LCR, lcr);
    int divisor = dlm << 8 | dll;
    // A latch of 0 must not be divided by: a divide fault this early
    // resets the machine.
    return divisor ? UART_CLOCK_BAUD / divisor : 0;
}

} // namespace early_serial_detail

// Programs 8N1, no interrupts, FIFOs off, DTR and RTS, and the divisor
// 115200 / baud, then records port as the console's base. baud must be
// nonzero.
template <typename E> void serial_uart_init(const E &e, int port, int baud)
{
    using namespace early_serial_detail;
    uart_out(e, port, UART_LCR, 0x03); // 8 data bits, no parity, 1 stop bit
    uart_out(e, port, UART_IER, 0);    // no interrupts
    uart_out(e, port, UART_FCR, 0);    // FIFOs off
    uart_out(e, port, UART_MCR, 0x03); // DTR and RTS

    int divisor = UART_CLOCK_BAUD / baud;
    u8 c = uart_in(e, port, UART_LCR);
    uart_out(e, port, UART_LCR, c | UART_LCR_DLAB);
    uart_out(e, port, UART_DLL, (u8)(divisor & 0xff));
    uart_out(e, port, UART_DLM, (u8)((divisor >> 8) & 0xff));
    uart_out(e, port, UART_LCR, c & ~UART_LCR_DLAB);

    serial_set_base(e, port);
}

// earlyprintk=serial[,0x<port>|,ttyS<n>][,<baud>] or ttyS<n>[,<baud>].
template <typename E> void serial_earlyprintk_setup(const E &e, const char *v)
{
    using namespace early_serial_detail;
    int pos = 0, port = 0;
    if (starts_with(v, "serial")) {
        port = UART_COM1;
        pos = 6;
    }
    if (v[pos] == ',')
        pos++;

    if (pos == 7 && starts_with(v + pos, "0x")) {
        char *end;
        port = (int)parse_u64_lenient(v + pos, &end, 16);
        if (port == 0)
            port = UART_COM1;
        else
            pos = (int)(end - v);
    } else if (starts_with(v + pos, "ttyS")) {
        char unit = v[pos + 4];
        port = unit == '1' ? UART_COM2 : UART_COM1;
        pos += unit ? 5 : 4; // never past the value's NUL
    }
    if (v[pos] == ',')
        pos++;

    int baud = (int)parse_u64_lenient(v + pos, nullptr, 0);
    if (baud == 0)
        baud = UART_DEFAULT_BAUD;
    if (port)
        serial_uart_init(e, port, baud);
}

// console=uart8250,io,<port>[,<baud>...] or console=uart,io,<port>[,<baud>...].
template <typename E> void serial_console_option_setup(const E &e, const char *v)
{
    using namespace early_serial_detail;
    const char *text;
    if (starts_with(v, "uart8250,io,"))
        text = v + 12;
    else if (starts_with(v, "uart,io,"))
        text = v + 8;
    else
        return;

    char *end;
    int port = (int)parse_u64_lenient(text, &end, 0);
    if (port == 0)
        return;
    int baud;
    if (*end == ',')
        baud = (int)parse_u64_lenient(end + 1, nullptr, 0);
    else
        baud = uart_current_baud(e, port);
    if (baud == 0)
        baud = UART_DEFAULT_BAUD;
    serial_uart_init(e, port, baud);
}

template <typename E> void serial_console_select(const E &e)
{
    char buf[64];
    if (serial_option_value(e, "earlyprintk", buf, 32) > 0)
        serial_earlyprintk_setup(e, buf);
    if (serial_base_chosen(e))
        return;
    if (serial_option_value(e, "console", buf, 64) > 0)
        serial_console_option_setup(e, buf);
}
