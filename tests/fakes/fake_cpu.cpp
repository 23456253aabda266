/*
 * Stands in for the processor by turning each primitive into reads and writes of one global
 * FakeCpu. Tests script the answers beforehand and inspect the recorded writes and calls
 * afterwards. The state carries over between tests until fake_cpu_reset, and a halt leaves the
 * code under test by throwing.
 */
#include "fake_cpu.h"

#include <cstring>

static FakeCpu g_cpu;

FakeCpu &fake_cpu() { return g_cpu; }
void fake_cpu_reset() { g_cpu = FakeCpu{}; }

void cpu_cpuid(u32 leaf, u32 subleaf, cpuid_regs *out)
{
    auto it = g_cpu.cpuid.find({leaf, subleaf});
    *out = it == g_cpu.cpuid.end() ? cpuid_regs{0, 0, 0, 0} : it->second;
}
u64 cpu_read_cr0() { return g_cpu.cr0; }
void cpu_write_cr0(u64 v)
{
    g_cpu.cr0 = v;
    g_cpu.cr0_writes.push_back(v);
}
u64 cpu_read_cr2() { return g_cpu.cr2; }
u64 cpu_read_cr3() { return g_cpu.cr3; }
u64 cpu_read_cr4() { return g_cpu.cr4; }
void cpu_write_cr3(u64 v)
{
    // The hook runs first, so it still sees the old CR3 in the fake.
    if (g_cpu.on_cr3_write)
        g_cpu.on_cr3_write(v);
    g_cpu.cr3 = v;
    g_cpu.cr3_writes.push_back(v);
}
void cpu_write_cr4(u64 v) { g_cpu.cr4 = v; }
// An MSR that was never set reads as 0, and the lookup adds it to the map.
u64 cpu_rdmsr(u32 msr) { return g_cpu.msr[msr]; }
void cpu_wrmsr(u32 msr, u64 v)
{
    g_cpu.msr_writes.push_back({msr, v});
    g_cpu.msr[msr] = v;
    // The value is stored before the hook runs, so the hook may replace it.
    if (g_cpu.on_wrmsr)
        g_cpu.on_wrmsr(msr, v);
}
u64 cpu_rdtsc()
{
    u64 v = g_cpu.tsc;
    g_cpu.tsc += g_cpu.tsc_step;
    return v;
}
bool cpu_rdrand(u64 *out)
{
    g_cpu.rdrand_calls++;
    if (g_cpu.rdrand.empty())
        return false;
    *out = g_cpu.rdrand.front();
    g_cpu.rdrand.pop_front();
    return true;
}
void cpu_lidt(const void *desc)
{
    // Ten bytes are a 16-bit limit and a 64-bit base.
    g_cpu.last_idt_desc.assign(static_cast<const u8 *>(desc), static_cast<const u8 *>(desc) + 10);
}
void cpu_lgdt(const void *desc)
{
    g_cpu.last_gdt_desc.assign(static_cast<const u8 *>(desc), static_cast<const u8 *>(desc) + 10);
    g_cpu.flags_at_lgdt = g_cpu.flags;
}
void cpu_invlpg(u64 addr) { g_cpu.invlpg.push_back(addr); }
void cpu_pause() { g_cpu.pauses++; }
uptr cpu_read_flags() { return g_cpu.flags; }
// With the default mask, writing 0x200202 over 0x2 gives 0x200002: bit 21 changes and bit 9 is
// dropped.
void cpu_write_flags(uptr v) { g_cpu.flags = (g_cpu.flags & ~g_cpu.flags_writable) | (v & g_cpu.flags_writable); }
void cpu_disable_interrupts()
{
    g_cpu.cli_calls++;
    g_cpu.flags &= ~(uptr)0x200;
}
void cpu_fpu_init_store(u16 *status, u16 *control)
{
    if (!g_cpu.fpu_present)
        return;
    *status = g_cpu.fpu_status;
    *control = g_cpu.fpu_control;
}
void cpu_call_paging_trampoline(u64 code, u64 top_table)
{
    g_cpu.trampoline_calls.push_back({code, top_table});
    if (g_cpu.on_paging_trampoline)
        g_cpu.on_paging_trampoline(code, top_table);
    g_cpu.cr3 = top_table;
    g_cpu.cr4 ^= 1u << 12;
}
void cpu_halt_forever() { throw CpuHalted{}; }
