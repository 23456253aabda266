// The setup's character output: BIOS teletype on the screen and, once a
// serial console is chosen, the same character on the serial port.
#include "setup_console.h"

#include "bios_call.h"
#include "cpu.h"
#include "early_serial.h"
#include "setup_services.h"

u32 setup_uart_base;

namespace {

void serial_putc(int c)
{
    u16 base = (u16)setup_uart_base;
    // Wait for an empty transmit holding register, but send the character
    // anyway when it never comes.
    for (unsigned i = 0; i < 0xffff; i++) {
        if (setup_port_io_ops.in8((u16)(base + UART_LSR)) & 0x20)
            break;
        cpu_pause();
    }
    setup_port_io_ops.out8((u8)c, base);
}

void bios_putc(int c)
{
    struct bios_regs r;
    bios_regs_init(&r);
    r.bx = 0x0007; // page 0, attribute 7
    r.cx = 0x0001;
    r.ah = 0x0e;
    r.al = (u8)c;
    bios_call(0x10, &r, nullptr);
}

} // namespace

void setup_putc(int c)
{
    if (c == '\n')
        setup_putc('\r');
    bios_putc(c);
    if (setup_uart_base)
        serial_putc(c);
}

void setup_puts(const char *s)
{
    while (*s)
        setup_putc(*s++);
}
