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

#include "acpi.h"
#include "boot_params.h"
#include "console.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "fake_ports.h"
#include "fake_tdx.h"
#include "tdx.h"
#include "unaccepted_memory.h"

constexpr u16 TEST_UART = 0x3f8;

// Writes an RSDP at p with correct checksums, then applies the damage.
inline void put_rsdp(u8 *p, u8 revision, bool bad_checksum = false, bool bad_ext_checksum = false)
{
    acpi_rsdp r{};
    memcpy(r.signature, "RSD PTR ", 8);
    memcpy(r.oem_id, "VMKOVR", 6);
    r.revision = revision;
    r.rsdt_address = 0x7fe0000;
    r.length = sizeof(acpi_rsdp);
    r.xsdt_address = 0x7fe1000;
    const u8 *b = reinterpret_cast<const u8 *>(&r);
    u8 sum = 0;
    for (u32 i = 0; i < ACPI_RSDP_V1_SIZE; i++)
        sum = static_cast<u8>(sum + b[i]);
    r.checksum = static_cast<u8>(-sum);
    sum = 0;
    for (u32 i = 0; i < sizeof(r); i++)
        sum = static_cast<u8>(sum + b[i]);
    r.extended_checksum = static_cast<u8>(-sum);
    if (bad_checksum)
        r.checksum ^= 1;
    if (bad_ext_checksum)
        r.extended_checksum ^= 1;
    memcpy(p, &r, sizeof(r));
}

// A non-canonical address, as a loader's or a firmware's garbage gives.
constexpr u64 GARBAGE_ADDR = 0x4141414141414141ull;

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
    // replaces an earlier buffer at the same address. The host address has
    // the physical one's alignment (modulo 16), so that a table at an odd
    // address is read at an odd address.
    u8 *map(u64 phys, size_t len)
    {
        buffers[phys] = std::make_unique<std::vector<u8>>(len + 15, 0);
        fake_phys_reset();
        for (auto &b : buffers)
            fake_phys_map(b.first, host(b.first), b.second->size() - 15);
        return host(phys);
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

    // Makes CPUID report a physical-address width of bits.
    static void set_phys_bits(u32 bits)
    {
        fake_cpu().set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
        fake_cpu().set_cpuid(0x80000008, 0, bits, 0, 0, 0);
    }

    // Sets the boot command line (a 64 KiB window is mapped behind it).
    void set_cmdline(const std::string &s)
    {
        constexpr u64 at = 0x9f000;
        u8 *p = map(at, 0x10000);
        memcpy(p, s.c_str(), s.size() + 1);
        bp.hdr.cmd_line_ptr = static_cast<u32>(at);
    }

    u8 *host(u64 phys) { return buffers[phys]->data() + (phys & 15); }

    boot_params bp;
    std::map<u64, std::unique_ptr<std::vector<u8>>> buffers;
};
