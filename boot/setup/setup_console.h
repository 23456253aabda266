// Output of the real-mode setup (the BIOS screen and, once chosen, a serial
// port), its formatter, and its copies of the command-line look-ups and the
// serial console selection.
#pragma once

#include "types.h"

// The serial console's I/O base, 0 for none.
extern u32 setup_uart_base;

void setup_putc(int c);
void setup_puts(const char *s);
int setup_vsprintf(char *buf, const char *fmt, __builtin_va_list args);
int setup_sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int setup_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *setup_format_number(char *out, u32 num, int base, int width, int precision, int flags);

// Formatter flags.
enum : int {
    FMT_ZEROPAD = 0x01,
    FMT_SIGN = 0x02,
    FMT_PLUS = 0x04,
    FMT_SPACE = 0x08,
    FMT_LEFT = 0x10,
    FMT_SMALL = 0x20,
    FMT_SPECIAL = 0x40,
};

// The real-mode copies; their names match the long-mode ones, so they live
// in a namespace of their own.
namespace setup {

// The command line at a linear address below 1 MiB, read through a segment
// register (segment = address >> 4). Both return -1 for address 0.
int cmdline_option_value_at(u32 address, const char *name, char *buf, int size);
int cmdline_flag_position_at(u32 address, const char *name);

void early_console_init();
void uart_init(u16 base, int baud);

} // namespace setup

constexpr u32 SETUP_CMDLINE_LIMIT = 0x100000;

// The look-ups on the setup's own command line (cmd_line_ptr only). A line
// at or above 1 MiB cannot be reached: a value counts as absent (-1) and a
// flag as given (-1).
int setup_option_value(const char *name, char *buf, int size);
int setup_flag_position(const char *name);
// Whether a flag counts as given: any nonzero result of the look-up.
inline bool setup_flag_given(const char *name) { return setup_flag_position(name) != 0; }
