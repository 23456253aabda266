// Shared set-up of the placement tests: a zero page and a command line in
// host memory (identity-mapped "physical" addresses), a scripted processor
// and recorded ports and console output.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "boot_params.h"
#include "console.h"
#include "cpu_features.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "fake_ports.h"
#include "heap.h"
#include "kaslr.h"
#include "placement_state.h"

class PlacementTest : public ::testing::Test {
protected:
    alignas(4096) boot_params bp{};
    char cmdline[4096]{};

    void SetUp() override
    {
        fake_cpu_reset();
        cpu_features_done = 0;
        fake_phys_reset();
        fake_phys_identity(true);
        fake_ports_install();
        uart_base = 0x3f8;
        screen_lines = screen_cols = 0;
        std::memset(&bp, 0, sizeof(bp));
        bp.hdr.init_size = 0x3000000;
        current_boot_params = &bp;
        heap_base = heap_next = 0;
        heap_limit = 0;
        heap_live = 0;
        heap_setup_default();
        reset_placement_state();
    }

    static void reset_placement_state() { placement_state_reset(); }

    void set_cmdline(const std::string &s)
    {
        ASSERT_LT(s.size(), sizeof(cmdline));
        std::memset(cmdline, 0, sizeof(cmdline));
        std::memcpy(cmdline, s.c_str(), s.size());
        u64 a = reinterpret_cast<uptr>(cmdline);
        bp.hdr.cmd_line_ptr = static_cast<u32>(a);
        bp.ext_cmd_line_ptr = static_cast<u32>(a >> 32);
    }

    void add_e820(u64 addr, u64 size, u32 type = E820_TYPE_RAM)
    {
        bp.e820_table[bp.e820_entries++] = {addr, size, type};
    }

    // Everything the serial console printed, carriage returns removed.
    static std::string console_text()
    {
        std::string out;
        for (u8 c : fake_port_bytes(0x3f8))
            if (c != '\r')
                out += static_cast<char>(c);
        return out;
    }
};

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;
