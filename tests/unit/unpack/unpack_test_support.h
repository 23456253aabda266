// Shared set-up for the unpacker tests: a serial console captured through
// the fake port table, and a clean heap.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "fake_ports.h"
#include "heap.h"

constexpr u16 TEST_UART = 0x3f8;

inline void reset_unpacker_state()
{
    fake_cpu_reset();
    fake_phys_reset();
    fake_ports_install();
    // The transmitter is always ready.
    fake_ports().on_read = [](u16) -> u8 { return 0x20; };
    uart_base = TEST_UART;
    text_memory = 0;
    crtc_port = 0;
    screen_cols = 0;
    screen_lines = 0;
    heap_base = heap_limit = heap_next = 0;
    heap_live = 0;
}

// What went out on the serial port, without the carriage returns that
// precede each line feed.
inline std::string serial_text()
{
    std::string s;
    for (u8 c : fake_port_bytes(TEST_UART))
        if (c != '\r')
            s.push_back(char(c));
    return s;
}

inline std::string fatal_text(const std::string &msg)
{
    return "\n\n" + msg + "\n\n -- System halted";
}
