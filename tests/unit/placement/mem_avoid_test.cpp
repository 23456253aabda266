/*
 * Checks what mem_avoid_gather learns from the zero page and the command line before any slot is
 * looked for. Each test fills the fixture's zero page, calls the function once and reads the
 * globals it leaves behind: the avoid table, the memory limit, the overflow flag and the count of
 * gigabyte pages. A parameterised suite covers the option syntax, one command line per case.
 * Separate tests cover the fixed table entries, a missing or overlong line and a heap too small
 * for the working copy.
 */
#include "placement_fixture.h"

#include <vector>

namespace {

struct OptionCase {
    const char *what;
    const char *cmdline;
    std::vector<mem_region> regions; // entries 4.. in order
    // MEMORY_LIMIT_DEFAULT when no option lowers it.
    u64 limit;
    // True only when a memmap value still has items left after the table has filled up. Five
    // regions in one value set it, while the same five as separate options do not.
    bool overflow;
    // Taken from a hugepages= that follows hugepagesz=1G. A count given before the size, or after
    // another size, is not added.
    u64 gb_pages;
    const char *warning; // expected in the console output, or nullptr
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. Failures then show the case name instead of raw bytes.
void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.what; }

class MemAvoidOptions : public PlacementTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(MemAvoidOptions, RecordsRegionsAndLimits)
{
    const OptionCase &c = GetParam();
    set_cmdline(c.cmdline);
    mem_avoid_gather(0x1000000, 0x1000000);
    // Fatal on a mismatch, because the loop below pairs table entries with expected ones by index.
    ASSERT_EQ(memmap_region_count, static_cast<int>(c.regions.size()));
    for (size_t i = 0; i < c.regions.size(); i++) {
        EXPECT_EQ(avoid_table[MEM_AVOID_MEMMAP_BEGIN + i].start, c.regions[i].start) << i;
        EXPECT_EQ(avoid_table[MEM_AVOID_MEMMAP_BEGIN + i].size, c.regions[i].size) << i;
    }
    EXPECT_EQ(memory_limit, c.limit);
    EXPECT_EQ(memmap_overflow, c.overflow);
    EXPECT_EQ(gb_pages_to_keep, c.gb_pages);
    std::string out = console_text();
    if (c.warning) {
        // The warning must be there once: the second search starts one character past the first
        // hit and has to find nothing.
        size_t first = out.find(c.warning);
        ASSERT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find(c.warning, first + 1), std::string::npos) << "warned twice";
    } else {
        EXPECT_EQ(out, "");
    }
    EXPECT_EQ(heap_live, 0) << "the command-line copy is released";
}

constexpr u64 L = MEMORY_LIMIT_DEFAULT;

