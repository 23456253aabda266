// The setup's processor check: levels, missing features, vendor remedies
// and the messages.
#include "setup_fixture.h"

#include "setup_steps.h"

namespace {

using SetupCpu = SetupTest;

// Required bits of CPUID leaf 1 EDX: 0 fpu, 5 msr, 6 pae, 8 cx8, 15 cmov, 24 fxsr, 25 sse and 26
// sse2. Tests clear single bits to make a feature missing.
constexpr u32 REQ0 = 0x07008161;
constexpr u32 LM = 0x20000000;

TEST_F(SetupCpu, FitProcessorPassesAtLevel64)
{
    fit_cpu();
    int level = 0, req = 0;
    // A non-null start value proves that the check itself writes null when nothing is missing.
    u32 *missing = reinterpret_cast<u32 *>(1);
    EXPECT_EQ(cpu_level_and_flags(&level, &req, &missing), 0);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(req, 64);
    EXPECT_EQ(missing, nullptr);
    cpu_features_done = 0; // the collection runs once per boot
    EXPECT_EQ(cpu_requirements_check(), 0);
    EXPECT_EQ(screen(), "");
    EXPECT_TRUE(fake_cpu().msr_writes.empty());
}

struct LevelCase {
    const char *what;
    bool cpuid;      // the ID flag can be toggled
    bool ac;         // the AC flag can be toggled
    u32 eax1;        // leaf 1 EAX: the family
    const char *detected;
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.what; }

class SetupCpuLevel : public SetupTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SetupCpuLevel, WithoutLongModeOnlyTheTwoLevelSentencesArePrinted)
{
    const LevelCase &c = GetParam();
    // The required leaf 1 bits are present and only long mode is absent, so the level message must
    // win over the list of missing features.
    fit_cpu("GenuineIntel", REQ0, 0, c.eax1);
    // Bit 21 is the ID flag and bit 18 the AC flag. With neither writable the processor counts as
    // i386, with AC alone as i486; with ID the family comes from leaf 1, and 15 is still printed
    // as i686.
    fake_cpu().flags_writable = (c.cpuid ? 0x200000 : 0) | (c.ac ? 0x40000 : 0);
    EXPECT_EQ(cpu_requirements_check(), -1);
    EXPECT_EQ(screen(), std::string("This kernel requires an x86-64 CPU, but only detected an ") + c.detected +
                            " CPU.\r\n");
}

