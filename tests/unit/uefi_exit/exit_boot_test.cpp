// Exit from boot services: efi_info from the final map, the retry with a
// fresh map, the e820 conversion with its extension record, and failures
// before the exit.

#include <cstring>
#include <memory>

#include "boot_params.h"
#include "efi_console.h"
#include "efi_exit_boot.h"
#include "efi_options.h"
#include "fw_hooks.h"
#include "unaccepted_memory.h"
#include "../uefi/uefi_fixture.h"

namespace {

// Runs exit_boot() against a fake firmware whose hooks record and script its calls. A first map
// fetch, GetMemoryMap calls 1 and 2, sizes the extension record and prepares the unaccepted table;
// a second, calls 3 and 4, gives the final map for efi_info and the exit. The e820 table is filled
// after a successful exit. A stale map key leads to call 5 and one more exit attempt. Tests
// therefore alter the map by call number, and they check that failures before the exit free the
// records.
constexpr u64 HANDLE = 0x4242;

class ExitBoot : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    // Members are built in declaration order, so this has to stay below efi, which it takes at
    // construction.
    FwHooks hooks{efi};
    // The parentheses zero the structure; tests rely on fields such as setup_data starting at 0.
    std::unique_ptr<boot_params> bp{new boot_params()};

    void SetUp() override
    {
        stub_loglevel = 7;
        stub_opt_nosoftreserve = false;
        stub_opt_disable_pci_dma = false;
        unaccepted_table = nullptr;
        // The flag is global and is set on the way out of boot services, so a previous test may
        // have left it true.
        efi_exit_boot_called = false;
    }
    void TearDown() override { unaccepted_table = nullptr; }

    // n separate conventional ranges of one page, a page apart.
    void add_separate(unsigned n, u64 base = 0x1000000)
    {
        // The step of two pages leaves a hole after each range, so n descriptors give n e820
        // entries without merging.
        for (unsigned i = 0; i < n; i++)
            efi.add_desc(EFI_CONVENTIONAL_MEMORY, base + 2 * i * 0x1000, 1);
    }
    const setup_data *node(u64 addr) { return efi.at<setup_data>(addr); }
};

TEST(E820Type, EveryUefiTypeMapsAsTheTableSays)
{
    // EFI_MEMORY_SP changes the result for loader, boot-services and conventional memory, and only
    // while nosoftreserve is off. Runtime, persistent and unaccepted memory keep their type. The
    // result 0 marks a type that the conversion leaves out.
    struct Row {
        u32 efi;
        u64 attr;
        bool nosoftreserve;
        u32 e820;
    } rows[] = {
        {EFI_RESERVED_TYPE, 0, false, 2},
        {EFI_LOADER_CODE, 0, false, 1},
        {EFI_LOADER_DATA, 0, false, 1},
        {EFI_BOOT_SERVICES_CODE, 0, false, 1},
        {EFI_BOOT_SERVICES_DATA, 0, false, 1},
        {EFI_CONVENTIONAL_MEMORY, 0, false, 1},
        {EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_SP, false, 0xefffffff},
        {EFI_LOADER_DATA, EFI_MEMORY_SP, false, 0xefffffff},
        {EFI_BOOT_SERVICES_CODE, EFI_MEMORY_SP | EFI_MEMORY_RUNTIME, false, 0xefffffff},
        {EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_SP, true, 1},
        {EFI_RUNTIME_SERVICES_CODE, 0, false, 2},
        {EFI_RUNTIME_SERVICES_DATA, EFI_MEMORY_SP, false, 2},
        {EFI_UNUSABLE_MEMORY, 0, false, 5},
        {EFI_ACPI_RECLAIM_MEMORY, 0, false, 3},
        {EFI_ACPI_MEMORY_NVS, 0, false, 4},
        {EFI_MEMORY_MAPPED_IO, 0, false, 2},
        {EFI_MEMORY_MAPPED_IO_PORT_SPACE, 0, false, 2},
        {EFI_PAL_CODE, 0, false, 2},
        {EFI_PERSISTENT_MEMORY, 0, false, 7},
        {EFI_PERSISTENT_MEMORY, EFI_MEMORY_SP, false, 7},
        {EFI_UNACCEPTED_MEMORY, 0, false, 1},
        {EFI_UNACCEPTED_MEMORY, EFI_MEMORY_SP, false, 1},
        {16, 0, false, 0},
        {0x70000000, 0, false, 0},
    };
    for (const Row &r : rows) {
        // efi_e820_type() reads this global, so it is set for each row before the call.
        stub_opt_nosoftreserve = r.nosoftreserve;
        EXPECT_EQ(efi_e820_type(r.efi, r.attr), r.e820) << "UEFI type " << r.efi << " attr 0x" << std::hex << r.attr;
    }
    stub_opt_nosoftreserve = false;
}

