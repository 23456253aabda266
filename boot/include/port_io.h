// The port-I/O operations table. Every port access of the console, the
// serial set-up and the timer goes through it, so that a TDX guest can
// replace the three routines with hypercalls.
#pragma once

#include "types.h"

struct port_io_ops {
    u8 (*in8)(u16 port);
    void (*out8)(u8 value, u16 port);
    void (*out16)(u16 value, u16 port);
};

extern struct port_io_ops port_io_ops;

// The processor's own port instructions.
u8 port_in8(u16 port);
void port_out8(u8 value, u16 port);
void port_out16(u16 value, u16 port);

// Installs port_in8, port_out8 and port_out16 into port_io_ops. Done at run
// time: the image runs at two addresses, so no pointer is initialised
// statically.
void port_io_install_native();
