// The trampoline window's placement and the switch from 5-level paging.
#include <cstring>

#include "boot_params.h"
#include "env_support.h"
#include "paging_mode.h"

namespace {

struct Ram {
    u64 addr, size;
    u32 type;
};

// One placement input: base_kb is base memory in KiB and ebda_segment a real-mode segment, so
// 0x8000 there means address 0x80000. The expected window is the start of two pages.
struct WindowCase {
    const char *name;
    u32 signature;
    u16 base_kb, ebda_segment;
    std::vector<Ram> e820;
    u64 window;
};

class WindowFind : public EnvTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowFind, FromBiosDataAndE820)
{
    const WindowCase &c = GetParam();
    u8 *low = mem.map(0, 0x1000);
    // These are the BIOS data area's words for base memory size and EBDA segment. They are filled
    // in even for UEFI cases, to show that a UEFI signature makes the search ignore them.
    memcpy(low + 0x413, &c.base_kb, 2);
    memcpy(low + 0x40e, &c.ebda_segment, 2);
    boot_params bp = {};
    bp.efi_info.efi_loader_signature = c.signature;
    bp.e820_entries = u8(c.e820.size());
    for (size_t i = 0; i < c.e820.size(); i++)
        bp.e820_table[i] = {c.e820[i].addr, c.e820[i].size, c.e820[i].type};
    EXPECT_EQ(trampoline_window_find(&bp), c.window);
}

constexpr u32 EL64 = EFI64_LOADER_SIGNATURE, EL32 = EFI32_LOADER_SIGNATURE;

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.name; }

// The window starts 0x2000 below an end rounded down to 4 KiB. EBDA segment 0x9e80 is 0x9e800,
// rounded to 0x9e000, giving 0x9c000. BIOS values at or below 0x20000 are ignored, and the end is
// capped at 0x9f000. The e820 table is then walked from its last entry down: in the final case
// 0x60000 has only one page, so the entry ending at 0x50000 gives 0x4e000. An entry ending at
// 0x1000 would put the window below zero, which stops the walk with the earlier 0x9d000.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowFind,
    ::testing::Values(
        WindowCase{"Uefi64", EL64, 0, 0, {{0, 0x9fc00, 1}}, 0x9d000},
        WindowCase{"Uefi32IgnoresBiosData", EL32, 300, 0x5000, {{0, 0x9fc00, 1}}, 0x9d000},
        WindowCase{"BaseAboveLimitEbdaAtIt", 0, 639, 0x9fc0, {{0, 0x9fc00, 1}}, 0x9d000},
        WindowCase{"EbdaLowersTheEnd", 0, 640, 0x8000, {{0, 0x9fc00, 1}}, 0x7e000},
        WindowCase{"EbdaAtTheLowestEndIsIgnored", 0, 640, 0x2000, {}, 0x9d000},
        WindowCase{"BaseBelow128KiB", 0, 64, 0, {}, 0x9d000},
        WindowCase{"BaseMemoryUsed", 0, 512, 0, {}, 0x7e000},
        WindowCase{"EndRoundedDownTo4KiB", 0, 640, 0x9e80, {}, 0x9c000},
        WindowCase{"TooSmallEntrySkipped", EL64, 0, 0, {{0x10000, 0x20000, 1}, {0x1000, 0x1800, 1}}, 0x2e000},
        WindowCase{"WrappingEntryStopsTheWalk", EL64, 0, 0, {{0x10000, 0x20000, 1}, {0, 0x1000, 1}}, 0x9d000},
        WindowCase{"EntryAtOrAboveEndSkipped", EL64, 0, 0, {{0, 0x50000, 1}, {0x9f000, 0x61000, 1}}, 0x4e000},
        WindowCase{"ReservedSkipped", EL64, 0, 0, {{0, 0x50000, 1}, {0x60000, 0x10000, 2}}, 0x4e000},
        WindowCase{"HighestUsableEntryWins", EL64, 0, 0, {{0, 0x30000, 1}, {0x40000, 0x10000, 1}, {0x60000, 0x1000, 1}}, 0x4e000}),
    [](const ::testing::TestParamInfo<WindowCase> &i) { return std::string(i.param.name); });

TEST_F(EnvTest, WindowWalkReadsAtMost128Entries)
{
    boot_params bp = {};
    bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
    // Reserved entries fill the table, leaving entry 0 as the one usable range: 0x40000 - 0x2000 =
    // 0x3e000.
    for (int i = 0; i < 128; i++)
        bp.e820_table[i] = {0x100000 + u64(i) * 0x1000, 0x1000, 2};
    bp.e820_table[0] = {0, 0x40000, 1};
    // What would be entry 128 lies in the bytes after the table.
    e820_entry beyond = {0, 0x80000, 1};
    // The table starts at 0x2d0 with 20-byte entries. Were this one read, the window would be
    // 0x7e000 instead.
    memcpy(reinterpret_cast<u8 *>(&bp) + 0x2d0 + 128 * 20, &beyond, sizeof(beyond));
    bp.e820_entries = 255;
    EXPECT_EQ(trampoline_window_find(&bp), 0x3e000u);
}