// A plain size, or a region that starts at 0, lowers the limit instead of taking an entry, so 1G#0
// gives a limit of 1 GiB. Of several limits the lowest holds, in either order. An empty or zero
// mem= ends the parsing, so the memmap after it is not recorded, while a bare mem is passed over.
// A bare -- ends the parsing too, but --=1 does not. For hugepagesz, 1024M and 1G are the same
// size, hence the repeat warning.
INSTANTIATE_TEST_SUITE_P(
    Options, MemAvoidOptions,
    ::testing::Values(
        OptionCase{"memmap_reserved_and_limit", "memmap=64M$0x100000000,1G", {{0x100000000, 64 * MiB}}, GiB, false, 0, nullptr},
        OptionCase{"memmap_at_zero", "memmap=1G#0", {}, GiB, false, 0, nullptr},
        OptionCase{"memmap_size_only", "memmap=512M", {}, 512 * MiB, false, 0, nullptr},
        OptionCase{"memmap_usable", "memmap=1M@2M", {}, L, false, 0, nullptr},
        OptionCase{"memmap_exactmap", "memmap=exactmap,1M#4G", {}, L, false, 0, nullptr},
        // "exactmap" ends its own value only, wherever it stands in it, and
        // any item that begins with it does.
        OptionCase{"memmap_exactmap_mid_value", "memmap=1M#1G,exactmap,1M#2G,512M memmap=1M#3G",
                   {{GiB, MiB}, {3 * GiB, MiB}}, L, false, 0, nullptr},
        OptionCase{"memmap_exactmap_prefix", "memmap=exactmapx,1M#4G", {}, L, false, 0, nullptr},
        OptionCase{"memmap_bang", "memmap=1M!8G", {{8 * GiB, MiB}}, L, false, 0, nullptr},
        OptionCase{"fake_mem_attr_40000", "efi_fake_mem=1G@4G:0x40000", {{4 * GiB, GiB}}, L, false, 0, nullptr},
        OptionCase{"fake_mem_attr_10000", "efi_fake_mem=1G@4G:0x10000", {}, L, false, 0, nullptr},
        OptionCase{"fake_mem_no_attr", "efi_fake_mem=1G@4G", {}, L, false, 0, nullptr},
        OptionCase{"fake_mem_size_only", "efi_fake_mem=2G", {}, 2 * GiB, false, 0, nullptr},
        OptionCase{"memmap_five_in_one", "memmap=1M#1G,1M#2G,1M#3G,1M#4G,1M#5G",
                   {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, L, true, 0, nullptr},
        OptionCase{"memmap_five_options", "memmap=1M#1G memmap=1M#2G memmap=1M#3G memmap=1M#4G memmap=1M#5G",
                   {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, L, false, 0, nullptr},
        // Four regions that end their value leave the table full, not overflowed.
        OptionCase{"memmap_four_in_one", "memmap=1M#1G,1M#2G,1M#3G,1M#4G",
                   {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, L, false, 0, nullptr},
        // A full table takes no "efi_fake_mem" item, not even a plain size.
        OptionCase{"memmap_four_then_fake_mem", "memmap=1M#1G,1M#2G memmap=1M#3G,1M#4G efi_fake_mem=1G@8G:0x40000,2G",
                   {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, L, false, 0, nullptr},
        OptionCase{"memmap_four_then_exactmap", "memmap=1M#1G,1M#2G,1M#3G,1M#4G,exactmap",
                   {{GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, L, true, 0, nullptr},
        OptionCase{"mem_lower_last", "mem=4G mem=2G", {}, 2 * GiB, false, 0, nullptr},
        OptionCase{"mem_lower_first", "mem=2G mem=4G", {}, 2 * GiB, false, 0, nullptr},
        OptionCase{"mem_nopentium", "mem=nopentium", {}, L, false, 0, nullptr},
        OptionCase{"mem_zero", "mem=0 memmap=1M#1G", {}, L, false, 0, nullptr},
        OptionCase{"mem_empty", "mem= memmap=1M#1G", {}, L, false, 0, nullptr},
        OptionCase{"mem_no_value", "mem memmap=1M#1G", {{GiB, MiB}}, L, false, 0, nullptr},
        OptionCase{"hugepages_after_size", "hugepagesz=1G hugepages=4", {}, L, false, 4, nullptr},
        OptionCase{"hugepages_before_size", "hugepages=4 hugepagesz=1G", {}, L, false, 0, nullptr},
        OptionCase{"hugepages_two_sizes", "hugepagesz=1G hugepages=4 hugepagesz=2M hugepages=8", {}, L, false, 4, nullptr},
        OptionCase{"hugepagesz_repeated", "hugepagesz=1024M hugepagesz=1G", {}, L, false, 0, "Repeatedly set hugeTLB page size of 1G!\n"},
        OptionCase{"after_double_dash", "-- memmap=1M#1G", {}, L, false, 0, nullptr},
        OptionCase{"double_dash_with_value", "--=1 memmap=1M#1G", {{GiB, MiB}}, L, false, 0, nullptr},
        OptionCase{"quoted_option", "\"memmap=1M#1G\"", {{GiB, MiB}}, L, false, 0, nullptr}));

TEST_F(PlacementTest, FixedEntriesDescribeImageInitrdCmdlineAndZeroPage)
{
    set_cmdline("console=ttyS0");
    bp.hdr.ramdisk_image = 0x3000000;
    // The upper 32 bits of the address: 1 here puts the initrd at 0x100000000 + 0x3000000 =
    // 0x103000000.
    bp.ext_ramdisk_image = 1;
    bp.hdr.ramdisk_size = 0x1000;
    mem_avoid_gather(0x2000000, 0x1000000);
    EXPECT_EQ(avoid_table[MEM_AVOID_ZO_RANGE].start, 0x2000000u);
    // The range runs from the image at 0x2000000 to the second argument plus init_size, 0x1000000
    // + 0x3000000 = 0x4000000, so its size is 0x2000000.
    EXPECT_EQ(avoid_table[MEM_AVOID_ZO_RANGE].size, 0x1000000u + bp.hdr.init_size - 0x2000000u);
    EXPECT_EQ(avoid_table[MEM_AVOID_INITRD].start, 0x103000000u);
    EXPECT_EQ(avoid_table[MEM_AVOID_INITRD].size, 0x1000u);
    EXPECT_EQ(avoid_table[MEM_AVOID_CMDLINE].start, reinterpret_cast<uptr>(cmdline));
    // The 13 characters of the line and its terminating zero.
    EXPECT_EQ(avoid_table[MEM_AVOID_CMDLINE].size, 14u);
    EXPECT_EQ(avoid_table[MEM_AVOID_BOOTPARAMS].start, reinterpret_cast<uptr>(&bp));
    EXPECT_EQ(avoid_table[MEM_AVOID_BOOTPARAMS].size, 4096u);
}

TEST_F(PlacementTest, NoCommandLineLeavesEntryTwoEmptyAndReadsNoOption)
{
    // SetUp cleared the zero page, so the command-line pointer is 0 here.
    mem_avoid_gather(0x2000000, 0x1000000);
    EXPECT_EQ(avoid_table[MEM_AVOID_CMDLINE].start, 0u);
    EXPECT_EQ(avoid_table[MEM_AVOID_CMDLINE].size, 0u);
    EXPECT_EQ(memory_limit, MEMORY_LIMIT_DEFAULT);
}

TEST_F(PlacementTest, OnlyTheFirst2047CharactersAreParsed)
{
    // 2047 characters end inside "memmap=1M#1G", cutting it to "memmap=1M".
    std::string line(2047 - 10, 'x');
    // The filler has 2037 characters, so ten of these still count: the space and "memmap=1M". The
    // "#1G" that would make it a region is lost.
    line += " memmap=1M#1G";
    set_cmdline(line + std::string(3000 - line.size(), 'y'));
    mem_avoid_gather(0x2000000, 0x1000000);
    // 2047 characters and the terminating zero, although the line itself is 3000 long.
    EXPECT_EQ(avoid_table[MEM_AVOID_CMDLINE].size, 2048u);
    EXPECT_EQ(memmap_region_count, 0);
    EXPECT_EQ(memory_limit, MiB) << "the cut item is a plain size";
}

TEST_F(PlacementTest, NoHeapForTheCopyIsFatal)
{
    set_cmdline("mem=1G");
    // The copy of "mem=1G" needs 7 bytes with its terminating zero, and 4 are left.
    heap_limit = heap_base + 4; // the line's copy does not fit
    // The fake processor reports a halt as an exception, which lets the test go on and look at the
    // console.
    EXPECT_THROW(mem_avoid_gather(0x2000000, 0x1000000), CpuHalted);
    EXPECT_NE(console_text().find("Failed to allocate space for tmp_cmdline\n\n -- System halted"), std::string::npos);
}

} // namespace
