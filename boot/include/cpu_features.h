// The processor's identification and feature words, collected from CPUID
// once, on first demand.
#pragma once

#include "types.h"

constexpr int CPU_FEATURE_WORDS = 22;

struct cpu_feature_record {
    int level;  // family from CPUID leaf 1 (the processor level)
    int family; // leaf 1 EAX bits 8-11
    int model;  // leaf 1 EAX bits 4-7, plus bits 16-19 as bits 4-7 from family 6 on
    // 0: leaf 1 EDX; 1: leaf 0x80000001 EDX; 4: leaf 1 ECX;
    // 6: leaf 0x80000001 ECX; 16: leaf 7 subleaf 0 ECX; the rest stay 0.
    u32 words[CPU_FEATURE_WORDS];
};

// Feature numbers: word * 32 + bit.
enum : int {
    CPU_FEATURE_FPU = 0,      // word 0 bit 0
    CPU_FEATURE_TSC = 4,      // word 0 bit 4
    CPU_FEATURE_RDRAND = 158, // word 4 bit 30
};

constexpr u32 X86_EFLAGS_ID = 0x200000;

// Zero-initialised; filled by collect_cpu_features.
extern struct cpu_feature_record cpu_feature_record;
extern u32 cpu_vendor[3];      // leaf 0 EBX, EDX, ECX: the vendor string
extern u8 cpu_features_done;   // set once collection has started

// Fills cpu_feature_record and cpu_vendor on the first call only.
void collect_cpu_features();
// One collection pass into the given record and vendor words, without the
// once-per-boot guard (the real-mode processor check collects twice).
void cpu_features_fill(struct cpu_feature_record *rec, u32 vendor[3]);
// Bit n of the feature words, collecting them first if needed; false for a
// number outside the words.
bool cpu_has_feature(int n);
void cpuid_read(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
// Whether the flags-register bits in mask can be flipped; the register is
// restored afterwards.
bool eflags_bit_toggles(uptr mask);
