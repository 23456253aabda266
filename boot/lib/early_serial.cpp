// Early serial console: which 8250-class UART to use and at what speed,
// taken from "earlyprintk" or, failing that, from "console". Every port
// access goes through port_io_ops so that a TDX guest can divert it. The
// selection itself is shared with the real-mode setup (early_serial_select.h).
#include "early_serial.h"

#include "cmdline.h"
#include "console.h"
#include "early_serial_select.h"
#include "port_io.h"

namespace {

// The unpacker's environment: the current zero page's command line, the
// port-I/O table and the console's uart_base.
struct unpacker_serial_env {};

inline int serial_option_value(const unpacker_serial_env &, const char *name, char *buf, int size)
{
    return cmdline_option_value(name, buf, size);
}
inline u8 serial_in8(const unpacker_serial_env &, u16 port) { return port_io_ops.in8(port); }
inline void serial_out8(const unpacker_serial_env &, u8 v, u16 port) { port_io_ops.out8(v, port); }
inline void serial_set_base(const unpacker_serial_env &, int port) { uart_base = port; }
inline bool serial_base_chosen(const unpacker_serial_env &) { return uart_base != 0; }

} // namespace

void uart_init(int port, int baud)
{
    serial_uart_init(unpacker_serial_env{}, port, baud);
}

void early_console_init()
{
    serial_console_select(unpacker_serial_env{});
}
