// The port-I/O operations table. Filled at run time (the image runs at two
// addresses, so it holds no statically initialised pointers).
#include "port_io.h"

struct port_io_ops port_io_ops;

void port_io_install_native()
{
    port_io_ops.in8 = port_in8;
    port_io_ops.out8 = port_out8;
    port_io_ops.out16 = port_out16;
}
