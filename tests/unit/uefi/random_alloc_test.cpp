// Randomised page allocation: slot counting per descriptor, the mirrored
// preference, the bounds, and the exact-address allocation.

#include "efi_options.h"
#include "efi_random.h"
#include "uefi_fixture.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 KERNEL_SIZE = 0x2600000;
constexpr u64 ALIGN = 16 * MiB;

class RandomAlloc : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    void TearDown() override { stub_opt_nosoftreserve = false; }

    void add(u32 type, u64 start, u64 end, u64 attr = 0) { efi.add_desc(type, start, (end - start) / 4096, attr); }

    // The address chosen, or 0 when the call failed; checks the call itself.
    u64 place(u32 seed, u64 size = KERNEL_SIZE, u64 align = ALIGN, u64 min = 16 * MiB, u64 max = ~0ull)
    {
        efi.page_calls.clear();
        u64 addr = 0;
        const efi_status_t st = efi_random_place_alloc(size, align, &addr, seed, EFI_LOADER_CODE, min, max);
        EXPECT_EQ(efi.live_pool_blocks(), 0u) << "the map record is freed";
        if (st != EFI_SUCCESS) {
            EXPECT_EQ(addr, 0u);
            return 0;
        }
        EXPECT_EQ(efi.page_calls.size(), 1u);
        EXPECT_EQ(efi.page_calls[0].type, EFI_ALLOCATE_ADDRESS);
        EXPECT_EQ(efi.page_calls[0].memory_type, EFI_LOADER_CODE);
        EXPECT_EQ(efi.page_calls[0].address_in, addr);
        return addr;
    }
};

TEST_P(RandomAlloc, TwoSlotsInOneDescriptor)
{
    add(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 80 * MiB);
    EXPECT_EQ(place(0), 16 * MiB);
    EXPECT_EQ(efi.page_calls[0].pages, KERNEL_SIZE / 4096);
    EXPECT_EQ(place(0x7fffffff), 16 * MiB);
    EXPECT_EQ(place(0x80000000), 32 * MiB);
    EXPECT_EQ(place(0xffffffff), 32 * MiB);
}

TEST_P(RandomAlloc, SeedScalesOverAllSlotsInMapOrder)
{
    add(EFI_CONVENTIONAL_MEMORY, 0, 8 * MiB);                          // below the minimum
    add(EFI_CONVENTIONAL_MEMORY, 100 * MiB, 150 * MiB);                // slot 112 (1)
    add(EFI_LOADER_DATA, 160 * MiB, 400 * MiB);                        // not free
    add(EFI_CONVENTIONAL_MEMORY, 1024 * MiB + 4096, 1120 * MiB);       // 1040..1072 (3)
    add(EFI_CONVENTIONAL_MEMORY, 32 * MiB, 32 * MiB + KERNEL_SIZE - 1); // one byte short
    const u64 slots[] = {112 * MiB, 1040 * MiB, 1056 * MiB, 1072 * MiB};
    for (u64 i = 0; i < 4; i++) {
        // The smallest seed whose target is i, and the largest.
        const u32 lo = (u32)(((i << 32) + 3) / 4), hi = (u32)((((i + 1) << 32) - 1) / 4);
        EXPECT_EQ(place(lo), slots[i]) << i;
        EXPECT_EQ(place(hi), slots[i]) << i;
    }
}

TEST_P(RandomAlloc, MirroredMemoryWinsOnlyWhenItHasASlot)
{
    add(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 80 * MiB);
    add(EFI_CONVENTIONAL_MEMORY, 200 * MiB, 210 * MiB, EFI_MEMORY_MORE_RELIABLE); // too small
    EXPECT_EQ(place(0xffffffff), 32 * MiB);
    add(EFI_CONVENTIONAL_MEMORY, 256 * MiB, 320 * MiB, EFI_MEMORY_MORE_RELIABLE);
    EXPECT_EQ(place(0), 256 * MiB);
    EXPECT_EQ(place(0xffffffff), 272 * MiB);
}

