// The processor instructions the boot code uses, behind one small interface.
// In the image these are inline instructions; host tests (VMK_HOST_TEST)
// link a scripted processor from tests/fakes instead.
#pragma once

#include "types.h"

struct cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

#ifdef VMK_HOST_TEST

void cpu_cpuid(u32 leaf, u32 subleaf, struct cpuid_regs *out);
u64 cpu_read_cr0();
void cpu_write_cr0(u64 v);
u64 cpu_read_cr3();
u64 cpu_read_cr4();
void cpu_write_cr3(u64 v);
void cpu_write_cr4(u64 v);
u64 cpu_read_cr2();
u64 cpu_rdmsr(u32 msr);
void cpu_wrmsr(u32 msr, u64 v);
u64 cpu_rdtsc();
// Returns true and stores a value when the hardware delivered one.
bool cpu_rdrand(u64 *out);
void cpu_lidt(const void *desc);
void cpu_lgdt(const void *desc);
void cpu_invlpg(u64 addr);
void cpu_pause();
// The flags register (EFLAGS/RFLAGS).
uptr cpu_read_flags();
void cpu_write_flags(uptr v);
// CLI.
void cpu_disable_interrupts();
// FNINIT, then stores the FPU status and control words; without an FPU
// nothing is stored and the caller's presets remain.
void cpu_fpu_init_store(u16 *status, u16 *control);
// Calls a copy of the paging-mode trampoline at code with the physical
// address of the new top-level table; on return CR3 holds it and CR4.LA57
// is toggled.
void cpu_call_paging_trampoline(u64 code, u64 top_table);
// Host tests make this throw so that a halt can be observed.
BOOT_NORETURN void cpu_halt_forever();

#else

inline void cpu_cpuid(u32 leaf, u32 subleaf, struct cpuid_regs *out)
{
    asm volatile("cpuid"
                 : "=a"(out->eax), "=b"(out->ebx), "=c"(out->ecx), "=d"(out->edx)
                 : "0"(leaf), "2"(subleaf));
}

#if defined(__x86_64__)
inline u64 cpu_read_cr0() { u64 v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
inline void cpu_write_cr0(u64 v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
inline u64 cpu_read_cr2() { u64 v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
inline u64 cpu_read_cr3() { u64 v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
inline u64 cpu_read_cr4() { u64 v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
inline void cpu_write_cr3(u64 v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
inline void cpu_write_cr4(u64 v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
inline void cpu_invlpg(u64 addr) { asm volatile("invlpg (%0)" : : "r"(addr) : "memory"); }

inline bool cpu_rdrand(u64 *out)
{
    bool ok;
    asm volatile("rdrand %0" : "=r"(*out), "=@ccc"(ok));
    return ok;
}
#else
// 32-bit and 16-bit code (the 32-bit entry, the real-mode setup).
inline u64 cpu_read_cr0() { u32 v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
inline void cpu_write_cr0(u64 v) { asm volatile("mov %0, %%cr0" : : "r"((u32)v) : "memory"); }
#endif

inline u64 cpu_rdmsr(u32 msr)
{
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64)hi << 32 | lo;
}
inline void cpu_wrmsr(u32 msr, u64 v)
{
    asm volatile("wrmsr" : : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32)) : "memory");
}
inline u64 cpu_rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64)hi << 32 | lo;
}
inline void cpu_lidt(const void *desc) { asm volatile("lidt (%0)" : : "r"(desc) : "memory"); }
inline void cpu_lgdt(const void *desc) { asm volatile("lgdt (%0)" : : "r"(desc) : "memory"); }
inline void cpu_pause() { asm volatile("pause"); }
inline uptr cpu_read_flags()
{
    uptr v;
    asm volatile("pushf; pop %0" : "=r"(v));
    return v;
}
inline void cpu_write_flags(uptr v) { asm volatile("push %0; popf" : : "r"(v) : "memory", "cc"); }
inline void cpu_disable_interrupts() { asm volatile("cli" : : : "memory"); }
inline void cpu_fpu_init_store(u16 *status, u16 *control)
{
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}
#if defined(__x86_64__)
inline void cpu_call_paging_trampoline(u64 code, u64 top_table)
{
    // An ordinary call: the trampoline keeps the callee-saved registers and
    // the stack pointer, and clobbers only registers a callee may clobber.
    asm volatile("" : : : "memory");
    ((void (*)(u64))(uptr)code)(top_table);
    asm volatile("" : : : "memory");
}
#endif
BOOT_NORETURN inline void cpu_halt_forever()
{
    for (;;)
        asm volatile("hlt");
}

#endif
