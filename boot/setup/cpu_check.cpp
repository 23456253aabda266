// The setup's processor check: the feature words against the required ones,
// the remedies of three vendors for missing leaf-1 features, and the report
// of what is missing.
#include "cpu.h"
#include "cpu_features.h"
#include "setup_console.h"
#include "setup_steps.h"

u32 missing_words[CPU_FEATURE_WORDS];

namespace {

constexpr u32 REQUIRED_WORD0 = 0x07008161; // fpu msr pae cx8 cmov fxsr sse sse2
constexpr u32 REQUIRED_WORD1 = 0x20000000; // lm
constexpr u32 X86_EFLAGS_AC = 0x40000;
constexpr u32 AMD_SSE_BITS = 0x06000000;
constexpr u32 CX8_BIT = 1u << 8;
constexpr u32 MSR_K7_HWCR = 0xc0010015;
constexpr u32 MSR_VIA_FCR = 0x1107;
constexpr u32 MSR_TMTA_LRTI = 0x80860004;

const u32 required_words[CPU_FEATURE_WORDS] = {REQUIRED_WORD0, REQUIRED_WORD1};

// {word, bit, name, NUL} records sorted by (word, bit), ended by {21, 31, ""}.
const unsigned char feature_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x15\x1f";

char level_name[32];

bool vendor_is(const char *v)
{
    const char *have = reinterpret_cast<const char *>(cpu_vendor);
    for (int i = 0; i < 12; i++)
        if (have[i] != v[i])
            return false;
    return true;
}

// The missing words and the mask of word indexes that miss something.
u32 compute_missing()
{
    u32 mask = 0;
    for (int i = 0; i < CPU_FEATURE_WORDS; i++) {
        missing_words[i] = required_words[i] & ~cpu_feature_record.words[i];
        if (missing_words[i])
            mask |= 1u << i;
    }
    return mask;
}

void mark_long_mode()
{
    if (cpu_feature_record.words[1] & (1u << 29))
        cpu_feature_record.level = 64;
}

// The vendor remedies for missing leaf-1 features; at most one applies.
void vendor_workarounds()
{
    u32 miss = missing_words[0];
    if (vendor_is("AuthenticAMD")) {
        if (miss & ~AMD_SSE_BITS)
            return;
        // SSE and SSE2 switched off in HWCR: switch them on and look again.
        cpu_wrmsr(MSR_K7_HWCR, cpu_rdmsr(MSR_K7_HWCR) & ~(u64)(1u << 15));
        cpu_features_fill(&cpu_feature_record, cpu_vendor);
    } else if (vendor_is("CentaurHauls")) {
        if (miss != CX8_BIT || cpu_feature_record.model <= 5)
            return;
        cpu_wrmsr(MSR_VIA_FCR, cpu_rdmsr(MSR_VIA_FCR) | 0x82);
        cpu_feature_record.words[0] |= CX8_BIT;
    } else if (vendor_is("GenuineTMx86")) {
        u64 saved = cpu_rdmsr(MSR_TMTA_LRTI);
        cpu_wrmsr(MSR_TMTA_LRTI, (saved & 0xffffffff00000000ull) | 0xffffffffu);
        cpuid_regs r;
        cpu_cpuid(1, 0, &r);
        cpu_feature_record.words[0] = r.edx;
        cpu_wrmsr(MSR_TMTA_LRTI, saved);
    }
}

const char *format_level(int level)
{
    if (level == 64) {
        setup_sprintf(level_name, "x86-64");
    } else {
        if (level == 15)
            level = 6;
        setup_sprintf(level_name, "i%d86", level);
    }
    return level_name;
}

} // namespace

int cpu_level_and_flags(int *level, int *required_level, u32 **missing)
{
    for (int i = 0; i < CPU_FEATURE_WORDS; i++)
        cpu_feature_record.words[i] = 0;
    cpu_feature_record.level = 3;
    if (eflags_bit_toggles(X86_EFLAGS_AC))
        cpu_feature_record.level = 4;
    collect_cpu_features();

    u32 mask = compute_missing();
    mark_long_mode();
    if (mask == 1) {
        vendor_workarounds();
        mask = compute_missing();
        // A second collection sets the level back to the family.
        mark_long_mode();
    }

    if (level)
        *level = cpu_feature_record.level;
    if (required_level)
        *required_level = CPU_REQUIRED_LEVEL;
    if (missing)
        *missing = mask ? missing_words : nullptr;
    return (cpu_feature_record.level < CPU_REQUIRED_LEVEL || mask) ? -1 : 0;
}

int cpu_requirements_check()
{
    int level, required;
    u32 *missing;

    if (cpu_level_and_flags(&level, &required, &missing) == 0)
        return 0;
    if (level < required) {
        setup_printf("This kernel requires an %s CPU, ", format_level(required));
        setup_printf("but only detected an %s CPU.\n", format_level(level));
        return -1;
    }
    if (missing) {
        const unsigned char *rec = feature_names;
        setup_puts("This kernel requires the following features not present on the CPU:\n");
        for (int i = 0; i < CPU_FEATURE_WORDS; i++) {
            u32 e = missing[i];
            for (int j = 0; j < 32; j++) {
                if (rec[0] < i || (rec[0] == i && rec[1] < j)) {
                    rec += 2;
                    while (*rec++)
                        ;
                }
                if (e & 1) {
                    if (rec[0] == i && rec[1] == j && rec[2])
                        setup_printf("%s ", (const char *)rec + 2);
                    else
                        setup_printf("%d:%d ", i, j);
                }
                e >>= 1;
            }
        }
        setup_putc('\n');
        return -1;
    }
    return 0;
}