TEST_P(ExitBoot, FillsEfiInfoAndConvertsWithMerging)
{
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x0, 0x9f);
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x9f000, 0x1);       // merges
    efi.add_desc(EFI_LOADER_DATA, 0xa0000, 0x10);              // type 1 too: merges
    efi.add_desc(EFI_RESERVED_TYPE, 0xb0000, 0x50);
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
    efi.add_desc(16, 0x200000, 0x100);                         // skipped
    efi.add_desc(EFI_BOOT_SERVICES_DATA, 0x200000, 0x100);     // still merges with 0x100000
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x400000, 0x100, EFI_MEMORY_SP);
    efi.add_desc(EFI_ACPI_RECLAIM_MEMORY, 0x500000, 0x10);
    efi.add_desc(EFI_ACPI_RECLAIM_MEMORY, 0x511000, 0x10);     // gap: no merge
    efi.add_desc(EFI_UNACCEPTED_MEMORY, 0x100000000ull, 0x1000); // 16 MiB, 2 MiB aligned

    ASSERT_EQ(exit_boot(bp.get(), HANDLE), EFI_SUCCESS);

    const efi_info &ei = bp->efi_info;
    // The low byte is stored first, so 0x34364c45 reads as "EL64" in memory, which the next check
    // confirms.
    EXPECT_EQ(ei.efi_loader_signature, GetParam() ? 0x34364c45u : 0x32334c45u);
    EXPECT_EQ(std::memcmp(&ei.efi_loader_signature, GetParam() ? "EL64" : "EL32", 4), 0);
    // Addresses are split into two 32-bit halves and must be joined before comparing.
    EXPECT_EQ((u64)ei.efi_systab_hi << 32 | ei.efi_systab, efi.systab);
    const u64 record = efi.table_for(BOOT_MEMMAP_TABLE_GUID);
    ASSERT_NE(record, 0u);
    EXPECT_EQ(efi.pool_block(record)->type, EFI_ACPI_RECLAIM_MEMORY);
    // The descriptors begin 0x28 bytes into the record, after its header.
    EXPECT_EQ((u64)ei.efi_memmap_hi << 32 | ei.efi_memmap, record + 0x28);
    // All 11 descriptors are handed over, including the one of type 16 that the e820 table omits.
    EXPECT_EQ(ei.efi_memmap_size, 11 * efi.desc_size);
    EXPECT_EQ(ei.efi_memdesc_size, efi.desc_size);
    EXPECT_EQ(ei.efi_memdesc_version, efi.desc_ver);
    if (!GetParam()) {
        EXPECT_EQ(ei.efi_systab_hi, 0u);
        EXPECT_EQ(ei.efi_memmap_hi, 0u);
    }
    EXPECT_EQ(bp->alt_mem_k, 0x8000u);
    ASSERT_EQ(hooks.exit_calls.size(), 1u);
    // The exit must carry the key that belongs to the latest map.
    EXPECT_EQ(hooks.exit_calls[0], std::make_pair(HANDLE, efi.map_key));

    // Eleven descriptors become seven entries. The first three join as 0x9f000 + 0x1000 + 0x10000
    // = 0xb0000. The pair at 0x100000 and 0x200000 joins to 0x200000 bytes, because the skipped
    // descriptor between them does not end the run. The two ACPI ranges stay apart, since 0x510000
    // is not 0x511000.
    struct {
        u64 addr, size;
        u32 type;
    } want[] = {
        {0x0, 0xb0000, 1},          {0xb0000, 0x50000, 2},   {0x100000, 0x200000, 1},
        {0x400000, 0x100000, 0xefffffff}, {0x500000, 0x10000, 3}, {0x511000, 0x10000, 3},
        {0x100000000ull, 0x1000000, 1},
    };
    ASSERT_EQ(bp->e820_entries, 7u);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(bp->e820_table[i].addr, want[i].addr) << i;
        EXPECT_EQ(bp->e820_table[i].size, want[i].size) << i;
        EXPECT_EQ(bp->e820_table[i].type, want[i].type) << i;
    }
    // The unaccepted range was recorded: eight 2 MiB units from its start.
    ASSERT_NE(unaccepted_table, nullptr);
    EXPECT_EQ(unaccepted_table->phys_base, 0x100000000ull);
    EXPECT_EQ(unaccepted_table->size, 1u);
    EXPECT_EQ(unaccepted_table->bitmap[0], 0xffu);
    EXPECT_EQ(bp->hdr.setup_data, 0u);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(ExitBoot, NoSoftReserveKeepsSpecificPurposeMemoryAsRam)
{
    stub_opt_nosoftreserve = true;
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x200000, 0x100, EFI_MEMORY_SP);
    ASSERT_EQ(exit_boot(bp.get(), HANDLE), EFI_SUCCESS);
    ASSERT_EQ(bp->e820_entries, 1u);
    // Both ranges are type 1 and touch, so two blocks of 0x100 pages form one entry of 0x200000
    // bytes.
    EXPECT_EQ(bp->e820_table[0].size, 0x200000u);
    EXPECT_EQ(bp->e820_table[0].type, 1u);
}

