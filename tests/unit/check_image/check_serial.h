// Port access, COM1 output and the exit through isa-debug-exit for the small
// check images (head.S here) that report on QEMU's serial port.
#pragma once

#include "cpu.h"
#include "types.h"

static inline void check_outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static inline u8 check_inb(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// Writes the text to COM1, waiting (boundedly) for the transmitter each time.
static inline void check_put(const char *s)
{
    for (; *s; s++) {
        for (int i = 0; i < 100000 && !(check_inb(0x3f8 + 5) & 0x20); i++) {
        }
        check_outb((u8)*s, 0x3f8);
    }
}

// Writes the number as 16 hexadecimal digits.
static inline void check_put_hex(u64 v)
{
    char d[2] = {0, 0};
    for (int shift = 60; shift >= 0; shift -= 4) {
        d[0] = "0123456789abcdef"[(v >> shift) & 15];
        check_put(d);
    }
}
