// CPU feature collection against a scripted processor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu_features.h"
#include "fake_cpu.h"

namespace {

// Runs the collection on leaves scripted per test. SetUp must clear cpu_features_done along with
// the record: collection happens once, so otherwise later rows of a table would see the first
// row's results.
class CpuFeatures : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_cpu_reset();
        memset(&cpu_feature_record, 0, sizeof cpu_feature_record);
        memset(cpu_vendor, 0, sizeof cpu_vendor);
        cpu_features_done = 0;
    }
    // Vendor "GenuineIntel" in leaf 0 with the given maximum leaf.
    static void leaf0(u32 max) { fake_cpu().set_cpuid(0, 0, max, 0x756e6547, 0x6c65746e, 0x49656e69); }
    // The vendor words hold EBX, EDX and ECX in that order, which is why leaf0 passes "ntel" as
    // ECX before "ineI" as EDX. There is no terminating NUL, so the length is given explicitly.
    static std::string vendor()
    {
        return std::string(reinterpret_cast<const char *>(cpu_vendor), sizeof cpu_vendor);
    }
    static u32 word(int i) { return cpu_feature_record.words[i]; }
};

TEST_F(CpuFeatures, FullCollection)
{
    leaf0(0xd);
    fake_cpu().set_cpuid(1, 0, 0x000906ea, 0, 0x7ffafbbf, 0xbfebfbff);
    fake_cpu().set_cpuid(7, 0, 0, 0x029c6fbf, 0x40000000, 0xbc000400);
    // Subleaf 1 gets a different ECX so that reading the wrong subleaf would show up in word 16.
    // The nonzero EBX and EDX of subleaf 0 likewise must not land in any of the words checked for
    // zero below.
    fake_cpu().set_cpuid(7, 1, 0, 0, 0x11111111, 0);
    fake_cpu().set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
    fake_cpu().set_cpuid(0x80000001, 0, 0, 0, 0x00000121, 0x2c100800);
    collect_cpu_features();

    EXPECT_EQ(vendor(), "GenuineIntel");
    EXPECT_EQ(cpu_feature_record.level, 6);
    EXPECT_EQ(cpu_feature_record.family, 6);
    // From EAX 0x000906ea: the base model in bits 7-4 is 0xe and the extended model in bits 19-16
    // is 9, giving 0x9e.
    EXPECT_EQ(cpu_feature_record.model, 0x9e);
    EXPECT_EQ(word(0), 0xbfebfbffu); // leaf 1 EDX replaces the probe's bit
    EXPECT_EQ(word(1), 0x2c100800u);
    EXPECT_EQ(word(4), 0x7ffafbbfu);
    EXPECT_EQ(word(6), 0x00000121u);
    EXPECT_EQ(word(16), 0x40000000u); // leaf 7 subleaf 0
    for (int i : {2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 21})
        EXPECT_EQ(word(i), 0u) << "word " << i;
    EXPECT_EQ(cpu_features_done, 1);
}

