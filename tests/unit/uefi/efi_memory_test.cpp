// Configuration-table look-up, memory-map snapshots and page allocation.

#include <cstring>

#include "efi_memory.h"
#include "uefi_fixture.h"

namespace {

// Each test sets up the fake firmware's state, calls one efi_memory function and then reads the
// fake's records of tables, pool blocks and page calls. Both layouts must give the same results
// unless a test says otherwise.
class EfiMemory : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
};

// The two GUIDs differ in the last byte alone, so a comparison that stops short of 16 bytes would
// take one for the other.
const u8 GUID_A[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 GUID_B[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};

TEST_P(EfiMemory, ConfigTableWalkFindsTheFirstMatchAtTheLayoutsStride)
{
    // Entries are 24 bytes on 64-bit and 20 bytes on 32-bit firmware; a
    // walk at the wrong stride misses the third entry.
    efi.set_tables({{guid_of(GUID_B), 0x1000}, {guid_of(ACPI_TABLE_GUID), 0x2000},
                    {guid_of(GUID_A), 0x3000}, {guid_of(GUID_A), 0x4000}});
    // GUID_A is in the table twice and the earlier entry, 0x3000, wins. GUID_B stands in front of
    // it, so a partial comparison would return 0x1000 here. A GUID that is absent gives 0, as the
    // last check shows.
    EXPECT_EQ(efi_find_config_table(GUID_A), 0x3000u);
    EXPECT_EQ(efi_find_config_table(GUID_B), 0x1000u);
    EXPECT_EQ(efi_find_config_table(ACPI_TABLE_GUID), 0x2000u);
    EXPECT_EQ(efi_find_config_table(ACPI_20_TABLE_GUID), 0u);
}

TEST_P(EfiMemory, FetchCopiesTheMapWithRoomForEightMore)
{
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
    efi.add_desc(EFI_LOADER_CODE, 0x200000, 0x10);
    efi.add_desc(EFI_UNACCEPTED_MEMORY, 0x100000000ull, 0x300);
    u64 rec = 0;
    ASSERT_EQ(efi_fetch_memory_map(&rec, false), EFI_SUCCESS);

    const auto *r = efi.at<efi_mmap_record>(rec);
    // Three descriptors of 48 bytes give a map_size of 144. buff_size adds eight spare ones, 144 +
    // 384 = 528, because the map can change between the size query and the real read.
    EXPECT_EQ(r->map_size, 3 * 48u);
    EXPECT_EQ(r->buff_size, 3 * 48u + 8 * 48u);
    EXPECT_EQ(r->desc_size, 48u);
    EXPECT_EQ(r->desc_ver, 1u);
    EXPECT_EQ(r->map_key, 0x5a5au);
    const FakeEfi::PoolBlock *b = efi.pool_block(rec);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, EFI_LOADER_DATA);
    // The block holds a header of 0x28 bytes followed by the buffer: 40 + 528 = 568 bytes.
    EXPECT_EQ(b->size, 0x28 + 11 * 48u);
    EXPECT_EQ(efi_mmap_desc(rec, 2).phys_addr, 0x100000000ull);
    EXPECT_EQ(efi_mmap_desc(rec, 2).type, EFI_UNACCEPTED_MEMORY);
    // With false as the second argument the record stays private to the caller and no
    // configuration table is installed.
    EXPECT_TRUE(efi.tables.empty());
}

TEST_P(EfiMemory, FetchWithInstallPublishesTheRecordInReclaimPool)
{
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
    u64 rec = 0;
    ASSERT_EQ(efi_fetch_memory_map(&rec, true), EFI_SUCCESS);
    // A published record uses a different memory type from the private one above, because an
    // operating system has to be able to read it after the boot services have ended.
    EXPECT_EQ(efi.pool_block(rec)->type, EFI_ACPI_RECLAIM_MEMORY);
    EXPECT_EQ(efi.table_for(BOOT_MEMMAP_TABLE_GUID), rec);
}

