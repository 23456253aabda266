// The 2 MiB / 1 GiB / 512 GiB map routines on tables in fake physical memory.
#include "env_support.h"

namespace {

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;
constexpr u64 POOL = 0x7000000;  // fake physical home of the test pool
constexpr u64 TOP = 0x6fff000;   // top-level table outside the pool

class MapTest : public EnvTest {
protected:
    void SetUp() override
    {
        EnvTest::SetUp();
        mem.map(TOP, 4096);
    }
    // A pool of n pages and a descriptor that takes from it.
    void pool_of(unsigned pages)
    {
        mem.map(POOL, pages * 4096ull);
        pgt_pool = {POOL, pages * 4096ull, 0};
        ident_map_info = {};
        ident_map_info.alloc_page = pgt_pool_take_page;
        ident_map_info.alloc_context = &pgt_pool;
        ident_map_info.leaf_flags = IDENT_LEAF_FLAGS;
    }
    unsigned pages_used() const { return unsigned(pgt_pool.used / 4096); }
    int map(u64 start, u64 end) { return kernel_ident_mapping_init(&ident_map_info, TOP, start, end); }
};

TEST_F(MapTest, PoolHandsOutPagesInOrderUntilEmpty)
{
    pool_of(2);
    EXPECT_EQ(pgt_pool_take_page(&pgt_pool), POOL);
    EXPECT_EQ(pgt_pool_take_page(&pgt_pool), POOL + 4096);
    EXPECT_EQ(pgt_pool_take_page(&pgt_pool), 0u);
    EXPECT_EQ(pgt_pool.used, 2 * 4096u);
}

TEST_F(MapTest, EntriesCarryTheFlagsOfEachLevel)
{
    pool_of(8);
    ASSERT_EQ(map(0x12345678, 0x12345679), 0);
    EXPECT_EQ(ident_map_info.table_flags, IDENT_TABLE_FLAGS); // 0 replaced by 0x63
    EXPECT_EQ(entry_at(TOP, 0), POOL | 0x63 | 0x0400000000000000ull);
    EXPECT_EQ(entry_at(POOL, 0), (POOL + 4096) | 0x63);
    EXPECT_EQ(entry_at(POOL + 4096, 0x12345678 >> 21), 0x12200000u | 0x1e3);
    EXPECT_EQ(pages_used(), 2u);
}

// Pages needed for a range: a second-level table per newly touched 1 GiB
// region, a third-level one per newly touched 512 GiB region.
struct RangeCase {
    const char *name;
    u64 premapped; // an address mapped beforehand, ~0 for none
    u64 start, end;
    unsigned pages;
    bool gbpages = false; // whole 1 GiB pages allowed
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

class MapRangePages : public MapTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MapRangePages, UsesOneTablePerNewRegion)
{
    const RangeCase &c = GetParam();
    pool_of(16);
    ident_map_info.gbpages_allowed = c.gbpages;
    if (c.premapped != ~0ull) {
        ASSERT_EQ(map(c.premapped, c.premapped + 1), 0);
    }
    unsigned before = pages_used();
    ASSERT_EQ(map(c.start, c.end), 0);
    EXPECT_EQ(pages_used() - before, c.pages);
    for (u64 a = c.start & ~(2 * MiB - 1); a < c.end; a += 2 * MiB)
        EXPECT_EQ(leaf_entry(TOP, a), a | 0x1e3) << std::hex << a;
    EXPECT_EQ(leaf_entry(TOP, (c.end + 2 * MiB - 1) & ~(2 * MiB - 1)), 0u) << "mapped past the end";
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, MapRangePages,
    ::testing::Values(
        RangeCase{"Within1GiB", 5 * GiB, 5 * GiB + 4 * MiB, 5 * GiB + 10 * MiB, 0},
        RangeCase{"Across1GiB", 5 * GiB, 1 * GiB - 2 * MiB, 1 * GiB + 2 * MiB, 2},
        RangeCase{"Across512GiBFromEmpty", ~0ull, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 4},
        RangeCase{"Across512GiBBesideExisting", 511 * GiB, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB, 2},
        RangeCase{"ThreeGiBRegions", 0, 0, 3 * GiB, 2},
        // A gigabyte the range only begins: 2 MiB pages, not a whole 1 GiB one.
        RangeCase{"EndsInsideAGiBWithGiBPages", ~0ull, 2 * GiB, 2 * GiB + 4 * MiB, 2, true},
        RangeCase{"StartsInsideAGiBWithGiBPages", ~0ull, 2 * GiB - 4 * MiB, 2 * GiB, 2, true}),
    [](const ::testing::TestParamInfo<RangeCase> &i) { return std::string(i.param.name); });

TEST_F(MapTest, WholeGigabytesBecomeGigabytePagesWhenAllowed)
{
    pool_of(8);
    ident_map_info.gbpages_allowed = true;
    ASSERT_EQ(map(GiB - 2 * MiB, 3 * GiB + 2 * MiB), 0);
    // A third-level table and a second-level one for each partial gigabyte.
    EXPECT_EQ(pages_used(), 3u);
    EXPECT_EQ(entry_at(POOL, 1), GiB | 0x1e3);
    EXPECT_EQ(entry_at(POOL, 2), 2 * GiB | 0x1e3);
    EXPECT_EQ(leaf_entry(TOP, GiB - 2 * MiB), (GiB - 2 * MiB) | 0x1e3);
    EXPECT_EQ(leaf_entry(TOP, GiB - 4 * MiB), 0u);
    EXPECT_EQ(leaf_entry(TOP, 3 * GiB), (3 * GiB) | 0x1e3);
    EXPECT_EQ(leaf_entry(TOP, 3 * GiB + 2 * MiB), 0u);
}

TEST_F(MapTest, PoolExhaustionLeavesTheTopLevelEntryUnwritten)
{
    // Enough for the lower side of a 512 GiB crossing (two pages) and the
    // third-level table of the upper side, not its second-level table.
    pool_of(3);
    EXPECT_EQ(map(512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB), BOOT_ENOMEM);
    EXPECT_NE(entry_at(TOP, 0), 0u);
    EXPECT_EQ(entry_at(TOP, 1), 0u);
    EXPECT_EQ(pages_used(), 3u);
    EXPECT_EQ(map(700 * GiB, 700 * GiB + 1), BOOT_ENOMEM);
    EXPECT_EQ(entry_at(TOP, 1), 0u);
}

TEST_F(MapTest, ExistingEntriesAreKept)
{
    // The 32-bit entry's tables: top -> third level (0x007) -> four
    // second-level tables of 2 MiB pages with flags 0x183.
    const u64 area = 0x2000000;
    mem.map(area, 6 * 4096);
    auto *t = static_cast<u64 *>(phys_to_ptr(area, 6 * 4096));
    t[0] = (area + 0x1000) | 0x007;
    for (int i = 0; i < 4; i++)
        t[512 + i] = (area + 0x2000 + i * 0x1000) | 0x007;
    for (int i = 0; i < 2048; i++)
        t[1024 + i] = (u64(i) << 21) | 0x183;
    std::vector<u64> before(t, t + 6 * 512);

    pool_of(4);
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, area, 0, 4 * GiB), 0);
    EXPECT_EQ(pages_used(), 0u);
    EXPECT_EQ(std::vector<u64>(t, t + 6 * 512), before);

    // Above 4 GiB the existing third-level table gains a new entry.
    ASSERT_EQ(kernel_ident_mapping_init(&ident_map_info, area, 4 * GiB, 4 * GiB + 1), 0);
    EXPECT_EQ(pages_used(), 1u);
    EXPECT_EQ(t[512 + 4], POOL | 0x63);
    EXPECT_EQ(t[0], (area + 0x1000) | 0x007);
}