class FixupTest : public EnvTest {
protected:
    // Both loader tables lie above 4 GiB, where a CR3 load outside 64-bit mode cannot reach. That
    // is why the top-level table has to pass through low memory.
    static constexpr u64 TOP5 = 0x700000000ull, TOP4 = 0x600000000ull, FINAL = 0x4b26000;
    void SetUp() override
    {
        EnvTest::SetUp();
        bp = reinterpret_cast<boot_params *>(mem.map(0x8000000, 4096));
        bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
        bp->e820_entries = 1;
        bp->e820_table[0] = {0, 0x9fc00, 1};
        fake_cpu().cr4 = CR4_PAE;
        fake_cpu().cr3 = TOP5;
    }
    // Builds a five-level hierarchy whose first entry leads to the four-level table to keep, and
    // takes snapshots of that table and of low memory for later comparison.
    void five_level_tables()
    {
        u64 *t5 = reinterpret_cast<u64 *>(mem.map(TOP5, 4096));
        u64 *t4 = reinterpret_cast<u64 *>(mem.map(TOP4, 4096));
        t5[0] = TOP4 | 0x63;
        // A decoy with no memory behind it: only entry 0 may be followed.
        t5[1] = 0xdead000 | 0x63;
        for (int i = 0; i < 512; i++)
            t4[i] = (0x1000000ull * i) | 0x67;
        top4.assign(t4, t4 + 512);
        // The 0xaa fill makes a missing or partial copy to the final page visible.
        final_page = reinterpret_cast<u64 *>(mem.map(FINAL, 4096, 0xaa));
        low = mem.map(0, 0xa0000);
        // The pattern differs from byte to byte, so a shifted or incomplete restore of the window
        // shows up.
        for (u64 i = 0; i < 0xa0000; i++)
            low[i] = u8(i * 7 + 3);
        low_before.assign(low, low + 0xa0000);
    }
    boot_params *bp;
    u8 *low = nullptr;
    u64 *final_page = nullptr;
    std::vector<u8> low_before;
    std::vector<u64> top4;
};

TEST_F(FixupTest, FourLevelPagingTouchesNoLowMemory)
{
    // No low memory is mapped: any access to it fails the test.
    std::vector<u8> before(reinterpret_cast<u8 *>(bp), reinterpret_cast<u8 *>(bp) + 4096);
    // Cleared so that the check below proves the pointer is set even when there is no paging
    // switch.
    current_boot_params = nullptr;
    paging_mode_fixup(bp, FINAL);
    EXPECT_EQ(current_boot_params, bp);
    EXPECT_EQ(std::vector<u8>(reinterpret_cast<u8 *>(bp), reinterpret_cast<u8 *>(bp) + 4096), before);
    EXPECT_TRUE(fake_cpu().trampoline_calls.empty());
    EXPECT_TRUE(fake_cpu().cr3_writes.empty());
}

TEST_F(FixupTest, StaleZeroPageIsScrubbedFirst)
{
    // A nonzero sentinel marks the zero page as not cleared by the loader, which triggers the
    // scrub.
    memset(bp, 0xff, 4096);
    five_level_tables();
    // 0x200 KiB ends at 0x80000, hence the window at 0x7e000. These words must be written after
    // five_level_tables, which overwrites all of low memory with its pattern.
    u16 base_kb = 0x200, ebda = 0;
    memcpy(low + 0x413, &base_kb, 2);
    memcpy(low + 0x40e, &ebda, 2);
    fake_cpu().cr4 = CR4_PAE | CR4_LA57;
    paging_mode_fixup(bp, FINAL);
    EXPECT_EQ(bp->sentinel, 0);
    EXPECT_EQ(bp->acpi_rsdp_addr, 0u);
    EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);
    EXPECT_EQ(bp->kbd_status, 0);
    // Kept: the setup header, efi_info and the e820 fields, so the window
    // is placed from the BIOS data (no UEFI signature, no usable RAM in the
    // table, whose count of 255 is clamped).
    EXPECT_EQ(bp->hdr.init_size, 0xffffffffu);
    EXPECT_EQ(bp->efi_info.efi_loader_signature, 0xffffffffu);
    EXPECT_EQ(bp->e820_entries, 255);
    EXPECT_EQ(trampoline_base, 0x7e000u);
}

