// The unpacker's console: the serial port (when one was configured) and the
// VGA text screen (when the zero page describes one), with the warning and
// fatal reports built on them. On the UEFI path both outputs stay off and
// every write is silent; a fatal report still halts.
#pragma once

#include "types.h"

// Console state; 0 disables that output.
extern int uart_base;       // serial I/O base
extern uptr text_memory;    // 0xb0000 monochrome, else 0xb8000
extern u16 crtc_port;       // CRT controller index port, data = index + 1
extern int screen_cols;
extern int screen_lines;

void uart_put_char(u8 c);
void console_write(const char *s);
void console_write_hex(u64 v);
void vga_scroll();

void report_warning(const char *msg);
BOOT_NORETURN void report_fatal(const char *msg);
BOOT_NORETURN void report_overflow();
