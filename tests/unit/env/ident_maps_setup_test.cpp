// The initial identity maps and the page-fault handler on them.
#include <cstring>

#include "boot_idt.h"
#include "boot_params.h"
#include "env_support.h"

namespace {

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;
constexpr u64 HEAD = 0x3000000;  // the moved image
constexpr u64 IMAGE_SIZE = 0xb27000;
constexpr u64 AREA = HEAD + 0xb06000;
constexpr u64 CMDLINE = 0x2345678000ull;
constexpr u64 LOADER_TOP = 0x9000;

class SetupTest : public EnvTest {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        fake_image().head = HEAD;
        fake_image().end = HEAD + IMAGE_SIZE;
        fake_image().pgtable_area = AREA;
        area = mem.map(AREA, PGTABLE_AREA_SIZE, 0xcc); // stale bytes
        // The zero page is handed over by address: in host tests its
        // "physical" address is the host pointer.
        bp = reinterpret_cast<boot_params *>(mem.map(0x9000000000ull, 4096));
        zero_page = (u64)(uptr)bp;
        bp->hdr.cmd_line_ptr = u32(CMDLINE);
        bp->ext_cmd_line_ptr = u32(CMDLINE >> 32);
        fake_cpu().cr3 = LOADER_TOP | 0x18; // flag bits are not part of the address
    }
    // A setup_data record of len data bytes at phys, linked after prev
    // (nullptr: first in the chain).
    setup_data *record(u64 phys, u32 len, setup_data *prev)
    {
        auto *sd = reinterpret_cast<setup_data *>(mem.map(phys, 16 + len));
        sd->len = len;
        if (prev)
            prev->next = phys;
        else
            bp->hdr.setup_data = phys;
        return sd;
    }
    // The 32-bit entry's tables in the first six pages of the area.
    void build_entry32_tables()
    {
        auto *t = reinterpret_cast<u64 *>(area);
        memset(area, 0, 6 * 4096);
        t[0] = (AREA + 0x1000) | 0x007;
        for (int i = 0; i < 4; i++)
            t[512 + i] = (AREA + 0x2000 + i * 0x1000) | 0x007;
        for (int i = 0; i < 2048; i++)
            t[1024 + i] = (u64(i) << 21) | 0x183;
    }
    bool mapped(u64 a) { return leaf_entry(ident_top_table, a) == ((a & ~(2 * MiB - 1)) | 0x1e3); }
    u8 *area;
    boot_params *bp;
    u64 zero_page;
};

TEST_F(SetupTest, FreshTablesMapImageZeroPageCommandLineAndRecords)
{
    setup_data *first = record(0x7777700000ull, 0x10, nullptr);
    // A record whose data runs into the next 2 MiB region.
    record(0x7777800000ull - 0x20, 0x100, first);

    ident_maps_setup(bp);

    EXPECT_EQ(ident_top_table, AREA);
    EXPECT_EQ(pgt_pool.base, AREA);
    EXPECT_EQ(pgt_pool.size, 0x20000u);
    EXPECT_EQ(current_boot_params, bp);
    // Top level, image (2), zero page (2), command line (1), records (1).
    EXPECT_EQ(pgt_pool.used, 7 * 4096u);
    for (u64 a = HEAD; a < HEAD + IMAGE_SIZE; a += 2 * MiB)
        EXPECT_TRUE(mapped(a)) << std::hex << a;
    EXPECT_TRUE(mapped(HEAD + IMAGE_SIZE - 1));
    EXPECT_TRUE(mapped(zero_page));
    EXPECT_TRUE(mapped(CMDLINE + 2047));
    EXPECT_TRUE(mapped(0x7777700000ull));
    EXPECT_TRUE(mapped(0x7777800000ull));
    EXPECT_FALSE(mapped(0x7777a00000ull));
    // Everything the pool handed out was cleared first; the rest is zero.
    for (u64 off = pgt_pool.used; off < PGTABLE_AREA_SIZE; off++)
        ASSERT_EQ(area[off], 0) << off;
    ASSERT_FALSE(fake_cpu().cr3_writes.empty());
    EXPECT_EQ(fake_cpu().cr3_writes.back(), AREA);
}

