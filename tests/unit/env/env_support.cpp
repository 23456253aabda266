/*
 * Sets up the fake serial console and reads back its output, and walks page tables in fake
 * physical memory independently of the mapping code under test.
 */
#include "env_support.h"

#include "console.h"
#include "fake_ports.h"

namespace {
constexpr u16 CONSOLE_UART = 0x3f8;
}

// The console writes to a serial port here: the fake records its bytes.
void console_reset()
{
    fake_ports_install();
    uart_base = CONSOLE_UART;
    screen_cols = 0;
    screen_lines = 0;
}

std::string console_text()
{
    std::string out;
    for (u8 c : fake_port_bytes(CONSOLE_UART))
        if (c != '\r')
            out += char(c);
    return out;
}

u64 leaf_entry(u64 top, u64 addr)
{
    u64 e = entry_at(top, (addr >> 39) & 511);
    if (!(e & PTE_PRESENT))
        return 0;
    e = entry_at(e & PTE_ADDR_MASK, (addr >> 30) & 511);
    if (!(e & PTE_PRESENT))
        return 0;
    // A large-page bit here marks a 1 GiB leaf, so no second-level table exists to descend into.
    if (e & PTE_PSE)
        return e;
    return entry_at(e & PTE_ADDR_MASK, (addr >> 21) & 511);
}