TEST_F(MapTest, EmptyOrReversedRangeMapsNothing)
{
    pool_of(4);
    EXPECT_EQ(map(GiB, GiB), 0);
    EXPECT_EQ(map(2 * GiB, GiB), 0);
    EXPECT_EQ(pages_used(), 0u);
}

TEST_F(MapTest, RangeAtTheTopOfTheAddressSpaceEnds)
{
    // The next 1 GiB and 512 GiB boundaries wrap to 0 here; the walk must
    // stop at the range's end instead of starting again from 0.
    pool_of(8);
    const u64 start = 0xffffffffffa00000ull, end = 0xffffffffffe00000ull;
    ASSERT_EQ(map(start, end), 0);
    EXPECT_EQ(pages_used(), 2u);
    EXPECT_EQ(leaf_entry(TOP, start), start | 0x1e3);
    EXPECT_EQ(leaf_entry(TOP, end - 2 * MiB), (end - 2 * MiB) | 0x1e3);
    EXPECT_EQ(entry_at(TOP, 0), 0u);
}

class AddRangeTest : public MapTest {
protected:
    void SetUp() override
    {
        MapTest::SetUp();
        pool_of(4);
        ident_top_table = TOP;
    }
};

TEST_F(AddRangeTest, RoundsOutToWhole2MiBRegions)
{
    ident_map_add_range(3 * GiB + 0x1ff000, 3 * GiB + 0x201000);
    EXPECT_EQ(leaf_entry(TOP, 3 * GiB), (3 * GiB) | 0x1e3);
    EXPECT_EQ(leaf_entry(TOP, 3 * GiB + 2 * MiB), (3 * GiB + 2 * MiB) | 0x1e3);
    EXPECT_EQ(leaf_entry(TOP, 3 * GiB + 4 * MiB), 0u);
}

TEST_F(AddRangeTest, EmptyRangeAtOrInsideA2MiBRegion)
{
    ident_map_add_range(2 * GiB, 2 * GiB);
    EXPECT_EQ(pgt_pool.used, 0u);
    ident_map_add_range(2 * GiB + 0x1000, 2 * GiB + 0x1000);
    EXPECT_EQ(leaf_entry(TOP, 2 * GiB), (2 * GiB) | 0x1e3);
    EXPECT_EQ(leaf_entry(TOP, 2 * GiB + 2 * MiB), 0u);
}

TEST_F(AddRangeTest, PoolExhaustionStopsTheMachine)
{
    ident_map_add_range(0, 3 * GiB); // 1 + 3 pages: the pool is empty now
    EXPECT_THROW(ident_map_add_range(3 * GiB, 3 * GiB + 1), CpuHalted);
    EXPECT_EQ(console_text(), "\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted");
}

} // namespace
