// Common ground of the real-mode setup tests: a fresh simulated PC, ports,
// processor and setup state for every test, with helpers to place a command
// line and to read what reached the screen.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu_features.h"
#include "fake_bios.h"
#include "fake_cpu.h"
#include "fake_ports.h"
#include "setup_console.h"
#include "setup_services.h"
#include "video.h"

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_cpu_reset();
        fake_ports_install();
        fake_bios_reset();
        setup_port_io_install();
        cpu_features_done = 0;
        cpu_feature_record = {};
        std::memset(cpu_vendor, 0, sizeof(cpu_vendor));
        video_adapter = 0;
        video_force_cols = video_force_rows = 0;
        video_do_restore = video_graphic_mode = 0;
        video_segment = 0;
    }

    // Places line at linear address at and points cmd_line_ptr there.
    void set_cmdline(const std::string &line, u32 at = 0x20000)
    {
        std::memcpy(&fake_bios().mem[at], line.c_str(), line.size() + 1);
        boot_params.hdr.cmd_line_ptr = at;
    }

    const std::string &screen() { return fake_bios().tty; }

    // A processor fit for the kernel: leaf-1 and long-mode bits, family 6.
    static void fit_cpu(const char *vendor = "GenuineIntel", u32 edx1 = 0x07008161 | 0x10,
                        u32 edx81 = 0x20000000, u32 eax1 = 0x000006f1)
    {
        u32 v[3];
        std::memcpy(v, vendor, 12);
        fake_cpu().set_cpuid(0, 0, 1, v[0], v[2], v[1]);
        fake_cpu().set_cpuid(1, 0, eax1, 0, 0, edx1);
        fake_cpu().set_cpuid(0x80000000, 0, 0x80000001, 0, 0, 0);
        fake_cpu().set_cpuid(0x80000001, 0, 0, 0, 0, edx81);
    }
};
