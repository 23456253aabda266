// TDX guest services: port I/O by hypercall, the guest probe, memory
// acceptance through a scripted TDCALL, and the formatted fatal report.

#include <gtest/gtest.h>

#include "facts_fixture.h"
#include "fatal_fmt.h"
#include "port_io.h"
#include "tdx.h"

namespace {

// Runs the TDX guest code against a fake TDX module and checks the calls it makes. A test may
// script the answers through on_tdvmcall and on_tdcall, then calls the code and reads the recorded
// calls back from fake_tdx(), or the report from serial_text(). A halt surfaces as a CpuHalted
// exception, so the text written before it can still be compared. Recorded calls pile up until
// fake_tdx_reset, which table-driven tests therefore call before each row.
class TdxTest : public FactsTest {
protected:
    // The TDG.MEM.PAGE.ACCEPT calls made, as their rcx values.
    std::vector<u64> accept_calls() const
    {
        std::vector<u64> out;
        for (const auto &c : fake_tdx().tdcalls) {
            // A TDCALL with another leaf fails whichever test uses this helper. The rcx value
            // carries the page address with the page size in its low bits: 0 for 4 KiB, 1 for 2
            // MiB and 2 for 1 GiB.
            EXPECT_EQ(c.first, TDX_LEAF_MEM_PAGE_ACCEPT);
            out.push_back(c.second.rcx);
        }
        return out;
    }
};

void expect_io_request(const tdvmcall_args &a, u64 size, u64 dir, u64 port, u64 value)
{
    EXPECT_EQ(a.r10, 0u);
    EXPECT_EQ(a.r11, TDVMCALL_INSTRUCTION_IO);
    EXPECT_EQ(a.r12, size);
    EXPECT_EQ(a.r13, dir);
    EXPECT_EQ(a.r14, port);
    EXPECT_EQ(a.r15, value);
    // The unused registers are ORed together, so a stray value in one of them is enough to fail.
    // What is left in them would be passed on to the host.
    EXPECT_EQ(a.r8 | a.r9 | a.rdi | a.rsi | a.rbx | a.rdx, 0u);
}

TEST_F(TdxTest, PortWritesAreHostRequests)
{
    tdx_port_out8(0x5a, 0x3f8);
    tdx_port_out16(0xbeef, 0x3d4);
    ASSERT_EQ(fake_tdx().tdvmcalls.size(), 2u);
    expect_io_request(fake_tdx().tdvmcalls[0], 1, 1, 0x3f8, 0x5a);
    expect_io_request(fake_tdx().tdvmcalls[1], 2, 1, 0x3d4, 0xbeef);
}

TEST_F(TdxTest, PortWritesIgnoreTheHostStatus)
{
    // Two results are kept apart here: r10 is the host's status, and the returned value is that of
    // the TDCALL itself. A refused write is dropped without a report, whereas a failing TDCALL
    // halts.
    fake_tdx().on_tdvmcall = [](tdvmcall_args &r) {
        r.r10 = 1;
        return u64{0};
    };
    tdx_port_out8(1, 0x80);
    EXPECT_EQ(serial_text(), "");
}

TEST_F(TdxTest, PortReadReturnsTheHostValueOr0xff)
{
    // The low byte of r11 is the value read, so 0x1234 gives 0x34 and 0xff00 gives 0x00. With a
    // non-zero host status r11 is ignored and the result is 0xff.
    const struct {
        u64 host_status, r11;
        u8 want;
    } cases[] = {{0, 0x1234, 0x34}, {1, 0x1234, 0xff}, {0, 0xff00, 0x00}};
    for (const auto &c : cases) {
        fake_tdx_reset();
        fake_tdx().on_tdvmcall = [&](tdvmcall_args &r) {
            r.r10 = c.host_status;
            r.r11 = c.r11;
            return u64{0};
        };
        EXPECT_EQ(tdx_port_in8(0x3fd), c.want);
        ASSERT_EQ(fake_tdx().tdvmcalls.size(), 1u);
        // The script has overwritten r10 and r11 by now, yet the request is checked with its
        // original values, so the fake records the arguments before it runs the script.
        expect_io_request(fake_tdx().tdvmcalls[0], 1, 0, 0x3fd, 0);
    }
}

TEST_F(TdxTest, FailingTdcallOfAHypercallHalts)
{
    fake_tdx().on_tdvmcall = [](tdvmcall_args &) { return u64{0x8000000000000000}; };
    EXPECT_THROW(tdx_port_in8(0x60), CpuHalted);
    // The report went to the (fake) serial port directly, not through TDX.
    EXPECT_EQ(serial_text(), fatal_text("TDVMCALL failed. TDX module bug?"));
}

TEST_F(TdxTest, ProbeInstallsTheHypercallPortsOnlyForTheFullSignature)
{
    const struct {
        u32 ebx, ecx, edx;
        bool tdx;
    } cases[] = {
        {0x65746e49, 0x20202020, 0x5844546c, true},
        {0x65746e49, 0x00000000, 0x5844546c, false}, // "IntelTDX" and NULs
        {0x65746e49, 0x5844546c, 0x20202020, false}, // ECX and EDX swapped
        {0, 0, 0, false},
    };
    for (const auto &c : cases) {
        // The matching row leaves the hypercall ports installed, so the fake ports are put back
        // before each row and the native handler is read after that.
        fake_ports_install();
        auto *native_in8 = port_io_ops.in8;
        fake_cpu().set_cpuid(TDX_CPUID_LEAF, 0, 0, c.ebx, c.ecx, c.edx);
        tdx_guest_probe();
        if (c.tdx) {
            EXPECT_EQ(port_io_ops.in8, &tdx_port_in8);
            EXPECT_EQ(port_io_ops.out8, &tdx_port_out8);
            EXPECT_EQ(port_io_ops.out16, &tdx_port_out16);
        } else {
            EXPECT_EQ(port_io_ops.in8, native_in8);
        }
    }
}

TEST_F(TdxTest, AcceptUsesTheLargestPageAtEachStep)
{
    const struct {
        const char *name;
        // The low bits in the expected calls give the size. In the third row 0x1ff000 is not 2 MiB
        // aligned and takes 4 KiB, 0x200000 is aligned with enough left and takes 2 MiB, and
        // 0x400000 is aligned but has 0x1000 bytes left, so it takes 4 KiB. Empty and reversed
        // ranges succeed without a call.
        u64 start, end;
        std::vector<u64> calls;
    } cases[] = {
        {"one 1 GiB page", 0x40000000, 0x80000000, {0x40000002}},
        {"two 2 MiB pages", 0x200000, 0x600000, {0x200001, 0x400001}},
        {"4 KiB edge, 2 MiB, 4 KiB edge", 0x1ff000, 0x401000, {0x1ff000, 0x200001, 0x400000}},
        {"empty range", 0x1000, 0x1000, {}},
        {"reversed range", 0x2000, 0x1000, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_tdx_reset();
        EXPECT_TRUE(tdx_accept_range(c.start, c.end));
        EXPECT_EQ(accept_calls(), c.calls);
    }
}

TEST_F(TdxTest, AcceptUpTo2MiBBoundaryIn4KiBSteps)
{
    // The range is 2 MiB long, but its one 2 MiB boundary, 0x200000, has just 0x1000 bytes after
    // it. No large page fits, and the last of the 512 calls is for 0x200000.
    EXPECT_TRUE(tdx_accept_range(0x1000, 0x201000));
    std::vector<u64> calls = accept_calls();
    ASSERT_EQ(calls.size(), 512u);
    for (size_t i = 0; i < calls.size(); i++)
        EXPECT_EQ(calls[i], 0x1000 * (i + 1)) << i;
}

TEST_F(TdxTest, Refused2MiBAcceptFallsBackTo4KiB)
{
    // The module refuses 2 MiB pages at 0x200000 (the call at 1 GiB never
    // fits the 4 MiB range).
    fake_tdx().on_tdcall = [](u64, const tdcall_args &a) { return a.rcx == 0x200001 ? u64{0xc0000b0000000000} : u64{0}; };
    EXPECT_TRUE(tdx_accept_range(0x200000, 0x600000));
    std::vector<u64> calls = accept_calls();
    // One refused 2 MiB call, 512 calls of 4 KiB for the same memory, and one 2 MiB call at
    // 0x400000: a refusal does not stop larger pages from being tried at the next step.
    ASSERT_EQ(calls.size(), 1u + 512u + 1u);
    EXPECT_EQ(calls[0], 0x200001u);
    for (u64 i = 0; i < 512; i++)
        EXPECT_EQ(calls[1 + i], 0x200000 + i * 0x1000);
    EXPECT_EQ(calls.back(), 0x400001u);
}

TEST_F(TdxTest, AcceptFailsWhenEverySizeIsRefusedOrStartIsUnaligned)
{
    fake_tdx().on_tdcall = [](u64, const tdcall_args &a) { return a.rcx == 0x3000 ? u64{1} : u64{0}; };
    EXPECT_FALSE(tdx_accept_range(0x1000, 0x5000));
    // The walk stops at the refused page, so 0x4000 is not tried, and the pages accepted before it
    // stay accepted.
    EXPECT_EQ(accept_calls(), (std::vector<u64>{0x1000, 0x2000, 0x3000}));
    fake_tdx_reset();
    EXPECT_FALSE(tdx_accept_range(0x1800, 0x3000));
    EXPECT_TRUE(accept_calls().empty());
}

// The return value is the number of bytes accepted, or 0. Levels 1, 2 and 3 stand for 4 KiB, 2 MiB
// and 1 GiB, and rcx carries the level minus one. The short and the unaligned request are turned
// down without a TDCALL, so three calls remain.
TEST_F(TdxTest, AcceptChunkLevels)
{
    EXPECT_EQ(tdx_accept_chunk(0x40000000, 0x40000000, 3), 0x40000000u);
    EXPECT_EQ(tdx_accept_chunk(0x40000000, 0x3fffffff, 3), 0u); // too short
    EXPECT_EQ(tdx_accept_chunk(0x40200000, 0x40000000, 3), 0u); // unaligned
    EXPECT_EQ(tdx_accept_chunk(0x40200000, 0x200000, 2), 0x200000u);
    EXPECT_EQ(tdx_accept_chunk(0x40201000, 0x1000, 1), 0x1000u);
    EXPECT_EQ(accept_calls(), (std::vector<u64>{0x40000002, 0x40200001, 0x40201000}));
}

TEST_F(TdxTest, MemoryAcceptOnATdxGuest)
{
    set_tdx_signature();
    memory_accept_range(0x200000, 0x400000);
    EXPECT_EQ(accept_calls(), (std::vector<u64>{0x200001}));
}

TEST_F(TdxTest, MemoryAcceptFailureHaltsWithoutTheTrailingNewline)
{
    set_tdx_signature();
    // Refusing every call also defeats the fallback to 4 KiB, so the whole range fails and the
    // caller halts.
    fake_tdx().on_tdcall = [](u64, const tdcall_args &) { return u64{1}; };
    EXPECT_THROW(memory_accept_range(0x200000, 0x400000), CpuHalted);
    EXPECT_EQ(serial_text(), fatal_text("TDX: Failed to accept memory"));
}

TEST_F(TdxTest, MemoryAcceptOnAnUnknownPlatformHalts)
{
    // No TDX signature is set here, so there is no way to accept the memory. Halting comes before
    // any TDCALL, as the last check shows.
    EXPECT_THROW(memory_accept_range(0x200000, 0x400000), CpuHalted);
    EXPECT_EQ(serial_text(), fatal_text("Cannot accept memory: unknown platform\n"));
    EXPECT_TRUE(fake_tdx().tdcalls.empty());
}

TEST_F(TdxTest, MemoryAcceptChecksThePlatformOnce)
{
    set_tdx_signature();
    memory_accept_range(0x1000, 0x2000);
    fake_cpu_reset(); // the signature is gone, the cached answer stays
    memory_accept_range(0x2000, 0x3000);
    EXPECT_EQ(accept_calls(), (std::vector<u64>{0x1000, 0x2000}));
}

TEST_F(TdxTest, FormattedFatalReport)
{
    const struct {
        const char *fmt;
        // A single trailing newline is removed: "two\n\n" keeps one, and a string without a
        // newline is left as it is.
        const char *want;
    } cases[] = {
        {"plain\n", "plain"},
        {"two\n\n", "two\n"},
        {"none", "none"},
        {"\n", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fmt);
        fake_ports_install();
        EXPECT_THROW(report_fatal_fmt(c.fmt), CpuHalted);
        EXPECT_EQ(serial_text(), fatal_text(c.want));
    }
    fake_ports_install();
    EXPECT_THROW(report_fatal_fmt("at %#lx: %d of %s\n", 0x1000ul, -3, "ranges"), CpuHalted);
    EXPECT_EQ(serial_text(), fatal_text("at 0x1000: -3 of ranges"));
}

TEST_F(TdxTest, FormattedFatalReportIsCutAt1023Bytes)
{
    std::string big(2000, 'x');
    // The text is cut to 1023 bytes before the trailing newline is looked for. The last byte is
    // then an x, so all 1023 are printed.
    EXPECT_THROW(report_fatal_fmt("%s\n", big.c_str()), CpuHalted);
    // The newline is beyond the buffer: nothing is dropped.
    EXPECT_EQ(serial_text(), fatal_text(std::string(1023, 'x')));
}

} // namespace