TEST_P(RandomAlloc, IneligibleMemory)
{
    add(EFI_UNACCEPTED_MEMORY, 16 * MiB, 80 * MiB);
    add(EFI_CONVENTIONAL_MEMORY, 96 * MiB, 160 * MiB, EFI_MEMORY_HOT_PLUGGABLE);
    add(EFI_CONVENTIONAL_MEMORY, 256 * MiB, 320 * MiB, EFI_MEMORY_SP);
    add(EFI_BOOT_SERVICES_DATA, 512 * MiB, 600 * MiB);
    u64 addr = 0x1234;
    EXPECT_EQ(efi_random_place_alloc(KERNEL_SIZE, ALIGN, &addr, 0, EFI_LOADER_CODE, 16 * MiB, ~0ull), EFI_NOT_FOUND);
    EXPECT_EQ(addr, 0x1234u);
    EXPECT_TRUE(efi.page_calls.empty());
    EXPECT_EQ(efi.live_pool_blocks(), 0u);

    // Specific-purpose memory is usable once soft reservation is off.
    stub_opt_nosoftreserve = true;
    EXPECT_EQ(place(0), 256 * MiB);
}

TEST_P(RandomAlloc, UpperBound)
{
    add(EFI_CONVENTIONAL_MEMORY, 0x100000000ull, 0x200000000ull); // wholly above
    add(EFI_CONVENTIONAL_MEMORY, 0xf0000000ull, 0x110000000ull);  // straddles
    const u64 max = 0xffffffff;
    // Blocks at 0xf0000000 to 0xfd000000 end below 4 GiB; the one at
    // 0xfe000000 would end above it.
    EXPECT_EQ(place(0, KERNEL_SIZE, ALIGN, 16 * MiB, max), 0xf0000000u);
    EXPECT_EQ(place(0xffffffff, KERNEL_SIZE, ALIGN, 16 * MiB, max), 0xfd000000u);
    EXPECT_EQ(place(0xffffffff, 0x1000000, ALIGN, 16 * MiB, max), 0xff000000u);
    // Without the bound the last slot in map order is the straddling one's.
    EXPECT_EQ(place(0xffffffff, KERNEL_SIZE, ALIGN, 16 * MiB, ~0ull), 0x10d000000ull);
}

TEST_P(RandomAlloc, AlignAndSizeRounding)
{
    add(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x103000);
    EXPECT_EQ(place(0xffffffff, 5000, 512, 0, ~0ull), 0x101000u); // 2 slots of 2 pages
    EXPECT_EQ(efi.page_calls[0].pages, 2u);
    EXPECT_EQ(place(0, 5000, 512, 0x100001, ~0ull), 0x101000u);   // minimum rounds up
}

TEST_P(RandomAlloc, DescriptorsAtTheTopOfTheAddressSpace)
{
    // A descriptor whose end passes 2^64 is taken as ending at the top.
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0xfffffffff0000000ull, 0x100000);
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0, 0); // empty
    EXPECT_EQ(place(0, 0x1000, 0x1000, 0, ~0ull), 0xfffffffff0000000ull);
    EXPECT_EQ(place(0xffffffff, 0x1000, 0x1000, 0, ~0ull), 0xfffffffffffff000ull);
    EXPECT_EQ(place(0, 0x1000, 0x1000, 0xfffffffffffff001ull, ~0ull), 0u);
}

TEST_P(RandomAlloc, FirmwareRefusalIsReturnedWithoutRetry)
{
    add(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 80 * MiB);
    efi.page_status = EFI_NOT_FOUND;
    u64 addr = 0x55;
    EXPECT_EQ(efi_random_place_alloc(KERNEL_SIZE, ALIGN, &addr, 0, EFI_LOADER_CODE, 16 * MiB, ~0ull), EFI_NOT_FOUND);
    EXPECT_EQ(addr, 0x55u);
    EXPECT_EQ(efi.page_calls.size(), 1u);
}

TEST_P(RandomAlloc, MapFailureIsReturned)
{
    u64 addr = 0x55;
    EXPECT_EQ(efi_random_place_alloc(KERNEL_SIZE, ALIGN, &addr, 0, EFI_LOADER_CODE, 16 * MiB, ~0ull), EFI_LOAD_ERROR);
    EXPECT_EQ(addr, 0x55u);
    EXPECT_TRUE(efi.pool.empty());
}

INSTANTIATE_BOTH_LAYOUTS(RandomAlloc);

} // namespace
