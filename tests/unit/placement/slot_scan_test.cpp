/*
 * Checks how usable memory is cut into 16 MiB-aligned slots and how one of them is picked for the
 * kernel. The SlotScan tests mostly set the avoid table, limits or setup_data chain by hand, call
 * scan_region on one region and compare the recorded runs. The KaslrPlace tests go through
 * kaslr_place, which gathers the options, walks the UEFI or E820 map and draws a physical and a
 * virtual address. Results pile up in globals, so a test that scans afresh calls
 * reset_placement_state first.
 */
#include "placement_fixture.h"

#include "efi_records.h"

#include <vector>

namespace {

// 38 MiB, which is not a multiple of the 16 MiB slot step. A free stretch of S MiB that starts on
// a slot boundary therefore holds (S - 38) / 16 + 1 slots, rounded down, and none if S is below
// 38.
constexpr u64 OUTPUT_SIZE = 0x2600000;

// A run stands for count possible start addresses, 16 MiB apart from addr on. The image placed at
// the last one reaches beyond that slot when it is larger than 16 MiB.
struct Slots {
    u64 addr, count;
    bool operator==(const Slots &o) const { return addr == o.addr && count == o.count; }
};
std::ostream &operator<<(std::ostream &os, const Slots &r)
{
    return os << "{" << std::hex << r.addr << ", " << std::dec << r.count << "}";
}
// Copies only the first slot_run_count entries, the ones in use, so that a whole result can be
// compared with one list.
std::vector<Slots> runs()
{
    std::vector<Slots> v;
    for (int i = 0; i < slot_run_count; i++)
        v.push_back({slot_runs[i].addr, slot_runs[i].count});
    return v;
}

using SlotScan = PlacementTest;

TEST_F(SlotScan, AvoidedRangeCutsTheRegion)
{
    // Covers 16 to 96 MiB. The stretch below is too short for the image, so slots start at 96 MiB.
    // The last start that fits is at or below 4096 - 38 = 4058 MiB, which gives (4058 - 96) / 16 +
    // 1 = 248.
    avoid_table[0] = {16 * MiB, 80 * MiB};
    scan_region(0, 4 * GiB, 16 * MiB, OUTPUT_SIZE);
    EXPECT_EQ(runs(), (std::vector<Slots>{{96 * MiB, 248}}));
    EXPECT_EQ(slot_total, 248u);
}

TEST_F(SlotScan, KeptGigabytePageSplitsTheRuns)
{
    gb_pages_to_keep = 1;
    // The region runs from 512 MiB to 3.5 GiB, and the first whole aligned gigabyte in it, 1 to 2
    // GiB, is held back. That leaves 512 MiB with 30 slots below it and 1536 MiB with 94 above it.
    scan_region(512 * MiB, 3 * GiB, 16 * MiB, OUTPUT_SIZE);
    EXPECT_EQ(runs(), (std::vector<Slots>{{512 * MiB, 30}, {2 * GiB, 94}}));
    EXPECT_EQ(gb_pages_to_keep, 0u);
    // The count has dropped to 0, so this region stays whole: (2048 - 38) / 16 + 1 = 126 slots.
    scan_region(8 * GiB, 2 * GiB, 16 * MiB, OUTPUT_SIZE);
    EXPECT_EQ(runs().back(), (Slots{8 * GiB, 126})) << "nothing more withheld";
}

TEST_F(SlotScan, AvoidedRangeBeatsSetupDataAtTheSameStart)
{
    alignas(16) static u8 node_mem[64];
    setup_data *node = reinterpret_cast<setup_data *>(node_mem);
    *node = {};
    // Makes the record longer than the 8 bytes avoided at the same address, so resuming after the
    // shorter range would land inside the record.
    node->len = 32;
    u64 at = reinterpret_cast<uptr>(node_mem);
    bp.hdr.setup_data = at;
    // The avoided range starts at the node and is shorter; both lie in the
    // region, so the scan resumes after the longer of the two.
    avoid_table[1] = {at, 8};
    // Rounds down to a slot boundary, so the node lies in the first 16 MiB of the scanned region.
    u64 base = at & ~(16 * MiB - 1);
    scan_region(base, 16 * MiB * 8, 0, 16 * MiB);
    for (const Slots &r : runs())
        for (u64 k = 0; k < r.count; k++) {
            // The image is 16 MiB here, so each slot covers exactly its own step and a simple
            // containment test is enough.
            u64 slot = r.addr + k * 16 * MiB;
            EXPECT_FALSE(slot <= at && at < slot + 16 * MiB) << std::hex << slot;
        }
}

TEST_F(SlotScan, IndirectRecordRangeIsAvoidedUnlessItIsIndirectAgain)
{
    // With inner type 0 the range of 64 MiB at 2 GiB is avoided and slots start behind it. With an
    // indirect type inside the indirect record the range is ignored, and the first slot is at 2
    // GiB itself.
    for (u32 inner : {0u, static_cast<u32>(SETUP_INDIRECT)}) {
        // Runs from the first pass would otherwise still be at the front of the list.
        reset_placement_state();
        alignas(16) static u8 node_mem[sizeof(setup_data) + sizeof(setup_indirect)];
        setup_data *node = reinterpret_cast<setup_data *>(node_mem);
        *node = {};
        node->type = SETUP_INDIRECT;
        node->len = sizeof(setup_indirect);
        setup_indirect ind = {inner, 0, 64 * MiB, 2 * GiB};
        std::memcpy(node->data, &ind, sizeof(ind));
        bp.hdr.setup_data = reinterpret_cast<uptr>(node_mem);
        scan_region(2 * GiB, GiB, 16 * MiB, 16 * MiB);
        ASSERT_FALSE(runs().empty());
        if (inner == SETUP_INDIRECT)
            EXPECT_EQ(runs().front().addr, 2 * GiB);
        else
            EXPECT_EQ(runs().front().addr, 2 * GiB + 64 * MiB);
    }
}

TEST_F(SlotScan, RangesThatWouldWrapPastTheTopRecordNoLowSlots)
{
    // A user region whose end passes 2^64 must not make the scan resume
    // near 0.
    avoid_table[4] = {0xfffffffff0000000ull, 0x20000000};
    // The region lies just below 2^64, so the default limit would cut it away before the range
    // mattered.
    memory_limit = ~0ull;
    scan_region(0xffffffffe0000000ull, 0x10000000, 16 * MiB, 16 * MiB);
    for (const Slots &r : runs())
        EXPECT_GE(r.addr, 0xffffffffe0000000ull);

    reset_placement_state();
    alignas(16) static u8 node_mem[sizeof(setup_data) + sizeof(setup_indirect)];
    setup_data *node = reinterpret_cast<setup_data *>(node_mem);
    *node = {};
    node->type = SETUP_INDIRECT;
    node->len = sizeof(setup_indirect);
    // The length is 2^64 - 1 - 1 GiB. Added to 4 GiB, the end wraps to 3 GiB - 1, below the start
    // of the region. The range has to count as reaching the top, which leaves no slot at all.
    setup_indirect ind = {0, 0, ~0ull - GiB, 4 * GiB};
    std::memcpy(node->data, &ind, sizeof(ind));
    bp.hdr.setup_data = reinterpret_cast<uptr>(node_mem);
    scan_region(4 * GiB, 4 * GiB, 16 * MiB, 16 * MiB);
    EXPECT_TRUE(runs().empty());
}

TEST_F(SlotScan, LoopingSetupDataChainEnds)
{
    alignas(16) static u8 node_mem[32];
    setup_data *node = reinterpret_cast<setup_data *>(node_mem);
    *node = {};
    // The record names itself as its successor, so a walk that waits for a zero pointer would not
    // return.
    node->next = reinterpret_cast<uptr>(node_mem);
    bp.hdr.setup_data = reinterpret_cast<uptr>(node_mem);
    scan_region(8 * GiB, GiB, 16 * MiB, 16 * MiB);
    // With a 16 MiB image the last slot may end flush with the region, so 1 GiB holds 64.
    EXPECT_EQ(runs(), (std::vector<Slots>{{8 * GiB, 64}}));
}

TEST_F(SlotScan, SetupDataChainEndsAtANonCanonicalAddress)
{
    // One record in a 1 GiB region; the chain goes on to garbage, which a
    // read would fault on (the test stops with a crash).
    alignas(16) static u8 node_mem[32];
    setup_data *node = reinterpret_cast<setup_data *>(node_mem);
    const u64 node_addr = reinterpret_cast<uptr>(node_mem);
    for (bool head_is_garbage : {true, false}) {
        SCOPED_TRACE(head_is_garbage ? "head" : "second record");
        reset_placement_state();
        memory_limit = ~0ull; // host addresses may lie above 64 TiB
        *node = {};
        // Bits 47 to 63 of this value are not all equal, so it is no canonical x86-64 address and
        // loading from it faults.
        node->next = 0x4141414141414141ull;
        bp.hdr.setup_data = head_is_garbage ? 0x4141414141414141ull : node_addr;
        // Chosen so that the gigabyte scanned contains the record.
        const u64 start = node_addr & ~(GiB - 1);
        scan_region(start, GiB, 16 * MiB, 16 * MiB);
        // With the record in the chain, no slot covers it; without, the
        // whole region is one run.
        bool covered = false;
        for (const Slots &r : runs())
            covered |= r.addr <= node_addr && node_addr < r.addr + r.count * 16 * MiB;
        // A bad head hides the record, so its memory is offered like any other. A bad successor
        // must not undo the avoidance of the record before it.
        EXPECT_EQ(covered, head_is_garbage);
        EXPECT_FALSE(runs().empty());
    }
}

TEST_F(SlotScan, HundredRunsStopTheScan)
{
    // The gaps of 32 MiB keep the entries apart, so each one gives a run of its own. The run list
    // is full at 100, before the last twenty are reached.
    for (int i = 0; i < 120; i++)
        add_e820(4 * GiB + i * 64 * MiB, 32 * MiB);
    // By far the largest entry, but behind the point where the scan stops, so it must add no run.
    add_e820(64 * GiB, 64 * GiB);
    set_cmdline("console=ttyS0");
    u64 out = 16 * MiB, virt = 16 * MiB;
    kaslr_place(16 * MiB, 0, &out, 16 * MiB, &virt);
    EXPECT_EQ(slot_run_count, 100);
    for (const Slots &r : runs())
        EXPECT_LT(r.addr, 64 * GiB);
}

class KaslrPlace : public PlacementTest {
protected:
    // Both start at the default address, which kaslr_place leaves in place when it makes no
    // choice.
    u64 out = 16 * MiB, virt = 16 * MiB;
    void SetUp() override
    {
        // Has to come first: the base resets the fake processor, which would wipe the CPUID leaves
        // and random values set below.
        PlacementTest::SetUp();
        // Leaf 0 reports 1 as the highest leaf, which makes the feature bits of leaf 1 available.
        fake_cpu().set_cpuid(0, 0, 1, 0x756e6547, 0x6c65746e, 0x49656e69);
        // Bit 30 of ECX announces the instruction.
        fake_cpu().set_cpuid(1, 0, 0, 0, 1u << 30, 0); // RDRAND
        // Fixed values make the draws the same on every run. A placement takes one for the
        // physical and one for the virtual address, so sixteen last for eight placements.
        for (int i = 0; i < 16; i++)
            fake_cpu().rdrand.push_back(0x9e3779b97f4a7c15ull * (i + 1));
    }
};

TEST_F(KaslrPlace, NokaslrChangesNothing)
{
    set_cmdline("quiet nokaslr");
    add_e820(0, 4 * GiB);
    kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
    EXPECT_EQ(out, 16 * MiB);
    EXPECT_EQ(virt, 16 * MiB);
    EXPECT_FALSE(bp.hdr.loadflags & KASLR_FLAG);
    EXPECT_NE(console_text().find("KASLR disabled: 'nokaslr' on cmdline."), std::string::npos);
}

TEST_F(KaslrPlace, ChoosesAlignedSlotOutsideAvoidedRanges)
{
    set_cmdline("console=ttyS0 memmap=256M$0x40000000");
    add_e820(0, 0x9fc00);
    add_e820(MiB, 2 * GiB - MiB);
    add_e820(4 * GiB, 4 * GiB, E820_TYPE_RESERVED);
    // The queue of random values is not refilled between passes, so each pass draws a different
    // pair.
    for (int boot = 0; boot < 8; boot++) {
        reset_placement_state();
        out = 16 * MiB;
        virt = 16 * MiB;
        kaslr_place(16 * MiB + 0x100000, 0, &out, OUTPUT_SIZE, &virt);
        EXPECT_TRUE(bp.hdr.loadflags & KASLR_FLAG);
        EXPECT_EQ(out % (16 * MiB), 0u);
        EXPECT_GE(out, 16 * MiB);
        EXPECT_LE(out + OUTPUT_SIZE, 2 * GiB);
        // The usual overlap test for two half-open ranges, here the image at its new place and the
        // 256 MiB reserved at 1 GiB.
        EXPECT_FALSE(out < GiB + 256 * MiB && GiB < out + OUTPUT_SIZE) << std::hex << out;
        // The image lies at 17 MiB and its avoided range ends at 16 + 48 = 64 MiB. The single MiB
        // between 16 and 17 is too short for a slot.
        EXPECT_GE(out, 16 * MiB + bp.hdr.init_size) << "clear of the image and its window";
        EXPECT_EQ(virt % (16 * MiB), 0u);
        EXPECT_GE(virt, 16 * MiB);
        // The image must end below 1 GiB, so the count is (1024 - 16 - 38) / 16 + 1 = 61 and the
        // last start is 16 + 60 * 16 = 976 MiB, or 0x3d000000.
        EXPECT_LE(virt, 0x3d000000u) << "61 virtual slots for this size";
    }
}

TEST_F(KaslrPlace, UefiSignatureWithEmptyMapHasNoE820Fallback)
{
    add_e820(0, 4 * GiB);
    // The signature alone selects the UEFI map. Its size is still 0, so there are no descriptors,
    // and the 4 GiB in the E820 table must not be used instead.
    bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    bp.efi_info.efi_memdesc_size = 48;
    kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
    EXPECT_EQ(out, 16 * MiB);
    EXPECT_EQ(console_text(),
              "\n\nInvalid physical address chosen!\n\n\n\n\nPhysical KASLR disabled: no suitable memory region!\n\n");
    // With no physical slot there is nothing to draw from, so the one call belongs to the virtual
    // address.
    EXPECT_EQ(fake_cpu().rdrand_calls, 1u) << "the virtual base is still drawn";
    EXPECT_EQ(virt % (16 * MiB), 0u);
    EXPECT_LE(virt, 0x3d000000u);
}

TEST_F(KaslrPlace, UefiMapHonoursMirrorAndSoftReservedAttributes)
{
    struct BOOT_PACKED desc {
        u32 type, pad;
        u64 phys, virt, pages, attr;
        u64 extra; // firmware descriptors may be larger than the layout
    };
    // One mirrored descriptor is enough to rule out ordinary memory. The third has 0x40000 set
    // besides 0x10000, and the fourth has the wrong type, so only the gigabyte at 4 GiB is left.
    static desc map[4] = {
        {7, 0, 1 * GiB, 0, (1 * GiB) >> 12, 0, 0},          // ordinary: unused with a mirror
        {7, 0, 4 * GiB, 0, (1 * GiB) >> 12, 0x10000, 0},    // mirrored
        {7, 0, 8 * GiB, 0, (1 * GiB) >> 12, 0x50000, 0},    // mirrored but soft-reserved
        {2, 0, 12 * GiB, 0, (1 * GiB) >> 12, 0x10000, 0},   // not conventional
    };
    u64 a = reinterpret_cast<uptr>(map);
    bp.efi_info.efi_loader_signature = EFI32_LOADER_SIGNATURE;
    bp.efi_info.efi_memdesc_size = sizeof(desc);
    // The map's address is split into two 32-bit fields. Both are needed, as a host address may
    // not fit into the lower one.
    bp.efi_info.efi_memmap = static_cast<u32>(a);
    bp.efi_info.efi_memmap_hi = static_cast<u32>(a >> 32);
    bp.efi_info.efi_memmap_size = sizeof(map);
    kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
    // (1024 - 38) / 16 + 1 = 62 slots in the one usable gigabyte.
    EXPECT_EQ(runs(), (std::vector<Slots>{{4 * GiB, 62}}));
    EXPECT_GE(out, 4 * GiB);
    EXPECT_LT(out, 5 * GiB);
}

TEST_F(KaslrPlace, UefiDescriptorsAtOddAddressesAreRead)
{
    // A loader's map at an odd address with an odd stride (41 bytes): every
    // descriptor's fields are misaligned.
    constexpr u32 STRIDE = 41;
    static u8 buf[1 + 2 * STRIDE];
    const efi_memory_desc d[2] = {
        {EFI_CONVENTIONAL_MEMORY, 0, 4 * GiB, 0, (1 * GiB) >> 12, 0},
        {EFI_RESERVED_TYPE, 0, 8 * GiB, 0, (1 * GiB) >> 12, 0},
    };
    // Copied bytewise, because a descriptor object may not be accessed at a misaligned address.
    std::memcpy(buf + 1, &d[0], sizeof(d[0]));
    std::memcpy(buf + 1 + STRIDE, &d[1], sizeof(d[1]));
    u64 a = reinterpret_cast<uptr>(buf + 1);
    bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    bp.efi_info.efi_memdesc_size = STRIDE;
    bp.efi_info.efi_memmap = static_cast<u32>(a);
    bp.efi_info.efi_memmap_hi = static_cast<u32>(a >> 32);
    bp.efi_info.efi_memmap_size = 2 * STRIDE;
    kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
    EXPECT_EQ(runs(), (std::vector<Slots>{{4 * GiB, 62}}));
}

TEST_F(KaslrPlace, UefiDescriptorSizeBelowTheLayoutIsSkipped)
{
    bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    // A stride of 0 cannot step through a map, and the 4096 bytes claimed below have no address
    // behind them.
    bp.efi_info.efi_memdesc_size = 0;
    bp.efi_info.efi_memmap_size = 4096;
    kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
    EXPECT_EQ(out, 16 * MiB);
    EXPECT_EQ(slot_run_count, 0);
}

TEST_F(KaslrPlace, UefiMapThatCannotBeReachedIsNoMap)
{
    // Nothing is mapped at these addresses: a read would fail the test.
    for (u64 a : {0x4141414141414141ull, 1ull << 47, (1ull << 47) - 48}) {
        // A fresh zero page and an empty E820 table for each address, as the loop adds its RAM
        // entry every time.
        SetUp();
        add_e820(0, 4 * GiB);
        bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
        bp.efi_info.efi_memdesc_size = 48;
        bp.efi_info.efi_memmap = static_cast<u32>(a);
        bp.efi_info.efi_memmap_hi = static_cast<u32>(a >> 32);
        // Two descriptors, which matters for the third address: the first one ends exactly at
        // 2^47, and only the second lies beyond the canonical range.
        bp.efi_info.efi_memmap_size = 2 * 48;
        kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
        EXPECT_EQ(out, 16 * MiB) << std::hex << a;
        // The RAM entry would have given runs, so 0 shows that E820 is not used in place of a bad
        // UEFI map.
        EXPECT_EQ(slot_run_count, 0) << std::hex << a;
    }
}

TEST_F(KaslrPlace, OverflowAndLimitGiveUpThePhysicalChoiceOnly)
{
    // The first line overflows the region table. The second leaves 32 MiB, while an image of 38
    // MiB at 16 MiB would end at 54 MiB.
    for (const char *line : {"memmap=1M#1G,1M#2G,1M#3G,1M#4G,1M#5G", "mem=32M"}) {
        reset_placement_state();
        // Otherwise add_e820 would append a second copy of the same entry.
        bp.e820_entries = 0;
        add_e820(0, 4 * GiB);
        out = 16 * MiB;
        virt = 16 * MiB;
        set_cmdline(line);
        // Starts a new console record, since the whole text is compared below.
        fake_ports_install();
        kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
        EXPECT_EQ(out, 16 * MiB) << line;
        // There is no "Invalid physical address chosen!" here, unlike with an empty UEFI map: the
        // choice is given up before an address is picked.
        EXPECT_EQ(console_text(), "\n\nPhysical KASLR disabled: no suitable memory region!\n\n") << line;
    }
}

TEST_F(KaslrPlace, SlotsLieInEveryUsableImmovableRangeAndOnlyThere)
{
    // The firmware's SRAT, reached through the zero page's root pointer.
    struct BOOT_PACKED Tables {
        acpi_rsdp rsdp;
        acpi_table_header xsdt;
        u64 xsdt_entry;
        acpi_table_header srat;
        u8 srat_reserved[12];
        srat_mem_affinity ranges[6];
    };
    static Tables t;
    t = {};
    std::memcpy(t.rsdp.signature, "RSD PTR ", 8);
    t.rsdp.revision = 2;
    // From the root pointer the search goes to the XSDT, through its single entry to the SRAT, and
    // on to the affinity ranges.
    t.rsdp.xsdt_address = reinterpret_cast<uptr>(&t.xsdt);
    std::memcpy(t.xsdt.signature, "XSDT", 4);
    // The header and one 8-byte entry, so the table lists exactly one further table.
    t.xsdt.length = sizeof(t.xsdt) + sizeof(t.xsdt_entry);
    t.xsdt_entry = reinterpret_cast<uptr>(&t.srat);
    std::memcpy(t.srat.signature, "SRAT", 4);
    t.srat.length = sizeof(t.srat) + sizeof(t.srat_reserved) + sizeof(t.ranges);
    const struct {
        u64 base, length;
        u32 flags;
    } ranges[6] = {
        {512 * MiB, 512 * MiB, SRAT_MEM_ENABLED},                           // inside the first RAM entry
        {2 * GiB + 512 * MiB, GiB, SRAT_MEM_ENABLED},                       // half RAM, half reserved
        {3 * GiB + 512 * MiB, GiB, SRAT_MEM_ENABLED},                       // half reserved, half RAM
        {6 * GiB, GiB, SRAT_MEM_ENABLED},                                   // inside the second RAM entry
        {8 * GiB, 2 * GiB, SRAT_MEM_ENABLED | SRAT_MEM_HOT_PLUGGABLE},      // RAM, but movable
        {11 * GiB, GiB, SRAT_MEM_ENABLED},                                  // no RAM there
    };
    for (int i = 0; i < 6; i++) {
        t.ranges[i].type = SRAT_TYPE_MEMORY_AFFINITY;
        t.ranges[i].length = sizeof(srat_mem_affinity);
        t.ranges[i].base_address = ranges[i].base;
        t.ranges[i].range_length = ranges[i].length;
        t.ranges[i].flags = ranges[i].flags;
    }
    bp.acpi_rsdp_addr = reinterpret_cast<uptr>(&t.rsdp);

    add_e820(MiB, 3 * GiB - MiB);
    add_e820(3 * GiB, GiB, E820_TYPE_RESERVED);
    add_e820(4 * GiB, 6 * GiB);
    kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
    // Only the hot-pluggable range is dropped. The one at 11 GiB counts although no RAM lies
    // there, and it simply gives no slots.
    ASSERT_EQ(immovable_region_count, 5);
    // Each run is the overlap of a range with a RAM entry. The range from 3.5 to 4.5 GiB keeps
    // only its upper half, 512 MiB from 4 GiB on, which holds 30 slots.
    EXPECT_EQ(runs(), (std::vector<Slots>{{512 * MiB, 30}, {2 * GiB + 512 * MiB, 30}, {4 * GiB, 30}, {6 * GiB, 62}}));
    bool in_a_run = false;
    for (const Slots &r : runs())
        in_a_run |= r.addr <= out && out < r.addr + r.count * 16 * MiB;
    EXPECT_TRUE(in_a_run) << std::hex << out;
}

TEST_F(KaslrPlace, PickCountsThroughTheRunsToTheLastSlot)
{
    // Two runs of 2 and 3 slots; the draw is chosen so that the pick lands on
    // a given slot of the five.
    add_e820(4 * GiB, 32 * MiB);
    add_e820(8 * GiB, 48 * MiB);
    const struct {
        const char *what;
        u64 index, want;
    } cases[] = {
        {"last run, last slot", 4, 8 * GiB + 32 * MiB},
        {"last run, first slot", 2, 8 * GiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The zero page as the draw sees it, randomisation flag set.
        bp.hdr.loadflags |= KASLR_FLAG;
        u64 v = 1;
        // Tries seeds until the draw modulo the five slots gives the wanted index. Each try queues
        // a single value, since one draw uses one.
        for (;; v++) {
            fake_cpu().rdrand = {v};
            if (kaslr_entropy("Physical") % 5 == c.index)
                break;
        }
        // Back to the state before a placement, as kaslr_place sets the flag itself.
        bp.hdr.loadflags &= static_cast<u8>(~KASLR_FLAG);
        // The first value is for the physical draw that was searched for, the second for the
        // virtual one.
        fake_cpu().rdrand = {v, v};
        reset_placement_state();
        out = 16 * MiB;
        kaslr_place(16 * MiB, 0, &out, 16 * MiB, &virt);
        ASSERT_EQ(slot_total, 5u);
        // Index 4 skips the two slots of the first run and lands on the third of the second: 8 GiB
        // + 2 * 16 MiB.
        EXPECT_EQ(out, c.want) << std::hex << out;
    }
}

TEST_F(KaslrPlace, E820CountAboveTheTableIsClamped)
{
    add_e820(0, 4 * GiB);
    // Only the first entry is filled. The others inside the table are zero and give no slots, so a
    // single run is left.
    bp.e820_entries = 200;
    kaslr_place(16 * MiB, 0, &out, OUTPUT_SIZE, &virt);
    EXPECT_EQ(slot_run_count, 1);
}

} // namespace
