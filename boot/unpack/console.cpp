// The unpacker's console: serial port and VGA text screen, both reached
// through port_io_ops, and the warning and fatal reports built on them.
#include "console.h"

#include "boot_params.h"
#include "boot_string.h"
#include "cpu.h"
#include "phys.h"
#include "port_io.h"

int uart_base;
uptr text_memory;
u16 crtc_port;
int screen_cols;
int screen_lines;

// Line-status register offset and its transmit-holding-register-empty bit.
constexpr int UART_LSR = 5;
constexpr u8 UART_LSR_THRE = 0x20;
// Bounded wait for the transmitter, so that a missing UART cannot hang us.
constexpr int UART_WAIT_READS = 65535;

// CRT controller registers of the cursor location.
constexpr u8 CRTC_CURSOR_HIGH = 14;
constexpr u8 CRTC_CURSOR_LOW = 15;

void uart_put_char(u8 c)
{
    for (int i = 0; i < UART_WAIT_READS; i++) {
        if (port_io_ops.in8(u16(uart_base + UART_LSR)) & UART_LSR_THRE)
            break;
        if (i + 1 < UART_WAIT_READS)
            cpu_pause();
    }
    port_io_ops.out8(c, u16(uart_base));
}

static u8 *text_frame()
{
    return static_cast<u8 *>(phys_to_ptr(text_memory, u64(2) * screen_cols * screen_lines));
}

void vga_scroll()
{
    u8 *frame = text_frame();
    size_t line = size_t(2) * screen_cols;
    memmove(frame, frame + line, line * (screen_lines - 1));
    u8 *last = frame + line * (screen_lines - 1);
    for (int x = 0; x < screen_cols; x++)
        last[2 * x] = ' ';
}

void console_write(const char *s)
{
    if (uart_base) {
        for (const char *p = s; *p; p++) {
            if (*p == '\n')
                uart_put_char('\r');
            uart_put_char(u8(*p));
        }
    }
    if (screen_lines == 0 || screen_cols == 0)
        return;

    struct screen_info *si = &current_boot_params->screen_info;
    int x = si->orig_x;
    int y = si->orig_y;
    // The loader's cursor is not trusted to lie on the screen.
    if (x >= screen_cols)
        x = screen_cols - 1;
    if (y >= screen_lines)
        y = screen_lines - 1;

    u8 *frame = text_frame();
    for (const char *p = s; *p; p++) {
        bool new_line = *p == '\n';
        if (!new_line) {
            frame[2 * (x + screen_cols * y)] = u8(*p);
            new_line = ++x >= screen_cols;
        }
        if (new_line) {
            if (y + 1 < screen_lines)
                y++;
            else
                vga_scroll();
            x = 0;
        }
    }
    si->orig_x = u8(x);
    si->orig_y = u8(y);

    int pos = y * screen_cols + x;
    port_io_ops.out8(CRTC_CURSOR_HIGH, crtc_port);
    port_io_ops.out8(u8(pos >> 8), u16(crtc_port + 1));
    port_io_ops.out8(CRTC_CURSOR_LOW, crtc_port);
    port_io_ops.out8(u8(pos & 0xff), u16(crtc_port + 1));
}

void console_write_hex(u64 v)
{
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned digit = unsigned(v >> shift) & 0xf;
        char s[2] = {char(digit < 10 ? '0' + digit : 'a' + digit - 10), 0};
        console_write(s);
    }
}

void report_warning(const char *msg)
{
    console_write("\n\n");
    console_write(msg);
    console_write("\n\n");
}

void report_fatal(const char *msg)
{
    report_warning(msg);
    console_write(" -- System halted");
    cpu_halt_forever();
}

void report_overflow()
{
    report_fatal("detected buffer overflow");
}
