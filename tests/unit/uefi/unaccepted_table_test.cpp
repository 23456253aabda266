// The unaccepted-memory table: the firmware's table, the one built from the
// memory map, and the failures on the way.

#include <cstring>

#include "efi_console.h"
#include "efi_memory.h"
#include "fake_tdx.h"
#include "tdx.h"
#include "unaccepted_memory.h"
#include "uefi_fixture.h"

namespace {

// Drives efi_setup_unaccepted_table() with made-up memory maps and checks the status, the global
// unaccepted_table and the table published to the firmware. setup() first fetches the map into a
// record, then passes its descriptor count and address on. A table already published by the
// firmware is used in place; otherwise one is built when the map holds unaccepted ranges.
constexpr u64 MiB = 1ull << 20;

class UnacceptedTable : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    void SetUp() override { stub_loglevel = 7; }
    // The global points into memory of the fake firmware, which goes away with the fixture.
    void TearDown() override { unaccepted_table = nullptr; }

    efi_status_t setup()
    {
        u64 map = 0;
        EXPECT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS);
        const auto *r = efi.at<efi_mmap_record>(map);
        // The count comes from the record's own descriptor size, since the firmware may use a
        // larger stride than the structure known here.
        return efi_setup_unaccepted_table((u32)(r->map_size / r->desc_size), map);
    }
    u64 firmware_table(u32 version, u32 unit)
    {
        // A 24-byte header and four bitmap bytes.
        const u64 t = efi.alloc_fw(24 + 4);
        auto *tab = efi.at<unaccepted_memory_table>(t);
        tab->version = version;
        tab->unit_size = unit;
        tab->phys_base = 0x100000000ull;
        tab->size = 4;
        efi.set_tables({{guid_of(UNACCEPTED_MEMORY_TABLE_GUID), t}});
        return t;
    }
};

TEST_P(UnacceptedTable, NoUnacceptedMemoryNoTable)
{
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x1000);
    EXPECT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_table, nullptr);
    EXPECT_EQ(efi.table_for(UNACCEPTED_MEMORY_TABLE_GUID), 0u);
}

TEST_P(UnacceptedTable, BuiltTableCoversEveryUnacceptedRange)
{
    // One bit stands for 2 MiB, so one byte covers 16 MiB. The start is rounded down and the end
    // up: 16 MiB + 4096 needs a ninth bit and thus two bytes. In the last row the ranges are out
    // of order and span 0x100200000 to 0x180200000, which is 2 GiB or 128 bytes.
    const struct {
        std::vector<std::pair<u64, u64>> ranges; // start, bytes
        u64 phys_base, size;
    } cases[] = {
        {{{0x100000000ull, 3 * MiB}}, 0x100000000ull, 1},
        {{{0x100100000ull, 6 * MiB}}, 0x100000000ull, 1},
        {{{0x100000000ull, 16 * MiB}}, 0x100000000ull, 1},
        {{{0x100000000ull, 16 * MiB + 4096}}, 0x100000000ull, 2},
        {{{0x180000000ull, 2 * MiB}, {0x100300000ull, 1 * MiB}}, 0x100200000ull, 128},
    };
    for (auto &c : cases) {
        efi.memmap.clear();
        // Without this, the table built for the previous row would be found and taken as the
        // firmware's.
        efi.set_tables({});
        efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x1000);
        for (auto &r : c.ranges)
            efi.add_desc(EFI_UNACCEPTED_MEMORY, r.first, r.second / 4096);
        ASSERT_EQ(setup(), EFI_SUCCESS);
        const u64 t = efi.table_for(UNACCEPTED_MEMORY_TABLE_GUID);
        ASSERT_NE(t, 0u);
        const FakeEfi::PoolBlock *b = efi.pool_block(t);
        EXPECT_EQ(b->type, EFI_ACPI_RECLAIM_MEMORY);
        EXPECT_EQ(b->size, 24 + c.size);
        const auto *tab = reinterpret_cast<const unaccepted_memory_table *>(efi.bytes(t, 24 + c.size));
        EXPECT_EQ(unaccepted_table, tab);
        EXPECT_EQ(tab->version, 1u);
        EXPECT_EQ(tab->unit_size, 0x200000u);
        EXPECT_EQ(tab->phys_base, c.phys_base);
        EXPECT_EQ(tab->size, c.size);
        // Building the table sets no bits; marking ranges is a separate step.
        for (u64 i = 0; i < c.size; i++)
            EXPECT_EQ(tab->bitmap[i], 0);
    }
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(UnacceptedTable, BuiltTableRecordsMarkedRanges)
{
    efi.add_desc(EFI_UNACCEPTED_MEMORY, 0x100000000ull, 0x700000 / 4096);
    ASSERT_EQ(setup(), EFI_SUCCESS);
    // The unaligned edges are accepted at once, by the (scripted) TDX module.
    fake_tdx_reset();
    // Pretends that TDX was already detected, so acceptance reaches the fake module. Both flags
    // are cleared again below to keep later tests unaffected.
    tdx_detect_done = tdx_detected = 1;
    unaccepted_mark_range(0x100100000ull, 0x100700000ull);
    tdx_detect_done = tdx_detected = 0;
    // The range runs from 1 MiB to 7 MiB past the base. Only the units at 2 and 4 MiB lie wholly
    // inside, giving bits 1 and 2, or 0x06.
    EXPECT_EQ(unaccepted_table->bitmap[0], 0x06);
    EXPECT_FALSE(fake_tdx().tdcalls.empty());
}

TEST_P(UnacceptedTable, FirmwareTableIsUsedAsItIs)
{
    efi.add_desc(EFI_UNACCEPTED_MEMORY, 0x100000000ull, 0x1000);
    const u64 t = firmware_table(1, 4 * MiB);
    EXPECT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(unaccepted_table, efi.at<unaccepted_memory_table>(t));
    // The firmware's 4 MiB unit survives; a built table would have 2 MiB.
    EXPECT_EQ(unaccepted_table->unit_size, 4 * MiB);
    EXPECT_TRUE(efi.install_log.empty());
}

TEST_P(UnacceptedTable, FirmwareTableOfAnotherVersionIsRefused)
{
    efi.add_desc(EFI_UNACCEPTED_MEMORY, 0x100000000ull, 0x1000);
    firmware_table(2, 2 * MiB);
    EXPECT_EQ(setup(), EFI_UNSUPPORTED);
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
    // The pointer is set even though the version is refused, so callers must go by the status.
    EXPECT_NE(unaccepted_table, nullptr);
}

TEST_P(UnacceptedTable, AllocationAndInstallationFailures)
{
    efi.add_desc(EFI_UNACCEPTED_MEMORY, 0x100000000ull, 0x1000);
    u64 map = 0;
    ASSERT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS);

    // Scripted after the map fetch, so that the failure hits the table's allocation and not the
    // map record's.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_setup_unaccepted_table(1, map), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n");
    EXPECT_EQ(unaccepted_table, nullptr);

    efi.output.clear();
    // This failure comes after the allocation, so the new block must be freed and the global left
    // null.
    efi.install_script = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_setup_unaccepted_table(1, map), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n");
    EXPECT_EQ(unaccepted_table, nullptr);
    EXPECT_EQ(efi.live_pool_blocks(), 1u); // only the map record
    EXPECT_EQ(efi.table_for(UNACCEPTED_MEMORY_TABLE_GUID), 0u);
}

INSTANTIATE_BOTH_LAYOUTS(UnacceptedTable);

} // namespace
