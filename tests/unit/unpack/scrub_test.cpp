// The zero-page scrub and its keep list.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_params.h"

namespace {

struct Range {
    u32 offset, length;
};

// The ranges that survive, in stored order.
const Range kept[] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x08}, {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x04},
    {0x1e4, 0x04}, {0x1e8, 0x01}, {0x1e9, 0x01}, {0x1ea, 0x01}, {0x290, 0x40},
    {0x1ec, 0x01}, {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x04},
};

// Comparing by index pins the order too, which is not ascending: 0x290 comes before 0x1ec, and
// 0x13c is last.
TEST(Scrub, KeepListInStoredOrder)
{
    ASSERT_EQ(20, BOOT_PARAMS_KEEP_COUNT);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(kept[i].offset, boot_params_keep_list[i].offset) << "entry " << i;
        EXPECT_EQ(kept[i].length, boot_params_keep_list[i].length) << "entry " << i;
    }
}

TEST(Scrub, AllOnesPageKeepsExactlyTheKeepRanges)
{
    alignas(8) u8 page[4096], scratch[4096];
    std::memset(page, 0xff, sizeof(page));
    // The scratch page starts dirty, so a byte that the scrub fails to clear there would show up
    // as 0x5a in the result.
    std::memset(scratch, 0x5a, sizeof(scratch));
    scrub_boot_params(reinterpret_cast<boot_params *>(page), scratch);

    std::vector<bool> keep(4096, false);
    for (const Range &r : kept)
        for (u32 i = 0; i < r.length; i++)
            keep[r.offset + i] = true;
    int ones = 0, zeros = 0;
    for (int i = 0; i < 4096; i++) {
        EXPECT_EQ(keep[i] ? 0xff : 0x00, page[i]) << "offset 0x" << std::hex << i;
        (page[i] ? ones : zeros)++;
    }
    // The twenty lengths add up to 3459, so the ranges do not overlap, and 4096 - 3459 = 637 bytes
    // are cleared.
    EXPECT_EQ(3459, ones);
    EXPECT_EQ(637, zeros);
    const boot_params *bp = reinterpret_cast<const boot_params *>(page);
    // These fields lie in gaps of the keep list; the sentinel at 0x1ef falls between 0x1ec and
    // 0x1f1.
    EXPECT_EQ(0, bp->sentinel);
    EXPECT_EQ(0u, bp->acpi_rsdp_addr);
    EXPECT_EQ(0u, bp->ext_cmd_line_ptr);
    EXPECT_EQ(0, bp->kbd_status);
}

TEST(Scrub, ClearSentinelLeavesThePageAlone)
{
    alignas(8) u8 page[4096], before[4096], scratch[4096];
    for (int i = 0; i < 4096; i++)
        page[i] = u8(i * 7 + 3);
    // The fill pattern puts a nonzero byte here, which would trigger the scrub; zero tells it that
    // the page needs none.
    page[0x1ef] = 0;
    std::memcpy(before, page, sizeof(page));
    scrub_boot_params(reinterpret_cast<boot_params *>(page), scratch);
    EXPECT_EQ(0, std::memcmp(before, page, sizeof(page)));
}

TEST(Scrub, KeepsValuesAsFoundAndASecondScrubChangesNothing)
{
    alignas(8) u8 page[4096], scratch[4096];
    for (int i = 0; i < 4096; i++)
        page[i] = u8(i * 13 + 1);
    boot_params *bp = reinterpret_cast<boot_params *>(page);
    bp->sentinel = 1;
    bp->e820_entries = 200; // not checked against the table's 128
    bp->hdr.init_size = 0x1234567;
    scrub_boot_params(bp, scratch);
    EXPECT_EQ(200, bp->e820_entries);
    EXPECT_EQ(0x1234567u, bp->hdr.init_size);
    // First byte of the range at 0x2d0: 720 * 13 + 1 = 9361, which is 0x91 in its low byte.
    EXPECT_EQ(u8(0x2d0 * 13 + 1), page[0x2d0]);
    u8 once[4096];
    std::memcpy(once, page, sizeof(page));
    // The first scrub cleared the sentinel, so the second finds nothing to do.
    scrub_boot_params(bp, scratch);
    EXPECT_EQ(0, std::memcmp(once, page, sizeof(page)));
}

} // namespace
