// CPU feature collection: the FPU probe, the CPUID availability test and
// the leaves that fill the feature words.
#include "cpu_features.h"

#include "cpu.h"

// Fills one global feature record on first demand and answers bit queries from it. cpu_has_feature
// goes through collect_cpu_features, which runs cpu_features_fill once. Words that are not filled
// stay zero, so their features read as absent.
struct cpu_feature_record cpu_feature_record;
u32 cpu_vendor[3];
u8 cpu_features_done;

namespace {

constexpr u64 CR0_EM = 1u << 2;
constexpr u64 CR0_TS = 1u << 3;

inline cpuid_regs cpuid(u32 leaf)
{
    cpuid_regs r;
    cpu_cpuid(leaf, 0, &r);
    return r;
}

} // namespace

// Flips the masked flags, reads them back and restores the old value; a bit the processor holds
// fixed shows no change.
bool eflags_bit_toggles(uptr mask)
{
    uptr f0 = cpu_read_flags();
    cpu_write_flags(f0 ^ mask);
    uptr f1 = cpu_read_flags();
    cpu_write_flags(f0);
    return ((f0 ^ f1) & mask) == mask;
}

void cpu_features_fill(struct cpu_feature_record *rec, u32 vendor[3])
{
    u64 cr0 = cpu_read_cr0();
    // With EM or TS set, the floating-point probe below would trap.
    if (cr0 & (CR0_EM | CR0_TS))
        cpu_write_cr0(cr0 & ~(CR0_EM | CR0_TS));

    // Without a floating-point unit the stores do not happen and the
    // presets remain.
    u16 fsw = 0xffff, fcw = 0xffff;
    cpu_fpu_init_store(&fsw, &fcw);
    // An initialised control word is 0x37f, and 0x37f & 0x103f = 0x3f. Leaf 1 later overwrites
    // this bit.
    if (fsw == 0 && (fcw & 0x103f) == 0x3f)
        rec->words[0] |= 1;

    if (!eflags_bit_toggles(X86_EFLAGS_ID))
        return; // no CPUID

    cpuid_regs r = cpuid(0);
    u32 max = r.eax;
    vendor[0] = r.ebx;
    vendor[1] = r.edx;
    vendor[2] = r.ecx;

    if (max >= 1 && max <= 0xffff) {
        r = cpuid(1);
        rec->words[0] = r.edx;
        rec->words[4] = r.ecx;
        // Signature 0x906ea gives family 6 and model 0xe, then 0xe + (9 << 4) = 0x9e.
        rec->family = rec->level = (int)((r.eax >> 8) & 15);
        rec->model = (int)((r.eax >> 4) & 15);
        if (rec->family >= 6)
            rec->model += (int)(((r.eax >> 16) & 15) << 4);
    }
    if (max >= 7) {
        r = cpuid(7);
        rec->words[16] = r.ecx;
    }
    r = cpuid(0x80000000);
    if (r.eax >= 0x80000001 && r.eax <= 0x8000ffff) {
        r = cpuid(0x80000001);
        rec->words[6] = r.ecx;
        rec->words[1] = r.edx;
    }
}

void collect_cpu_features()
{
    if (cpu_features_done)
        return;
    cpu_features_done = 1;
    cpu_features_fill(&cpu_feature_record, cpu_vendor);
}

bool cpu_has_feature(int n)
{
    collect_cpu_features();
    if (n < 0 || n >= CPU_FEATURE_WORDS * 32)
        return false;
    // Feature 158 = 4 * 32 + 30 is bit 30 of word 4.
    return (cpu_feature_record.words[n >> 5] >> (n & 31)) & 1;
}

void cpuid_read(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    cpuid_regs r;
    cpu_cpuid(leaf, subleaf, &r);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}