TEST_P(ExitBoot, MoreThan128EntriesGoToAnExtensionAtTheChainsEnd)
{
    // A loader's node and a record the stub appended earlier.
    const u64 loader = efi.alloc_fw(16), rom = efi.alloc_fw(16);
    efi.at<setup_data>(loader)->next = rom;
    efi.at<setup_data>(loader)->type = SETUP_PCI;
    efi.at<setup_data>(rom)->type = SETUP_PCI;
    bp->hdr.setup_data = loader;

    add_separate(130);
    ASSERT_EQ(exit_boot(bp.get(), HANDLE), EFI_SUCCESS);
    EXPECT_EQ(bp->e820_entries, 128u);
    // The new record goes behind the last node, so the loader's chain stays intact.
    const u64 ext = node(rom)->next;
    ASSERT_NE(ext, 0u);
    const FakeEfi::PoolBlock *b = efi.pool_block(ext);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, EFI_LOADER_DATA);
    // Sizing starts at 120 descriptors, not 128, which leaves some spare: 10 entries of 20 bytes
    // and a 16-byte header are 216 bytes.
    EXPECT_EQ(b->size, (130u - 120u) * 20u + 16u);
    EXPECT_EQ(node(ext)->next, 0u);
    EXPECT_EQ(node(ext)->type, SETUP_E820_EXT);
    // The length counts the entries in use, 130 - 128 = 2 of 20 bytes, not the room allocated.
    EXPECT_EQ(node(ext)->len, 40u);
    const e820_entry *e = efi.at<e820_entry>(ext + 16);
    EXPECT_EQ(e[0].addr, 0x1000000u + 2 * 128 * 0x1000);
    EXPECT_EQ(e[1].addr, 0x1000000u + 2 * 129 * 0x1000);
    EXPECT_EQ(e[1].size, 0x1000u);
    EXPECT_EQ(e[1].type, 1u);
    EXPECT_EQ(bp->e820_table[127].addr, 0x1000000u + 2 * 127 * 0x1000);
}

TEST_P(ExitBoot, ExtensionSizedButNotNeededIsNotLinked)
{
    // 125 descriptors counted (an extension is sized), but they merge.
    for (unsigned i = 0; i < 125; i++)
        efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x1000000 + i * 0x1000, 1);
    ASSERT_EQ(exit_boot(bp.get(), HANDLE), EFI_SUCCESS);
    EXPECT_EQ(bp->e820_entries, 1u);
    EXPECT_EQ(bp->e820_table[0].size, 125u * 0x1000);
    // The 125 adjacent pages fit one entry, so the spare record must not appear in the chain.
    EXPECT_EQ(bp->hdr.setup_data, 0u);
}

