// Early serial console: which 8250-class UART to use and at what speed,
// taken from "earlyprintk" or, failing that, from "console". Every port
// access goes through port_io_ops so that a TDX guest can divert it.
#include "early_serial.h"

#include "cmdline.h"
#include "console.h"
#include "port_io.h"

namespace {

inline u8 uart_in(int port, int reg) { return port_io_ops.in8((u16)(port + reg)); }
inline void uart_out(int port, int reg, u8 v) { port_io_ops.out8(v, (u16)(port + reg)); }

bool starts_with(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

// earlyprintk=serial[,0x<port>|,ttyS<n>][,<baud>] or ttyS<n>[,<baud>].
void earlyprintk_setup(const char *v)
{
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
        uart_init(port, baud);
}

// The speed the UART is programmed for now, from its divisor latch.
int uart_current_baud(int port)
{
    u8 lcr = uart_in(port, UART_LCR);
    uart_out(port, UART_LCR, lcr | UART_LCR_DLAB);
    u8 dll = uart_in(port, UART_DLL);
    u8 dlm = uart_in(port, UART_DLM);
    uart_out(port, UART_LCR, lcr);
    int divisor = dlm << 8 | dll;
    // A latch of 0 must not be divided by: a divide fault this early
    // resets the machine.
    return divisor ? UART_CLOCK_BAUD / divisor : 0;
}

// console=uart8250,io,<port>[,<baud>...] or console=uart,io,<port>[,<baud>...].
void console_option_setup(const char *v)
{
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
        baud = uart_current_baud(port);
    if (baud == 0)
        baud = UART_DEFAULT_BAUD;
    uart_init(port, baud);
}

} // namespace

void uart_init(int port, int baud)
{
    uart_out(port, UART_LCR, 0x03); // 8 data bits, no parity, 1 stop bit
    uart_out(port, UART_IER, 0);    // no interrupts
    uart_out(port, UART_FCR, 0);    // FIFOs off
    uart_out(port, UART_MCR, 0x03); // DTR and RTS

    int divisor = UART_CLOCK_BAUD / baud;
    u8 c = uart_in(port, UART_LCR);
    uart_out(port, UART_LCR, c | UART_LCR_DLAB);
    uart_out(port, UART_DLL, (u8)(divisor & 0xff));
    uart_out(port, UART_DLM, (u8)((divisor >> 8) & 0xff));
    uart_out(port, UART_LCR, c & ~UART_LCR_DLAB);

    uart_base = port;
}

void early_console_init()
{
    char buf[64];
    if (cmdline_option_value("earlyprintk", buf, 32) > 0)
        earlyprintk_setup(buf);
    if (uart_base)
        return;
    if (cmdline_option_value("console", buf, 64) > 0)
        console_option_setup(buf);
}