INSTANTIATE_TEST_SUITE_P(Levels, SetupCpuLevel, ::testing::Values(
    LevelCase{"family6", true, true, 0x6f1, "i686"},
    LevelCase{"family15", true, true, 0xf41, "i686"},
    LevelCase{"family5", true, true, 0x521, "i586"},
    LevelCase{"no_cpuid_no_ac", false, false, 0, "i386"},
    LevelCase{"no_cpuid_ac", false, true, 0, "i486"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(SetupCpu, MissingFeaturesAreNamedInOrder)
{
    fit_cpu("GenuineIntel", REQ0 & ~(1u << 15), LM);
    EXPECT_EQ(cpu_requirements_check(), -1);
    EXPECT_EQ(screen(), "This kernel requires the following features not present on the CPU:\r\ncmov \r\n");

    // A second SetUp gives the next processor an empty screen and a new collection.
    SetUp();
    fit_cpu("GenuineIntel", REQ0 & ~(1u | 1u << 26), LM);
    EXPECT_EQ(cpu_requirements_check(), -1);
    EXPECT_EQ(screen(), "This kernel requires the following features not present on the CPU:\r\nfpu sse2 \r\n");
}

TEST_F(SetupCpu, LevelIsReportedEvenWhenFeaturesAreMissing)
{
    fit_cpu("GenuineIntel", REQ0 & ~(1u << 8), LM);
    int level = 0;
    u32 *missing = nullptr;
    EXPECT_EQ(cpu_level_and_flags(&level, nullptr, &missing), -1);
    EXPECT_EQ(level, 64);
    ASSERT_NE(missing, nullptr);
    // The array holds the absent bits per feature word: bit 8 in word 0, and nothing in word 1
    // because long mode is there.
    EXPECT_EQ(missing[0], 1u << 8);
    EXPECT_EQ(missing[1], 0u);
}

// AMD with SSE and SSE2 switched off in HWCR: the check clears bit 15 and
// collects again, and the processor passes.
TEST_F(SetupCpu, AmdWithSseOffIsRepaired)
{
    fit_cpu("AuthenticAMD", REQ0 & ~0x06000000u, LM);
    // Bit 0 is set as well, to show that the repair clears bit 15 and keeps the rest: 0x8001
    // becomes 0x1.
    fake_cpu().msr[0xc0010015] = 0x8000 | 0x1;
    fake_cpu().on_wrmsr = [](u32 msr, u64 v) {
        if (msr == 0xc0010015 && !(v & 0x8000))
            fake_cpu().set_cpuid(1, 0, 0x6f1, 0, 0, REQ0);
    };
    int level = 0;
    EXPECT_EQ(cpu_level_and_flags(&level, nullptr, nullptr), 0);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(fake_cpu().msr[0xc0010015], 0x1u);
    EXPECT_EQ(screen(), "");
}

TEST_F(SetupCpu, AmdMissingMoreThanSseGetsNoRemedy)
{
    // With cmov gone too, the missing set is no longer exactly sse and sse2, so HWCR must not be
    // touched.
    fit_cpu("AuthenticAMD", REQ0 & ~(0x06000000u | 1u << 15), LM);
    EXPECT_EQ(cpu_requirements_check(), -1);
    EXPECT_TRUE(fake_cpu().msr_writes.empty());
    EXPECT_EQ(screen(),
              "This kernel requires the following features not present on the CPU:\r\ncmov sse sse2 \r\n");
}

TEST_F(SetupCpu, CentaurCx8RemedyDependsOnTheModel)
{
    fit_cpu("CentaurHauls", REQ0 & ~(1u << 8), LM, 0x665); // model 6
    fake_cpu().msr[0x1107] = 0x100;
    EXPECT_EQ(cpu_level_and_flags(nullptr, nullptr, nullptr), 0);
    // 0x100 with bits 1 and 7 added is 0x182. This test has no hook that changes leaf 1, so the
    // result 0 means the check marks cx8 as present by itself.
    EXPECT_EQ(fake_cpu().msr[0x1107], 0x182u);

    SetUp();
    fit_cpu("CentaurHauls", REQ0 & ~(1u << 8), LM, 0x655); // model 5
    EXPECT_EQ(cpu_level_and_flags(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(fake_cpu().msr_writes.empty());
}

TEST_F(SetupCpu, TransmetaReadsLeafOneWithAllFeaturesShownAndRestoresTheRegister)
{
    fit_cpu("GenuineTMx86", REQ0 & ~(1u << 15), LM);
    fake_cpu().msr[0x80860004] = 0x1234567800ff00ffull;
    // The hook shows cmov only while the low half of the register is all ones and hides it again
    // on the restoring write. The check can pass only if leaf 1 is read between the two writes.
    fake_cpu().on_wrmsr = [](u32 msr, u64 v) {
        if (msr == 0x80860004 && (u32)v == 0xffffffff)
            fake_cpu().set_cpuid(1, 0, 0x6f1, 0, 0, REQ0);
        else if (msr == 0x80860004)
            fake_cpu().set_cpuid(1, 0, 0x6f1, 0, 0, REQ0 & ~(1u << 15));
    };
    EXPECT_EQ(cpu_level_and_flags(nullptr, nullptr, nullptr), 0);
    // The upper half, 0x12345678, must come through both writes unchanged.
    std::vector<std::pair<u32, u64>> want = {{0x80860004, 0x12345678ffffffffull},
                                             {0x80860004, 0x1234567800ff00ffull}};
    EXPECT_EQ(fake_cpu().msr_writes, want);
}

} // namespace