TEST_P(EfiMemory, FetchFailuresLeaveNothingBehind)
{
    // An empty map answers the size query with success: a load error.
    u64 rec = 0xdead;
    EXPECT_EQ(efi_fetch_memory_map(&rec, true), EFI_LOAD_ERROR);
    EXPECT_EQ(efi.pool.size(), 0u);
    // The output is written on success alone. The marker 0xdead has to survive each failure in
    // this test.
    EXPECT_EQ(rec, 0xdeadu);

    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
    // The size query works and the allocation after it fails, so there is no block to free yet.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_fetch_memory_map(&rec, true), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.pool.size(), 0u);

    // By now the record has been allocated, so this failure must free it. That is why the next
    // check counts live blocks.
    efi.install_script = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_fetch_memory_map(&rec, true), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
    EXPECT_TRUE(efi.tables.empty());

    // The map grows by more than eight descriptors between the calls: the
    // installed table is removed again and the record freed.
    for (int i = 0; i < 9; i++) {
        efi_memory_desc d{};
        d.type = EFI_BOOT_SERVICES_DATA;
        d.phys_addr = 0x1000000 + i * 0x1000;
        d.num_pages = 1;
        // These descriptors join the map after the size query. The query saw 1 descriptor, so the
        // buffer has room for 1 + 8 = 9, but the second read needs 10.
        efi.grow_after_query.push_back(d);
    }
    EXPECT_EQ(efi_fetch_memory_map(&rec, true), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
    EXPECT_TRUE(efi.tables.empty());
    EXPECT_EQ(rec, 0xdeadu);
    // Cleaning up must not free a block twice or free an address that was not allocated.
    EXPECT_TRUE(efi.bad_frees.empty());
}

TEST_P(EfiMemory, FetchSurvivesAMapThatGrowsByEight)
{
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
    // The largest growth the spare room can absorb: 1 + 8 = 9 descriptors fill the buffer exactly.
    for (int i = 0; i < 8; i++) {
        efi_memory_desc d{};
        d.type = EFI_BOOT_SERVICES_DATA;
        efi.grow_after_query.push_back(d);
    }
    u64 rec = 0;
    ASSERT_EQ(efi_fetch_memory_map(&rec, false), EFI_SUCCESS);
    EXPECT_EQ(efi.at<efi_mmap_record>(rec)->map_size, 9 * 48u);
}

TEST_P(EfiMemory, AllocBelowAsksForPagesEndingAtTheLimit)
{
    const bool native = GetParam();
    // The limit is the last usable address, cut back to the end of a whole page: 0x12345678 + 1
    // rounds down to 0x12345000, and one less is 0x12344fff. 0x12345fff already ends a page and
    // stays as it is. An unlimited request becomes 0xffffffff on 32-bit firmware. Sizes round up,
    // so 4097 bytes take 2 pages.
    const struct {
        u64 size, max, want_max_address, want_pages;
    } cases[] = {
        {4096, ~0ull, native ? ~0ull : 0xffffffffull, 1},
        {4097, 0x7fffffff, 0x7fffffff, 2},
        {1, 0x1000, 0xfff, 1},          // a limit inside a page: the page below
        {0x10000, 0x12345fff, 0x12345fff, 16},
        {0x10000, 0x12345678, 0x12344fff, 16},
    };
    efi.page_result = 0x800000;
    for (auto &c : cases) {
        // Cleared for each case so that entry 0 is the call made by this one.
        efi.page_calls.clear();
        u64 out = 0;
        ASSERT_EQ(efi_alloc_pages_below(c.size, &out, c.max), EFI_SUCCESS);
        ASSERT_EQ(efi.page_calls.size(), 1u);
        EXPECT_EQ(efi.page_calls[0].type, EFI_ALLOCATE_MAX_ADDRESS);
        EXPECT_EQ(efi.page_calls[0].memory_type, EFI_LOADER_DATA);
        EXPECT_EQ(efi.page_calls[0].address_in, c.want_max_address) << std::hex << c.max;
        EXPECT_EQ(efi.page_calls[0].pages, c.want_pages);
        EXPECT_EQ(out, 0x800000u);
    }
    efi.page_status = EFI_OUT_OF_RESOURCES;
    // A failed allocation must leave the caller's variable alone, hence a value that no success
    // here would produce.
    u64 out = 0x77;
    EXPECT_EQ(efi_alloc_pages_below(4096, &out, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(out, 0x77u);
}

TEST_P(EfiMemory, AllocBelowALimitInsideTheFirstPageFindsNoRoom)
{
    // 0xffe is the largest limit that cannot hold page 0, which ends at 0xfff. Rounding 0xffe + 1
    // down gives 0, and subtracting one from that would wrap to the highest address, turning the
    // tightest limit into none at all. The request has to be refused before that.
    for (u64 max : {0ull, 1ull, 0xffeull}) {
        efi.page_calls.clear();
        u64 out = 0x77;
        EXPECT_EQ(efi_alloc_pages_below(4096, &out, max), EFI_OUT_OF_RESOURCES) << max;
        EXPECT_TRUE(efi.page_calls.empty()) << "the firmware is not asked for pages anywhere";
        EXPECT_EQ(out, 0x77u);
    }
}

TEST_P(EfiMemory, FreeRangeRoundsUpToPages)
{
    // A size of zero must not reach the firmware, so three calls leave two records. 1 byte frees
    // one page and 4097 bytes free two.
    efi_free_pages_range(0, 0x100000);
    efi_free_pages_range(1, 0x100000);
    efi_free_pages_range(4097, 0x200000);
    const std::vector<std::pair<u64, u64>> want = {{0x100000, 1}, {0x200000, 2}};
    EXPECT_EQ(efi.freed_pages, want);
}

INSTANTIATE_BOTH_LAYOUTS(EfiMemory);

} // namespace
