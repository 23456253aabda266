// Shared set-up for the early-environment tests: a zero page, "physical"
// memory made of test buffers, a serial console whose bytes are collected,
// a scripted processor and a scripted TDX module.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot_params.h"
#include "console.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "fake_ports.h"
#include "fake_tdx.h"
#include "tdx.h"
#include "unaccepted_memory.h"

constexpr u16 TEST_UART = 0x3f8;

class FactsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        buffers.clear();
        fake_phys_reset();
        fake_cpu_reset();
        fake_tdx_reset();
        fake_ports_install();
        uart_base = TEST_UART;
        memset(&bp, 0, sizeof(bp));
        current_boot_params = &bp;
        tdx_detect_done = 0;
        tdx_detected = 0;
        unaccepted_table = nullptr;
    }
    void TearDown() override
    {
        fake_phys_reset();
        uart_base = 0;
        current_boot_params = nullptr;
        unaccepted_table = nullptr;
    }

    // A zeroed buffer of len bytes seen at physical address phys; it
    // replaces an earlier buffer at the same address.
    u8 *map(u64 phys, size_t len)
    {
        buffers[phys] = std::make_unique<std::vector<u8>>(len, 0);
        fake_phys_reset();
        for (auto &b : buffers)
            fake_phys_map(b.first, b.second->data(), b.second->size());
        return buffers[phys]->data();
    }

    // What the console printed on the serial port, without the '\r' that
    // precedes each '\n'.
    std::string serial_text() const
    {
        std::string out;
        for (u8 c : fake_port_bytes(TEST_UART))
            if (c != '\r')
                out.push_back(static_cast<char>(c));
        return out;
    }

    static std::string fatal_text(const std::string &msg) { return "\n\n" + msg + "\n\n -- System halted"; }
    static std::string warning_text(const std::string &msg) { return "\n\n" + msg + "\n\n"; }

    // Makes CPUID leaf 0x21 answer with the TDX guest signature.
    static void set_tdx_signature()
    {
        fake_cpu().set_cpuid(TDX_CPUID_LEAF, 0, 0, 0x65746e49, 0x20202020, 0x5844546c);
    }

    // Sets the boot command line (a 64 KiB window is mapped behind it).
    void set_cmdline(const std::string &s)
    {
        constexpr u64 at = 0x9f000;
        u8 *p = map(at, 0x10000);
        memcpy(p, s.c_str(), s.size() + 1);
        bp.hdr.cmd_line_ptr = static_cast<u32>(at);
    }

    boot_params bp;
    std::map<u64, std::unique_ptr<std::vector<u8>>> buffers;
};
