// Whether an address handed over by the command line, a loader or the
// firmware may be followed. The code that reads such records runs on
// identity maps, so the physical address is used as a linear one too: a
// non-canonical one raises a general-protection fault and one beyond the
// processor's physical-address width a reserved-bit page fault, and no gate
// recovers from either. Every reader of such pointers asks here first.
#pragma once

#include "cpu.h"
#include "paging_mode.h"
#include "types.h"

// The widest physical address the page-table format holds; taken when the
// processor does not report its own width.
constexpr u32 PHYS_ADDR_BITS_MAX = 52;

// The processor's physical-address width: CPUID 0x80000008, EAX bits 0-7.
inline u32 cpu_phys_addr_bits()
{
    cpuid_regs r;
    cpu_cpuid(0x80000000, 0, &r);
    if (r.eax < 0x80000008 || r.eax > 0x8000ffff)
        return PHYS_ADDR_BITS_MAX;
    cpu_cpuid(0x80000008, 0, &r);
    const u32 bits = r.eax & 0xff;
    return bits && bits <= PHYS_ADDR_BITS_MAX ? bits : PHYS_ADDR_BITS_MAX;
}

// The first address that may not be followed: the smaller of 2^width and
// the end of the lower canonical half (2^47, or 2^56 with 5-level paging).
// Read it once per walk and test each address with phys_range_below.
inline u64 phys_follow_limit()
{
    const u32 half = (cpu_read_cr4() & CR4_LA57) ? 56 : 47;
    const u32 bits = cpu_phys_addr_bits();
    return 1ull << (bits < half ? bits : half);
}

// Whether all of [addr, addr + len) lies below limit.
inline bool phys_range_below(u64 addr, u64 len, u64 limit)
{
    return addr < limit && len <= limit - addr;
}

// Whether [addr, addr + len) may be read.
inline bool phys_range_followable(u64 addr, u64 len)
{
    return phys_range_below(addr, len, phys_follow_limit());
}
