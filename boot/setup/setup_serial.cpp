// The setup's serial console: the same choice from "earlyprintk" and
// "console" as the unpacker makes (early_serial_select.h), on the setup's
// command line and ports, keeping the base in setup_uart_base.
#include "early_serial_select.h"
#include "setup_console.h"
#include "setup_services.h"

namespace {

struct setup_serial_env {};

inline int serial_option_value(const setup_serial_env &, const char *name, char *buf, int size)
{
    return setup_option_value(name, buf, size);
}
inline u8 serial_in8(const setup_serial_env &, u16 port) { return setup_port_io_ops.in8(port); }
inline void serial_out8(const setup_serial_env &, u8 v, u16 port) { setup_port_io_ops.out8(v, port); }
inline void serial_set_base(const setup_serial_env &, int port) { setup_uart_base = (u32)port; }
inline bool serial_base_chosen(const setup_serial_env &) { return setup_uart_base != 0; }

} // namespace

namespace setup {

void uart_init(u16 base, int baud) { serial_uart_init(setup_serial_env{}, base, baud); }

void early_console_init()
{
    // A line at or above 1 MiB is out of reach: no console is chosen.
    if (boot_params.hdr.cmd_line_ptr >= SETUP_CMDLINE_LIMIT)
        return;
    serial_console_select(setup_serial_env{});
}

} // namespace setup
