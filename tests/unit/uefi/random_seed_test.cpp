// Firmware random bytes and the random-seed table: which sources go in, in
// which order, what is cleared and freed, and the warnings.

#include <cstring>

#include "efi_console.h"
#include "efi_random.h"
#include "efi_services.h"
#include "uefi_fixture.h"

namespace {

// Installs the random-seed table on a fake firmware and checks its bytes, the pool blocks behind
// it and the console text. Each test sets up some of the three sources (the RNG protocol, the seed
// variable, a table from an earlier stage), may script a failure, calls efi_install_random_seed()
// and reads the result back through the configuration table. The sources carry distinct byte
// patterns, so the content shows which went in and in which order. The last test covers the plain
// byte request, efi_rng_bytes().
const char FAIL_WARNING[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// Has no line end, unlike the other two; the console text is compared exactly, so it must stay
// that way.
const char RETAIN_WARNING[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
const char ALLOC_WARNING[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::u16string SEED_VAR = u"RandomSeed";

// The fake RNG delivers such a run starting at 0xa0, so 32 bytes from it are 0xa0 to 0xbf.
// Variables use other starting values to stay distinguishable.
std::vector<u8> counting(u8 from, size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(from + i);
    return v;
}

class RandomSeed : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    void SetUp() override { stub_loglevel = 7; }

    // A table an earlier stage installed, in pool memory.
    u64 add_previous(u32 size)
    {
        // The table is a 32-bit length followed by that many seed bytes. The block comes from the
        // pool because the code under test may free it. The fill value 0x77 marks bytes that came
        // from this table.
        u64 t = 0;
        EXPECT_EQ(efi_bs_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + size, &t), EFI_SUCCESS);
        *efi.at<u32>(t) = size;
        std::memset(efi.bytes(t + 4, size), 0x77, size);
        efi.set_tables({{guid_of(RANDOM_SEED_TABLE_GUID), t}});
        return t;
    }
    // Returns the seed without its length field. A missing table and one of length 0 both give an
    // empty vector.
    std::vector<u8> installed()
    {
        const u64 t = efi.table_for(RANDOM_SEED_TABLE_GUID);
        if (!t)
            return {};
        const u32 size = *efi.at<u32>(t);
        const u8 *b = efi.bytes(t + 4, size);
        return std::vector<u8>(b, b + size);
    }
    bool all_zero(u64 addr, u64 len)
    {
        const u8 *b = efi.bytes(addr, len);
        return std::all_of(b, b + len, [](u8 c) { return c == 0; });
    }
};

TEST_P(RandomSeed, RngAloneGives32Bytes)
{
    efi.add_rng();
    EXPECT_EQ(efi_install_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(installed(), counting(0xa0, 32));
    ASSERT_EQ(efi.rng_calls.size(), 1u);
    EXPECT_TRUE(efi.rng_calls[0].raw);
    EXPECT_EQ(efi.rng_calls[0].size, 32u);
    EXPECT_EQ(efi.pool_block(efi.table_for(RANDOM_SEED_TABLE_GUID))->type, EFI_ACPI_RECLAIM_MEMORY);
    // The 4-byte length and 32 seed bytes.
    EXPECT_EQ(efi.pool_block(efi.table_for(RANDOM_SEED_TABLE_GUID))->size, 36u);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(RandomSeed, RawUnsupportedFallsBackToTheDefaultAlgorithm)
{
    efi.add_rng();
    // One status for each call in turn: the raw request is refused as unsupported, then the
    // default algorithm succeeds.
    efi.rng_script = {EFI_UNSUPPORTED, EFI_SUCCESS};
    EXPECT_EQ(efi_install_random_seed(), EFI_SUCCESS);
    ASSERT_EQ(efi.rng_calls.size(), 2u);
    EXPECT_TRUE(efi.rng_calls[0].raw);
    EXPECT_FALSE(efi.rng_calls[1].raw);
    EXPECT_EQ(installed(), counting(0xa0, 32));
}

TEST_P(RandomSeed, RawFailingOtherwiseIsNotRetriedAndTheVariableStillCounts)
{
    efi.add_rng();
    efi.rng_script = {EFI_DEVICE_ERROR};
    efi.set_var(SEED_VAR, RANDOM_SEED_TABLE_GUID, 7, counting(1, 16));
    EXPECT_EQ(efi_install_random_seed(), EFI_SUCCESS);
    // Only EFI_UNSUPPORTED leads to a second request; after a device error the 16 variable bytes
    // are the whole seed.
    EXPECT_EQ(efi.rng_calls.size(), 1u);
    EXPECT_EQ(installed(), counting(1, 16));
}

TEST_P(RandomSeed, VariableAloneIsReadDeletedAndInstalled)
{
    efi.set_var(SEED_VAR, RANDOM_SEED_TABLE_GUID, 7, counting(0x10, 64));
    EXPECT_EQ(efi_install_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(installed(), counting(0x10, 64));
    // The variable must be gone after its use, or the next boot could take the same bytes again.
    EXPECT_EQ(efi.find_var(SEED_VAR, RANDOM_SEED_TABLE_GUID), nullptr);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(RandomSeed, UndeletableVariableContributesNothingAndIsCleared)
{
    efi.add_rng();
    efi.set_var(SEED_VAR, RANDOM_SEED_TABLE_GUID, 7, counting(0x10, 64));
    // The variable can be read but not deleted, so its bytes could turn up again and must not
    // count as seed.
    efi.find_var(SEED_VAR, RANDOM_SEED_TABLE_GUID)->set_status = EFI_WRITE_PROTECTED;
    EXPECT_EQ(efi_install_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(installed(), counting(0xa0, 32));
    const u64 t = efi.table_for(RANDOM_SEED_TABLE_GUID);
    // The buffer was sized for both sources, 4 + 32 + 64 = 100 bytes, while the table's length
    // says 32. The 64 bytes past the seed did receive the variable and have to be wiped.
    EXPECT_EQ(efi.pool_block(t)->size, 4u + 32 + 64);
    EXPECT_TRUE(all_zero(t + 4 + 32, 64));
}

TEST_P(RandomSeed, PreviousTableIsMergedLastThenClearedAndFreed)
{
    // Up to 512 bytes are merged; an empty previous table is merged too and
    // so freed once the new table replaces it.
    efi.add_rng();
    for (u32 size : {100u, 512u, 0u}) {
        // Each round starts the RNG pattern afresh and sets the variable again, because the round
        // before used up both.
        efi.rng_next = 0xa0;
        efi.set_var(SEED_VAR, RANDOM_SEED_TABLE_GUID, 7, counting(0x10, 8));
        const u64 prev = add_previous(size);
        EXPECT_EQ(efi_install_random_seed(), EFI_SUCCESS) << size;
        std::vector<u8> want = counting(0xa0, 32);
        const auto var = counting(0x10, 8);
        want.insert(want.end(), var.begin(), var.end());
        // The order is RNG, variable, previous table. For a previous size of 100 the seed is 32 +
        // 8 + 100 = 140 bytes.
        want.insert(want.end(), size, 0x77);
        EXPECT_EQ(installed(), want) << size;
        EXPECT_NE(efi.table_for(RANDOM_SEED_TABLE_GUID), prev) << size;
        EXPECT_TRUE(efi.pool_block(prev)->freed) << size;
        // Clearing covers the seed bytes and leaves the length field. The fake keeps a freed block
        // readable, which makes this check possible.
        EXPECT_EQ(*efi.at<u32>(prev), size);
        EXPECT_TRUE(all_zero(prev + 4, size)) << size;
    }
}

TEST_P(RandomSeed, LargePreviousTableIsReplacedButNotTouched)
{
    efi.add_rng();
    // 600 bytes is over the 512-byte limit, so the old table is not merged, cleared or freed, and
    // its last byte still holds the fill.
    const u64 prev = add_previous(600);
    EXPECT_EQ(efi_install_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(installed(), counting(0xa0, 32));
    EXPECT_FALSE(efi.pool_block(prev)->freed);
    EXPECT_EQ(*efi.bytes(prev + 4 + 599, 1), 0x77);
}

TEST_P(RandomSeed, NoSourceChangesNothing)
{
    const u64 prev = add_previous(16);
    const size_t blocks = efi.pool.size();
    // A previous table alone does not count as a source. The call fails before it allocates
    // anything, as the unchanged block count shows.
    EXPECT_NE(efi_install_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(efi.pool.size(), blocks);
    EXPECT_EQ(efi.table_for(RANDOM_SEED_TABLE_GUID), prev);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(RandomSeed, FailuresWarnAndClearTheNewBuffer)
{
    const struct {
        bool previous;
        bool install_fails;
        std::string output;
    } cases[] = {
        {false, false, FAIL_WARNING},
        {true, false, std::string(FAIL_WARNING) + RETAIN_WARNING},
        {false, true, FAIL_WARNING},
        {true, true, std::string(FAIL_WARNING) + RETAIN_WARNING},
    };
    efi.add_rng();
    for (auto &c : cases) {
        efi.output.clear();
        // Drops the table of the previous round, so a case without one really starts without one.
        efi.set_tables({});
        u64 prev = 0;
        if (c.previous)
            prev = add_previous(16);
        // Either the RNG delivers and the installation fails, or the RNG itself fails with no
        // variable to fall back on. Both end in the same warning.
        if (c.install_fails)
            efi.install_script = {EFI_OUT_OF_RESOURCES};
        else
            efi.rng_script = {EFI_DEVICE_ERROR};
        efi_install_random_seed();
        EXPECT_EQ(efi.console_text(), c.output);
        EXPECT_EQ(efi.table_for(RANDOM_SEED_TABLE_GUID), prev);
        // The latest pool block is the new table's buffer, since the previous table was allocated
        // before the call. It may hold seed bytes, so it must be zeroed as well as freed.
        const FakeEfi::PoolBlock &b = efi.pool.back();
        EXPECT_TRUE(b.freed);
        EXPECT_TRUE(all_zero(b.addr, b.size));
        // The old table is still the installed one, so its memory must stay allocated.
        if (prev) {
            EXPECT_FALSE(efi.pool_block(prev)->freed);
        }
    }
}

TEST_P(RandomSeed, AllocationFailureWarns)
{
    efi.add_rng();
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_install_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi.console_text(), ALLOC_WARNING);

    efi.output.clear();
    add_previous(8);
    // Scripted after add_previous(), which allocates from the same pool and would otherwise take
    // the failure itself.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    efi_install_random_seed();
    EXPECT_EQ(efi.console_text(), std::string(ALLOC_WARNING) + RETAIN_WARNING);
}

TEST_P(RandomSeed, RngBytesUseTheDefaultAlgorithm)
{
    u8 buf[8] = {};
    // Without the protocol the request reports EFI_NOT_FOUND, so this check has to come before
    // add_rng().
    EXPECT_EQ(efi_rng_bytes(8, buf), EFI_NOT_FOUND);
    efi.add_rng();
    EXPECT_EQ(efi_rng_bytes(8, buf), EFI_SUCCESS);
    EXPECT_EQ(std::vector<u8>(buf, buf + 8), counting(0xa0, 8));
    ASSERT_EQ(efi.rng_calls.size(), 1u);
    // Unlike the seed installation, this path does not ask for the raw algorithm first.
    EXPECT_FALSE(efi.rng_calls[0].raw);
    // A firmware error is passed on to the caller unchanged.
    efi.rng_script = {EFI_DEVICE_ERROR};
    EXPECT_EQ(efi_rng_bytes(8, buf), EFI_DEVICE_ERROR);
}

INSTANTIATE_BOTH_LAYOUTS(RandomSeed);

} // namespace
