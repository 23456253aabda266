// The readers of the firmware's memory map at a descriptor stride that is
// no multiple of 8: descriptors then lie at addresses their type's
// alignment does not promise. The random allocation, the unaccepted table
// and the e820 conversion must give what they give over the same map at
// the descriptor's own size. This binary compiles those readers with the
// alignment check, so a read through a descriptor pointer stops the test.

#include <memory>
#include <vector>

#include "boot_params.h"
#include "efi_exit_boot.h"
#include "efi_memory.h"
#include "efi_random.h"
#include "unaccepted_memory.h"
#include "uefi_fixture.h"

namespace {

constexpr u64 MiB = 1ull << 20;

struct Outcome {
    std::vector<u64> slots;
    u64 unaccepted_base = 0, unaccepted_size = 0;
    std::vector<u8> bitmap;
    std::vector<e820_entry> e820;
};

Outcome run(bool native64, u64 desc_size)
{
    Outcome o;
    FakeEfi efi(native64);
    efi.desc_size = desc_size;
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0, 0x9f);                    // below the minimum
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 16 * MiB, 64 * MiB / 4096);  // slots 16, 32 MiB
    efi.add_desc(EFI_LOADER_DATA, 80 * MiB, 16 * MiB / 4096);          // merges in e820
    efi.add_desc(EFI_RESERVED_TYPE, 96 * MiB, 1);
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 256 * MiB, 64 * MiB / 4096); // slots 256, 272 MiB
    efi.add_desc(EFI_UNACCEPTED_MEMORY, 0x100000000ull, 16 * MiB / 4096);

    for (u32 seed : {0u, 0x40000000u, 0x80000000u, 0xc0000000u}) {
        u64 addr = 0;
        EXPECT_EQ(efi_random_place_alloc(0x2600000, 16 * MiB, &addr, seed, EFI_LOADER_CODE, 16 * MiB, ~0ull),
                  EFI_SUCCESS);
        o.slots.push_back(addr);
    }

    u64 map = 0;
    EXPECT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS);
    const efi_mmap_record *r = efi.at<efi_mmap_record>(map);
    unaccepted_table = nullptr;
    EXPECT_EQ(efi_setup_unaccepted_table((u32)(r->map_size / r->desc_size), map), EFI_SUCCESS);
    if (!unaccepted_table) {
        ADD_FAILURE() << "no unaccepted table built";
        return o;
    }

    std::unique_ptr<boot_params> bp(new boot_params());
    const u64 descs = map + sizeof(efi_mmap_record);
    bp->efi_info.efi_memdesc_size = (u32)r->desc_size;
    bp->efi_info.efi_memmap_size = (u32)r->map_size;
    bp->efi_info.efi_memmap = (u32)descs;
    bp->efi_info.efi_memmap_hi = (u32)(descs >> 32);
    EXPECT_EQ(efi_setup_e820(bp.get(), 0, 0), EFI_SUCCESS);
    o.e820.assign(bp->e820_table, bp->e820_table + bp->e820_entries);
    o.unaccepted_base = unaccepted_table->phys_base;
    o.unaccepted_size = unaccepted_table->size;
    o.bitmap.assign(unaccepted_table->bitmap, unaccepted_table->bitmap + unaccepted_table->size);
    unaccepted_table = nullptr;
    return o;
}

class MemmapStride : public ::testing::TestWithParam<bool> {};

TEST_P(MemmapStride, OddDescriptorSizeReadsAsTheDescriptorsOwnSize)
{
    const Outcome packed = run(GetParam(), sizeof(efi_memory_desc));
    EXPECT_EQ(packed.slots, (std::vector<u64>{16 * MiB, 32 * MiB, 256 * MiB, 272 * MiB}));
    ASSERT_EQ(packed.e820.size(), 5u);
    EXPECT_EQ(packed.e820[1].addr, 16 * MiB);
    EXPECT_EQ(packed.e820[1].size, 80 * MiB);
    EXPECT_EQ(packed.bitmap, std::vector<u8>{0xff});

    for (u64 extra : {1u, 3u, 13u}) {
        const Outcome odd = run(GetParam(), sizeof(efi_memory_desc) + extra);
        EXPECT_EQ(odd.slots, packed.slots) << "stride +" << extra;
        EXPECT_EQ(odd.unaccepted_base, packed.unaccepted_base) << "stride +" << extra;
        EXPECT_EQ(odd.bitmap, packed.bitmap) << "stride +" << extra;
        ASSERT_EQ(odd.e820.size(), packed.e820.size()) << "stride +" << extra;
        for (size_t i = 0; i < odd.e820.size(); i++) {
            EXPECT_EQ(odd.e820[i].addr, packed.e820[i].addr) << "stride +" << extra << " entry " << i;
            EXPECT_EQ(odd.e820[i].size, packed.e820[i].size) << "stride +" << extra << " entry " << i;
            EXPECT_EQ(odd.e820[i].type, packed.e820[i].type) << "stride +" << extra << " entry " << i;
        }
    }
}

INSTANTIATE_BOTH_LAYOUTS(MemmapStride);

} // namespace