TEST_F(SetupTest, FreshTableIsLoadedOnceTheImageIsMappedBeforeTheZeroPageIsRead)
{
    // Until the fresh table is live, a fault would map into a table the
    // processor does not use; so it must be loaded as soon as the image
    // (code, stack, gates, pool) is in it, before anything of the loader's
    // is read.
    bool checked = false;
    fake_cpu().on_cr3_write = [&](u64 v) {
        if (checked)
            return;
        checked = true;
        EXPECT_EQ(v, AREA);
        EXPECT_TRUE(mapped(HEAD));
        EXPECT_TRUE(mapped(HEAD + IMAGE_SIZE - 1));
        EXPECT_FALSE(mapped(zero_page));
        EXPECT_EQ(current_boot_params, nullptr);
    };
    current_boot_params = nullptr;
    ident_maps_setup(bp);
    EXPECT_TRUE(checked);
    EXPECT_EQ(fake_cpu().cr3_writes, (std::vector<u64>{AREA, AREA}));
}

TEST_F(SetupTest, KeepsTheEntry32TablesAndPoolsTheRest)
{
    build_entry32_tables();
    std::vector<u8> kept(area, area + 0x6000);
    memset(area + 0x6000, 0xcc, PGTABLE_AREA_SIZE - 0x6000);
    fake_cpu().cr3 = AREA;

    ident_maps_setup(bp);

    EXPECT_EQ(ident_top_table, AREA);
    EXPECT_EQ(pgt_pool.base, AREA + 0x6000);
    EXPECT_EQ(pgt_pool.size, 0x1a000u);
    // The image lies below 4 GiB: its 0x183 entries stay; the zero page and
    // the command line need 2 + 1 further pages.
    EXPECT_EQ(leaf_entry(AREA, HEAD), (HEAD & ~(2 * MiB - 1)) | 0x183);
    EXPECT_EQ(std::vector<u8>(area + 0x2000, area + 0x6000), std::vector<u8>(kept.begin() + 0x2000, kept.end()));
    EXPECT_EQ(pgt_pool.used, 3 * 4096u);
    EXPECT_TRUE(mapped(zero_page));
    EXPECT_TRUE(mapped(CMDLINE));
    EXPECT_EQ(fake_cpu().cr3_writes, (std::vector<u64>{AREA}));
}

TEST_F(SetupTest, LoopingSetupDataChainEnds)
{
    setup_data *a = record(0x7777700000ull, 8, nullptr);
    setup_data *b = record(0x7777900000ull, 8, a);
    b->next = 0x7777700000ull; // back to the first
    ident_maps_setup(bp);
    EXPECT_TRUE(mapped(0x7777700000ull));
    EXPECT_TRUE(mapped(0x7777900000ull));
}

TEST_F(SetupTest, SetupDataChainEndsAtARecordThatMayNotBeFollowed)
{
    // The processor decodes 40 physical-address bits. Nothing is mapped at
    // the refused addresses, so a read there fails the test.
    constexpr u64 TOP = 1ull << 40;
    const struct {
        const char *name;
        u64 next;     // the second record's next
        u32 high_len; // > 0: next is a record of this many data bytes
        bool high_mapped;
    } cases[] = {
        {"not canonical", 0x4141414141414141ull, 0, false},
        {"beyond the width", TOP, 0, false},
        {"a record whose data runs past the width", TOP - 0x100, 0x100 - 15, false},
        {"a record that ends at the width", TOP - 0x100, 0x100 - 16, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_cpu().set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
        fake_cpu().set_cpuid(0x80000008, 0, 40, 0, 0, 0);
        setup_data *a = record(0x7777700000ull, 8, nullptr);
        setup_data *b = record(0x7777900000ull, 8, a);
        if (c.high_len)
            record(c.next, c.high_len, b);
        else
            b->next = c.next;
        ident_maps_setup(bp);
        EXPECT_TRUE(mapped(0x7777700000ull));
        EXPECT_TRUE(mapped(0x7777900000ull));
        EXPECT_EQ(mapped(TOP - 0x100), c.high_mapped);
    }
}

TEST_F(SetupTest, CommandLineIsMappedOnlyBelowTheFollowLimit)
{
    // The processor decodes 40 physical-address bits; the tables index 48,
    // so a pointer above them would alias a low range for good.
    constexpr u64 TOP = 1ull << 40;
    const struct {
        const char *name;
        u64 cmdline;
        u64 probe; // the entry at this address
        u64 entry;
    } cases[] = {
        {"above 48 bits", 0x0001000007700000ull, 0x7700000, 0},
        {"beyond the width", TOP + 0x100000, TOP, 0},
        {"running past the width: its start", TOP - 0x100, TOP - 0x100, (TOP - 2 * MiB) | 0x1e3},
        {"running past the width: no further", TOP - 0x100, TOP, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake_cpu().set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
        fake_cpu().set_cpuid(0x80000008, 0, 40, 0, 0, 0);
        bp->hdr.cmd_line_ptr = u32(c.cmdline);
        bp->ext_cmd_line_ptr = u32(c.cmdline >> 32);
        ident_maps_setup(bp);
        EXPECT_EQ(leaf_entry(ident_top_table, c.probe), c.entry);
        EXPECT_TRUE(mapped(zero_page));
    }
}

TEST_F(SetupTest, NoCommandLineMapsTheFirst2MiB)
{
    bp->hdr.cmd_line_ptr = 0;
    bp->ext_cmd_line_ptr = 0;
    ident_maps_setup(bp);
    EXPECT_TRUE(mapped(0));
    EXPECT_FALSE(mapped(CMDLINE));
}

class FaultTest : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        ident_maps_setup(bp);
        console_reset();
        frame = {};
        frame.rip = HEAD + 0x1234;
    }
    int_frame frame;
};