TEST_F(CpuFeatures, MaximumLeafTable)
{
    struct {
        u32 max;
        bool leaf1, leaf7;
    } cases[] = {
        {0, false, false},      // vendor only
        {1, true, false},
        {6, true, false},
        {7, true, true},
        {0xffff, true, true},
        {0x10000, false, true}, // leaf 1 skipped above 0xffff, leaf 7 still read
        {0x80000008, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("max leaf 0x" + std::to_string(c.max));
        SetUp();
        leaf0(c.max);
        // EDX leaves bit 0 clear on purpose. Word 0 then reads 0x10 only if leaf 1 overwrites the
        // FPU probe's bit; merging the two would give 0x11.
        fake_cpu().set_cpuid(1, 0, 0x00000f00, 0, 0x40000000, 0x10);
        fake_cpu().set_cpuid(7, 0, 0, 0, 0x4, 0);
        collect_cpu_features();
        EXPECT_EQ(vendor(), "GenuineIntel");
        EXPECT_EQ(word(0), c.leaf1 ? 0x10u : 1u); // else only the FPU probe's bit
        EXPECT_EQ(word(4), c.leaf1 ? 0x40000000u : 0u);
        EXPECT_EQ(cpu_feature_record.family, c.leaf1 ? 15 : 0);
        EXPECT_EQ(word(16), c.leaf7 ? 0x4u : 0u);
    }
}

// The extended model counts from family 6 up: 0x00a20f10 has base model 1 and extended model 2, so
// 0x21. Its extended family 0xa is ignored, and the family stays 15.
TEST_F(CpuFeatures, FamilyAndModelTable)
{
    struct {
        u32 eax;
        int family, model;
    } cases[] = {
        {0x000906e0, 6, 0x9e},  // family 6: extended model added
        {0x000905e0, 5, 0x0e},  // family 5: extended model ignored
        {0x00a20f10, 15, 0x21},
        {0x00000480, 4, 0x8},
        {0x0ff00f00, 15, 0x0},  // extended family is not added
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("eax 0x" + std::to_string(c.eax));
        SetUp();
        leaf0(1);
        fake_cpu().set_cpuid(1, 0, c.eax, 0, 0, 0);
        collect_cpu_features();
        EXPECT_EQ(cpu_feature_record.family, c.family);
        EXPECT_EQ(cpu_feature_record.level, c.family);
        EXPECT_EQ(cpu_feature_record.model, c.model);
    }
}

// The extended leaf is read when the reported maximum lies in 0x80000001 to 0x8000ffff. The upper
// and lower bounds both matter, because a processor without extended leaves may answer with
// unrelated data such as the 0x14 row.
TEST_F(CpuFeatures, ExtendedLeafRangeTable)
{
    struct {
        u32 max_ext;
        bool read;
    } cases[] = {
        {0x80000000, false}, {0x80000001, true}, {0x8000ffff, true}, {0x80010000, false}, {0x00000014, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("max extended leaf 0x" + std::to_string(c.max_ext));
        SetUp();
        leaf0(0);
        fake_cpu().set_cpuid(0x80000000, 0, c.max_ext, 0, 0, 0);
        fake_cpu().set_cpuid(0x80000001, 0, 0, 0, 0x21, 0x20000000);
        collect_cpu_features();
        EXPECT_EQ(word(6), c.read ? 0x21u : 0u);
        EXPECT_EQ(word(1), c.read ? 0x20000000u : 0u);
    }
}

TEST_F(CpuFeatures, WithoutCpuidOnlyTheFpuProbeCounts)
{
    // The leaves below are still scripted, with all bits set in the feature registers, so reading
    // any of them despite the fixed ID flag would show in the record.
    fake_cpu().flags_writable = 0; // the ID flag cannot be flipped
    leaf0(7);
    fake_cpu().set_cpuid(1, 0, 0x600, 0, ~0u, ~0u);
    fake_cpu().set_cpuid(0x80000000, 0, 0x80000001, 0, 0, 0);
    fake_cpu().set_cpuid(0x80000001, 0, 0, 0, ~0u, ~0u);
    collect_cpu_features();
    EXPECT_EQ(cpu_vendor[0] | cpu_vendor[1] | cpu_vendor[2], 0u);
    EXPECT_EQ(word(0), 1u);
    for (int i = 1; i < CPU_FEATURE_WORDS; i++)
        EXPECT_EQ(word(i), 0u) << "word " << i;
    EXPECT_EQ(cpu_feature_record.family, 0);
}

// The rows fit a test for status 0 and control & 0x103f equal to 0x3f: 0x037f gives 0x3f and
// passes, 0x133f gives 0x103f, and 0x037e gives 0x3e.
TEST_F(CpuFeatures, FpuProbeTable)
{
    struct {
        bool present;
        u16 status, control;
        bool fpu;
    } cases[] = {
        {true, 0, 0x037f, true},
        {true, 0, 0x003f, true},
        {true, 0, 0x133f, false},  // bit 12 set
        {true, 0, 0x037e, false},
        {true, 0x0001, 0x037f, false},
        {false, 0, 0, false},      // no stores: the 0xffff presets remain
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("status 0x" + std::to_string(c.status) + " control 0x" + std::to_string(c.control));
        SetUp();
        // Without CPUID, leaf 1 cannot replace word 0, so it holds the probe's result alone.
        fake_cpu().flags_writable = 0;
        fake_cpu().fpu_present = c.present;
        fake_cpu().fpu_status = c.status;
        fake_cpu().fpu_control = c.control;
        collect_cpu_features();
        EXPECT_EQ(word(0), c.fpu ? 1u : 0u);
    }
}

TEST_F(CpuFeatures, ClearsEmulationAndTaskSwitchedOnlyWhenSet)
{
    fake_cpu().cr0 = 0x8005003f;
    collect_cpu_features();
    // 0x8005003f less bits 2 (emulation) and 3 (task switched) is 0x80050033. Both are cleared in
    // a single write, and when neither is set the register is not written at all.
    EXPECT_EQ(fake_cpu().cr0_writes, (std::vector<u64>{0x80050033}));

    SetUp();
    fake_cpu().cr0 = 0x80050033;
    collect_cpu_features();
    EXPECT_TRUE(fake_cpu().cr0_writes.empty());
}

TEST_F(CpuFeatures, CollectsOnceOnFirstFeatureTest)
{
    leaf0(1);
    fake_cpu().set_cpuid(1, 0, 0, 0, 1u << 30, 1u << 4);
    // No explicit collection comes first: the feature test itself triggers it. The later
    // collect_cpu_features call must then leave the record as it is.
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_RDRAND));
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_TSC));
    // A later change of the processor's answers is not seen.
    fake_cpu().set_cpuid(1, 0, 0, 0, 0, 0);
    collect_cpu_features();
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_RDRAND));
    EXPECT_TRUE(cpu_has_feature(CPU_FEATURE_TSC));
}

