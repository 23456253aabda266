// The assembly entry stubs, run in user mode through a harness that enters
// them as the processor does and returns through their IRETQ.
#include <cstring>

#include "boot_idt.h"
#include "env_support.h"

extern "C" {
void probed_pf_entry_stub();
void probed_nmi_entry_stub();
void stub_harness_run(void (*stub)(), int push_error_code, u64 error_code, u64 *regs);
void stub_harness_return_point();
extern u64 stub_harness_rflags_after;
}

namespace {

constexpr u64 RFLAGS_DF = 1u << 10;

struct Probe {
    int calls = 0;
    int_frame frame;
    uptr frame_address;
    u64 error_code;
    u64 rflags;
    uptr frame_pointer; // rbp after the prologue: entry rsp - 8
} probe;

} // namespace

static void probe_record(int_frame *f, u64 ec, u64 rflags, void *fp)
{
    probe.calls++;
    probe.frame = *f;
    probe.frame_address = uptr(f);
    probe.error_code = ec;
    probe.rflags = rflags;
    probe.frame_pointer = uptr(fp);
}

// The handlers the stubs call in this build. They read the flags first and
// then overwrite every register a callee may change.
#define PROBE(name)                                                                          \
    extern "C" void name(int_frame *f, u64 ec)                                              \
    {                                                                                        \
        u64 rflags;                                                                          \
        asm volatile("pushfq; popq %0" : "=r"(rflags));                                     \
        probe_record(f, ec, rflags, __builtin_frame_address(0));                            \
        asm volatile("movq $-1, %%rax; movq $-1, %%rcx; movq $-1, %%rdx; movq $-1, %%rsi;"  \
                     "movq $-1, %%rdi; movq $-1, %%r8; movq $-1, %%r9; movq $-1, %%r10;"    \
                     "movq $-1, %%r11"                                                      \
                     :                                                                       \
                     :                                                                       \
                     : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11");         \
    }
PROBE(pf_probe)
PROBE(nmi_probe)

namespace {

enum { RAX, RBX, RCX, RDX, RSI, RDI, RBP, R8, R9, R10, R11, R12, R13, R14, R15, NREGS };

struct StubCase {
    const char *name;
    void (*stub)();
    bool processor_pushes_error_code;
    u64 error_code;
};

void PrintTo(const StubCase &c, std::ostream *os) { *os << c.name; }

class EntryStub : public ::testing::TestWithParam<StubCase> {};

TEST_P(EntryStub, BuildsTheFrameAndRestoresEveryRegister)
{
    const StubCase &c = GetParam();
    u64 regs[NREGS];
    for (int i = 0; i < NREGS; i++)
        regs[i] = 0x1111111111111111ull * (i + 1) + 0x0102;
    u64 in[NREGS];
    memcpy(in, regs, sizeof(regs));
    probe = {};

    stub_harness_run(c.stub, c.processor_pushes_error_code, c.error_code, regs);

    ASSERT_EQ(probe.calls, 1);
    // Registers in the frame's slots, lowest address first.
    const int_frame &f = probe.frame;
    EXPECT_EQ(f.r15, in[R15]);
    EXPECT_EQ(f.r14, in[R14]);
    EXPECT_EQ(f.r13, in[R13]);
    EXPECT_EQ(f.r12, in[R12]);
    EXPECT_EQ(f.rbp, in[RBP]);
    EXPECT_EQ(f.rbx, in[RBX]);
    EXPECT_EQ(f.r11, in[R11]);
    EXPECT_EQ(f.r10, in[R10]);
    EXPECT_EQ(f.r9, in[R9]);
    EXPECT_EQ(f.r8, in[R8]);
    EXPECT_EQ(f.rax, in[RAX]);
    EXPECT_EQ(f.rcx, in[RCX]);
    EXPECT_EQ(f.rdx, in[RDX]);
    EXPECT_EQ(f.rsi, in[RSI]);
    EXPECT_EQ(f.rdi, in[RDI]);
    u64 want_ec = c.processor_pushes_error_code ? c.error_code : 0;
    EXPECT_EQ(f.error_code, want_ec);
    EXPECT_EQ(probe.error_code, want_ec);
    // The processor's frame follows: rip 16 slots above the frame's start.
    EXPECT_EQ(f.rip, (u64)(uptr)stub_harness_return_point);
    EXPECT_NE(f.rflags & RFLAGS_DF, 0u) << "the interrupted code's flags";
    EXPECT_EQ(f.rsp % 16, 0u);
    // The handler runs with a clear direction flag and the call's alignment.
    EXPECT_EQ(probe.rflags & RFLAGS_DF, 0u);
    EXPECT_EQ(probe.frame_pointer % 16, 0u);
    // Back through IRETQ: every register and the flags as they were.
    for (int i = 0; i < NREGS; i++)
        EXPECT_EQ(regs[i], in[i]) << "register " << i;
    EXPECT_NE(stub_harness_rflags_after & RFLAGS_DF, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stubs, EntryStub,
                         ::testing::Values(StubCase{"PageFault", probed_pf_entry_stub, true, 0x12},
                                           StubCase{"Nmi", probed_nmi_entry_stub, false, 0}),
                         [](const ::testing::TestParamInfo<StubCase> &i) { return std::string(i.param.name); });

} // namespace