struct ErrorCodeCase {
    u64 error_code;
    bool maps;
};

void PrintTo(const ErrorCodeCase &c, std::ostream *os) { *os << "error code 0x" << std::hex << c.error_code; }

class FaultErrorCodes : public FaultTest, public ::testing::WithParamInterface<ErrorCodeCase> {};

TEST_P(FaultErrorCodes, MapOnlyNotPresentSupervisorFaults)
{
    const u64 cr2 = 0x123456789aull;
    fake_cpu().cr2 = cr2;
    if (GetParam().maps) {
        boot_pf_handler(&frame, GetParam().error_code);
        EXPECT_TRUE(mapped(cr2));
        EXPECT_EQ(leaf_entry(ident_top_table, cr2), 0x1234400000ull | 0x1e3);
        EXPECT_EQ(console_text(), "");
    } else {
        EXPECT_THROW(boot_pf_handler(&frame, GetParam().error_code), CpuHalted);
        EXPECT_FALSE(mapped(cr2));
        char want[256];
        snprintf(want, sizeof(want),
                 "Unexpected page-fault:\nError Code: %016llx\nCR2: 0x0000001234400000\n"
                 "RIP relative to _head: 0x0000000000001234\n\n\nStopping.\n\n\n -- System halted",
                 (unsigned long long)GetParam().error_code);
        EXPECT_EQ(console_text(), want);
    }
}

INSTANTIATE_TEST_SUITE_P(ErrorCodes, FaultErrorCodes,
                         ::testing::Values(ErrorCodeCase{0x0, true}, ErrorCodeCase{0x2, true},
                                           ErrorCodeCase{0x10, true}, ErrorCodeCase{0x12, true},
                                           ErrorCodeCase{0x1, false}, ErrorCodeCase{0x3, false},
                                           ErrorCodeCase{0x4, false}, ErrorCodeCase{0x8, false},
                                           ErrorCodeCase{0x1f, false}));

TEST_F(FaultTest, NewGiBRegionsUseAPageEachUntilThePoolIsEmpty)
{
    u64 left = (pgt_pool.size - pgt_pool.used) / 4096;
    u64 a = 1024 * GiB; // a 512 GiB region of its own
    fake_cpu().cr2 = a;
    boot_pf_handler(&frame, 0);
    left -= 2; // its third- and second-level tables
    for (u64 i = 1; i <= left; i++) {
        fake_cpu().cr2 = a + i * GiB;
        boot_pf_handler(&frame, 0x2);
        EXPECT_TRUE(mapped(a + i * GiB));
    }
    EXPECT_EQ(pgt_pool.used, pgt_pool.size);
    fake_cpu().cr2 = a + (left + 1) * GiB;
    EXPECT_THROW(boot_pf_handler(&frame, 0), CpuHalted);
    EXPECT_EQ(console_text(), "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

TEST_F(FaultTest, FaultInTheLast2MiBIsReportedNotRepeated)
{
    // No range can name the last 2 MiB; mapping nothing would fault again
    // for ever.
    fake_cpu().cr2 = 0xfffffffffffffff8ull;
    EXPECT_THROW(boot_pf_handler(&frame, 0), CpuHalted);
    EXPECT_NE(console_text().find("CR2: 0xffffffffffe00000\n"), std::string::npos);
}

} // namespace
