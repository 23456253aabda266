// A scripted processor for host tests of boot code: CPUID answers from a
// table, control registers and MSRs are plain variables, and a halt throws
// so a test can observe it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "cpu.h"

struct CpuHalted {};

struct FakeCpu {
    // CPUID(leaf, subleaf); leaves without an entry answer all zeros.
    std::map<std::pair<u32, u32>, cpuid_regs> cpuid;
    u64 cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0;
    std::map<u32, u64> msr;
    std::vector<std::pair<u32, u64>> msr_writes;
    std::function<void(u32 msr, u64 v)> on_wrmsr; // called after each write
    // Each rdtsc returns tsc and then adds tsc_step.
    u64 tsc = 0, tsc_step = 1;
    // Values RDRAND delivers, in order; an empty queue means RDRAND fails.
    std::deque<u64> rdrand;
    unsigned rdrand_calls = 0;
    std::vector<u8> last_idt_desc; // the 10 bytes last passed to lidt
    std::vector<u8> last_gdt_desc; // the 10 bytes last passed to lgdt
    uptr flags_at_lgdt = 0;        // the flags register when lgdt last ran
    std::vector<u64> invlpg;
    std::vector<u64> cr3_writes;
    std::function<void(u64)> on_cr3_write; // called before the write takes effect
    // Calls of the paging-mode trampoline {code, top table}. The fake loads
    // CR3 with the table and toggles CR4.LA57, after on_paging_trampoline.
    std::vector<std::pair<u64, u64>> trampoline_calls;
    std::function<void(u64 code, u64 top_table)> on_paging_trampoline;
    unsigned pauses = 0;
    // The flags register: only the bits in flags_writable can change
    // (by default the ID bit, so CPUID is available).
    uptr flags = 0x2, flags_writable = 0x200000;
    unsigned cli_calls = 0; // cpu_disable_interrupts clears IF (0x200) in flags
    std::vector<u64> cr0_writes;
    // FNINIT/FNSTSW/FNSTCW: with fpu_present the two words are stored,
    // otherwise the caller's presets remain.
    bool fpu_present = true;
    u16 fpu_status = 0, fpu_control = 0x037f;

    void set_cpuid(u32 leaf, u32 sub, u32 a, u32 b, u32 c, u32 d)
    {
        cpuid[{leaf, sub}] = cpuid_regs{a, b, c, d};
    }
};

// The processor the boot code under test sees; reset it in each test.
FakeCpu &fake_cpu();
void fake_cpu_reset();
