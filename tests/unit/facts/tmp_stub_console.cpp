// TEMPORARY: stands in for the console and the zero-page pointer until the
// unpacker's console lands on main; delete then. Writes reports to the
// serial port through port_io_ops as the real console does.
#include "boot_params.h"
#include "console.h"
#include "cpu.h"
#include "port_io.h"

struct boot_params *current_boot_params;
struct port_io_ops port_io_ops;
int uart_base;

static void tmp_write(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            port_io_ops.out8('\r', (u16)uart_base);
        port_io_ops.out8((u8)*s, (u16)uart_base);
    }
}

void report_warning(const char *msg)
{
    tmp_write("\n\n");
    tmp_write(msg);
    tmp_write("\n\n");
}

void report_fatal(const char *msg)
{
    report_warning(msg);
    tmp_write(" -- System halted");
    cpu_halt_forever();
}
