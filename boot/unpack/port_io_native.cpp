// The processor's port instructions, the default entries of port_io_ops.
#include "port_io.h"

u8 port_in8(u16 port)
{
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void port_out8(u8 value, u16 port)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void port_out16(u16 value, u16 port)
{
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}