TEST_F(FixupTest, LeavesFiveLevelPagingThroughTheWindow)
{
    five_level_tables();
    // CR4_MCE is set as a bystander: only CR4_LA57 may be gone afterwards.
    fake_cpu().cr4 = CR4_PAE | CR4_MCE | CR4_LA57;
    bool called = false;
    // The window's contents can be checked only during this call, since they are gone once the
    // fixup returns.
    fake_cpu().on_paging_trampoline = [&](u64 code, u64 table) {
        called = true;
        EXPECT_EQ(table, 0x9d000u);
        EXPECT_EQ(code, 0x9e000u);
        EXPECT_EQ(std::vector<u64>(reinterpret_cast<u64 *>(low + 0x9d000), reinterpret_cast<u64 *>(low + 0x9e000)), top4);
        std::vector<u8> want(paging_level_trampoline, paging_level_trampoline + 0xa0);
        // The far jump in the copied code needs an absolute address: offset 0x1d in a page at
        // 0x9e000 gives 0x9e01d, stored at the patch offset 0x60.
        u32 target = 0x1d + 0x9e000;
        memcpy(want.data() + 0x60, &target, 4);
        want.resize(0x1000, 0);
        EXPECT_EQ(std::vector<u8>(low + 0x9e000, low + 0x9f000), want);
        // The rest of low memory is as the loader left it.
        EXPECT_TRUE(std::equal(low, low + 0x9d000, low_before.begin()));
    };
    paging_mode_fixup(bp, FINAL);
    // Without this, the expectations inside the callback would pass by never running.
    ASSERT_TRUE(called);
    EXPECT_EQ(trampoline_base, 0x9d000u);
    EXPECT_EQ(fake_cpu().cr4, CR4_PAE | CR4_MCE);
    EXPECT_EQ(fake_cpu().cr3, FINAL);
    EXPECT_EQ(fake_cpu().cr3_writes, (std::vector<u64>{FINAL}));
    EXPECT_EQ(std::vector<u64>(final_page, final_page + 512), top4);
    // The window holds the live top-level table until CR3 points at FINAL, so the old bytes may
    // return only after the copy and that load.
    EXPECT_EQ(std::vector<u8>(low, low + 0xa0000), low_before);
    EXPECT_EQ(current_boot_params, bp);
}

TEST(PagingTrampoline, AssembledLayout)
{
    const u8 *t = paging_level_trampoline;
    auto at = [&](u32 off, std::vector<u8> bytes) {
        return std::vector<u8>(t + off, t + off + bytes.size()) == bytes;
    };
    EXPECT_TRUE(at(0x00, {0x41, 0x57, 0x41, 0x56, 0x41, 0x55, 0x41, 0x54, 0x55, 0x53})); // push r15..rbx
    // Leaving 64-bit mode loses the upper halves of registers. The high half of rsp is kept in
    // ebx, and the code at 0x1d joins the two again.
    EXPECT_TRUE(at(0x0a, {0x48, 0x89, 0xe3, 0x48, 0xc1, 0xeb, 0x20}));                    // rbx = rsp >> 32
    EXPECT_TRUE(at(0x11, {0x6a, 0x08}));                                                  // push 0x08
    EXPECT_TRUE(at(0x1b, {0x48, 0xcb}));                                                  // far return
    EXPECT_TRUE(at(0x1d, {0x48, 0xc1, 0xe3, 0x20, 0x48, 0x09, 0xdc}));                    // rsp |= rbx << 32
    EXPECT_TRUE(at(0x2e, {0xc3}));                                                        // ret
    EXPECT_TRUE(at(0x2f, {0x0f, 0x20, 0xc0}));                                            // 32-bit: eax = cr0
    EXPECT_TRUE(at(0x5f, {0xea, 0x1d, 0x00, 0x00, 0x00, 0x10, 0x00}));                    // ljmp 0x10:0x1d
    // The far return's target: lea rip-relative to 0x2f.
    s32 rel;
    memcpy(&rel, t + 0x16, 4);
    // The displacement counts from the end of its instruction, 0x1a, so it must be 0x15 to reach
    // the 32-bit code at 0x2f.
    EXPECT_EQ(0x1a + rel, 0x2f);
    EXPECT_EQ(trampoline_patch_offset, 0x60);
    // The jump at 0x5f is seven bytes long: its operand starts at 0x60, and the two-byte offset
    // variable follows at 0x66. Zeros then pad the code to 0xa0.
    EXPECT_EQ(reinterpret_cast<const u8 *>(&trampoline_patch_offset) - t, 0x66);
    EXPECT_EQ(std::vector<u8>(t + 0x68, t + 0xa0), std::vector<u8>(0x38, 0));
}

} // namespace
