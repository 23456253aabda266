// Output of the kernel proper: COM1 at 115200 8n1, programmed here.
#pragma once
#include "types.h"

void kconsole_init();
void kputs(const char *s);
void kprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kvprintf(const char *fmt, __builtin_va_list ap);
// Format into buf (always NUL-terminated, truncated to size).
void ksnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void kvsnprintf(char *buf, size_t size, const char *fmt, __builtin_va_list ap);
// Leave QEMU through isa-debug-exit, then halt.
[[noreturn]] void kexit(bool pass);

inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline u8 inb(u16 port) { u8 v; asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }
