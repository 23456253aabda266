// Services that every step of the real-mode setup shares: its zero page, its
// port-access table, its heap, the I/O delay and the halt loop.
#pragma once

#include "boot_params.h"
#include "port_io.h"
#include "types.h"

constexpr u32 SETUP_SIGNATURE = 0x5A5AAA55;

// The setup's own zero page, handed to the 32-bit entry.
extern struct boot_params boot_params;
// The setup's port access; filled by setup_port_io_install.
extern struct port_io_ops setup_port_io_ops;
void setup_port_io_install();

// The heap: 16-bit offsets in the setup segment kept in 32-bit words. Both
// start at _setup_end (an empty heap).
BOOT_C u32 setup_heap_next;
BOOT_C u32 setup_heap_end;
// Rounds setup_heap_next up to even, returns it and advances it by n. It does
// not check the end: callers test setup_heap_free first.
u16 setup_heap_alloc(u16 n);
// A heap end below the heap start (a loader's heap end under _setup_end, or
// a stack that low) leaves no room at all.
inline u32 setup_heap_free()
{
    return setup_heap_end > setup_heap_next ? setup_heap_end - setup_heap_next : 0;
}

// One write to port 0x80.
void io_delay();

// An endless hlt loop, entered with interrupts as they are.
BOOT_C BOOT_NORETURN void setup_halt();
