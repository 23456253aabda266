// TEMPORARY: weak stand-ins for the console state, the zero-page pointer and
// the port-I/O table, which the unpacker's console code defines. Weak, so the
// real definitions win as soon as they are linked; delete this file once
// they are on main.
#include "boot_params.h"
#include "console.h"
#include "port_io.h"

__attribute__((weak)) int uart_base;
__attribute__((weak)) uptr text_memory;
__attribute__((weak)) u16 crtc_port;
__attribute__((weak)) int screen_cols;
__attribute__((weak)) int screen_lines;
__attribute__((weak)) struct boot_params *current_boot_params;
__attribute__((weak)) struct port_io_ops port_io_ops;