TEST_P(ExitBoot, MapThatGrowsPast128WithoutAnExtensionIsTooSmall)
{
    add_separate(100);
    // After the counting snapshot (two calls), the map grows to 129.
    hooks.before_get_memory_map = [&](unsigned n) {
        // Call 3 opens the final fetch, so the growth happens after sizing was decided on 100
        // descriptors.
        if (n == 3)
            add_separate(29, 0x10000000);
    };
    EXPECT_EQ(exit_boot(bp.get(), HANDLE), EFI_BUFFER_TOO_SMALL);
    // The shortage shows up during conversion, when boot services are already gone.
    EXPECT_EQ(hooks.exit_calls.size(), 1u);
    EXPECT_TRUE(efi_exit_boot_called);
}

TEST_P(ExitBoot, ExtensionTooSmallForTheRestIsRefused)
{
    // 121 - 120 gives room for one entry, while the final 121 + 9 = 130 need two beyond the 128.
    add_separate(121); // counted: an extension with room for one entry
    hooks.before_get_memory_map = [&](unsigned n) {
        if (n == 3)
            add_separate(9, 0x10000000); // final map: 130 entries, two past the zero page
    };
    EXPECT_EQ(exit_boot(bp.get(), HANDLE), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(bp->hdr.setup_data, 0u);
}

TEST_P(ExitBoot, RetriesOnceWithAFreshMapInTheSameRecord)
{
    add_separate(3);
    // The first exit attempt gets the status for a stale map key; the next one succeeds.
    hooks.exit_script = {EFI_INVALID_PARAMETER};
    hooks.before_get_memory_map = [&](unsigned n) {
        if (n == 5) { // the retry's GetMemoryMap
            add_separate(1, 0x20000000);
            // A new key comes with the changed map, so the test can tell which map the second
            // attempt used.
            efi.map_key = 0x7777;
        }
    };
    // Two allocations are expected from here: the counting snapshot and the final record. Three
    // descriptors need no extension, and the retry reuses the final record.
    const size_t pools_before = efi.pool.size();
    ASSERT_EQ(exit_boot(bp.get(), HANDLE), EFI_SUCCESS);
    EXPECT_EQ(hooks.get_memory_map_calls, 5u);
    ASSERT_EQ(hooks.exit_calls.size(), 2u);
    EXPECT_EQ(hooks.exit_calls[0].second, 0x5a5au);
    EXPECT_EQ(hooks.exit_calls[1].second, 0x7777u);
    // No allocation after the first exit call; efi_info describes the new map.
    EXPECT_EQ(efi.pool.size(), pools_before + 2);
    EXPECT_EQ(bp->efi_info.efi_memmap_size, 4 * efi.desc_size);
    EXPECT_EQ(bp->e820_entries, 4u);
    const std::vector<std::string> want = {"GetMemoryMap", "GetMemoryMap", "GetMemoryMap", "GetMemoryMap",
                                           "ExitBootServices", "GetMemoryMap", "ExitBootServices"};
    EXPECT_EQ(hooks.trace, want);
}

TEST_P(ExitBoot, SecondChangedMapIsTheFailure)
{
    add_separate(3);
    hooks.exit_script = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
    EXPECT_EQ(exit_boot(bp.get(), HANDLE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(hooks.exit_calls.size(), 2u);
    // Four calls before the first attempt and one for the retry; there is no third round.
    EXPECT_EQ(hooks.get_memory_map_calls, 5u);
    EXPECT_EQ(bp->e820_entries, 0u);
    // The e820 table and alt_mem_k are filled only after a successful exit, so both are still
    // zero.
    EXPECT_EQ(bp->alt_mem_k, 0u);
}

TEST_P(ExitBoot, OtherExitFailureIsNotRetried)
{
    add_separate(3);
    hooks.exit_script = {EFI_DEVICE_ERROR};
    EXPECT_EQ(exit_boot(bp.get(), HANDLE), EFI_DEVICE_ERROR);
    // Only EFI_INVALID_PARAMETER, the answer to a stale key, earns a second attempt.
    EXPECT_EQ(hooks.exit_calls.size(), 1u);
}

TEST_P(ExitBoot, RetrysGetMemoryMapFailureKeepsTheRecord)
{
    add_separate(3);
    hooks.exit_script = {EFI_INVALID_PARAMETER};
    hooks.before_get_memory_map = [&](unsigned n) {
        // The status is queued at call 5 itself, so the four earlier calls run normally.
        if (n == 5)
            efi.mmap_script.push_back(EFI_DEVICE_ERROR);
    };
    EXPECT_EQ(exit_boot(bp.get(), HANDLE), EFI_DEVICE_ERROR);
    const u64 record = efi.table_for(BOOT_MEMMAP_TABLE_GUID);
    ASSERT_NE(record, 0u);
    // After an exit attempt the record stays published and allocated, unlike in the failures
    // before the exit.
    EXPECT_FALSE(efi.pool_block(record)->freed);
    EXPECT_EQ(hooks.exit_calls.size(), 1u);
}

TEST_P(ExitBoot, FailuresBeforeTheExit)
{
    // Counting snapshot fails.
    efi.mmap_script.push_back(EFI_SUCCESS);
    EXPECT_EQ(exit_boot(bp.get(), HANDLE), EFI_LOAD_ERROR);
    EXPECT_TRUE(hooks.exit_calls.empty());

    // Extension allocation fails: the map record is freed.
    add_separate(121);
    // The first allocation is the map record, the second the extension, so just the latter fails.
    efi.pool_script = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(exit_boot(bp.get(), HANDLE), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
    EXPECT_TRUE(hooks.exit_calls.empty());
    EXPECT_FALSE(efi_exit_boot_called);
}

TEST_P(ExitBoot, UnacceptedTableOfAnotherVersionFailsBeforeTheExit)
{
    add_separate(121);
    const u64 t = efi.alloc_fw(32);
    efi.at<unaccepted_memory_table>(t)->version = 2;
    efi.set_tables({{guid_of(UNACCEPTED_MEMORY_TABLE_GUID), t}});
    EXPECT_EQ(exit_boot(bp.get(), HANDLE), EFI_UNSUPPORTED);
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n");
    EXPECT_TRUE(hooks.exit_calls.empty());
    // The map record and the extension record are both freed.
    EXPECT_EQ(efi.pool[1].size, 16u + 20u);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
}

TEST_P(ExitBoot, ExtensionRecordIsFreedOnEveryFailureBeforeTheExit)
{
    add_separate(121); // an extension record is sized
    const struct {
        const char *what;
        std::deque<efi_status_t> install;
        bool final_map_fails;
        efi_status_t want;
    } cases[] = {
        {"the final map's table cannot be installed", {EFI_OUT_OF_RESOURCES}, false, EFI_OUT_OF_RESOURCES},
        {"the final map cannot be read", {}, true, EFI_LOAD_ERROR},
    };
    for (const auto &c : cases) {
        // Restarts the block list, so that index 1 is again this row's extension record.
        efi.pool.clear();
        efi.install_script = c.install;
        // The hook is keyed to the call number, so counting must restart for call 3 to be the
        // final fetch.
        hooks.get_memory_map_calls = 0;
        hooks.before_get_memory_map = [&](unsigned n) {
            // A success for the size query of the final map makes that fetch fail.
            if (n == 3 && c.final_map_fails)
                efi.mmap_script.push_back(EFI_SUCCESS);
        };
        EXPECT_EQ(exit_boot(bp.get(), HANDLE), c.want) << c.what;
        EXPECT_FALSE(efi_exit_boot_called) << c.what;
        ASSERT_GE(efi.pool.size(), 2u) << c.what;
        EXPECT_EQ(efi.pool[1].size, 16u + 20u) << c.what;
        EXPECT_EQ(efi.live_pool_blocks(), 0u) << c.what;
    }
}

TEST_P(ExitBoot, CallbackFailureUnpublishesAndFreesTheRecord)
{
    add_separate(2);
    int calls = 0;
    // The lambda captures nothing, so its counter reaches it through the context pointer.
    struct Ctx {
        int *calls;
    } ctx{&calls};
    auto failing = [](u64, void *c) -> efi_status_t {
        ++*static_cast<Ctx *>(c)->calls;
        return EFI_ABORTED;
    };
    EXPECT_EQ(efi_exit_boot_retry(HANDLE, &ctx, failing), EFI_ABORTED);
    EXPECT_EQ(calls, 1);
    // The callback runs before ExitBootServices, so its failure can still stop the exit.
    EXPECT_TRUE(hooks.exit_calls.empty());
    // The record was published before the callback ran, so its table entry must be removed as well
    // as its memory freed.
    EXPECT_EQ(efi.table_for(BOOT_MEMMAP_TABLE_GUID), 0u);
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
}

INSTANTIATE_BOTH_LAYOUTS(ExitBoot);

} // namespace