// A feature number is word * 32 + bit, so 159 is bit 31 of word 4, the leaf 1 ECX word. Numbers
// below 0 or from CPU_FEATURE_WORDS * 32 up must give false rather than index outside the record.
TEST_F(CpuFeatures, FeatureNumbersTable)
{
    struct {
        u32 ecx, edx;
        int n;
        bool set;
    } cases[] = {
        {1u << 30, 0, CPU_FEATURE_RDRAND, true},
        {~(1u << 30), ~0u, CPU_FEATURE_RDRAND, false},
        {0, 1u << 4, CPU_FEATURE_TSC, true},
        {~0u, ~(1u << 4), CPU_FEATURE_TSC, false},
        {~0u, ~0u, -1, false},               // outside the words
        {~0u, ~0u, CPU_FEATURE_WORDS * 32, false},
        {0, 1u << 31, 31, true},
        {1u << 31, 0, 159, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("feature " + std::to_string(c.n));
        SetUp();
        leaf0(1);
        fake_cpu().set_cpuid(1, 0, 0, 0, c.ecx, c.edx);
        EXPECT_EQ(cpu_has_feature(c.n), c.set);
    }
}

// The two subleaves differ in every register, so a dropped subleaf or swapped output pointers
// would be noticed.
TEST_F(CpuFeatures, CpuidReadPassesTheSubleaf)
{
    fake_cpu().set_cpuid(0x21, 0, 0x1, 0x2, 0x3, 0x4);
    fake_cpu().set_cpuid(0x21, 1, 0x5, 0x6, 0x7, 0x8);
    u32 a, b, c, d;
    cpuid_read(0x21, 1, &a, &b, &c, &d);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(c, 7u);
    EXPECT_EQ(d, 8u);
    cpuid_read(0x21, 0, &a, &b, &c, &d);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(d, 4u);
}

// Every bit of the mask has to flip for a true result; one fixed bit makes it false. The flags
// must come back unchanged, whether the bit began as 0 (0x202) or as 1 (0x200202).
TEST_F(CpuFeatures, EflagsBitToggles)
{
    fake_cpu().flags = 0x202;
    fake_cpu().flags_writable = X86_EFLAGS_ID | 0x40000;
    EXPECT_TRUE(eflags_bit_toggles(X86_EFLAGS_ID));
    EXPECT_TRUE(eflags_bit_toggles(0x40000));
    EXPECT_FALSE(eflags_bit_toggles(X86_EFLAGS_ID | 0x1000)); // one bit is fixed
    EXPECT_EQ(fake_cpu().flags, 0x202u);                      // restored
    fake_cpu().flags = 0x200202;
    EXPECT_TRUE(eflags_bit_toggles(X86_EFLAGS_ID)); // flips from 1 to 0 as well
    EXPECT_EQ(fake_cpu().flags, 0x200202u);
}

} // namespace
