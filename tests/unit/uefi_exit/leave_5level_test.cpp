// Leaving 5-level paging on the UEFI path: when the copy is prepared, what
// it holds, and when and how the switch is made.

#include <cstring>
#include <vector>

#include "cpu.h"
#include "efi_5level.h"
#include "efi_image_protect.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "fw_hooks.h"
#include "paging_mode.h"
#include "../uefi/uefi_fixture.h"

namespace {

// Runs efi_setup_5level_paging and efi_leave_5level_paging against fake firmware, a fake CPU and
// fake physical memory. The two meet in la57_trampoline: setup stores the address of its low copy
// there, leaving reads it, and zero means no switch is made. Because that global outlives a test,
// the fixtures set it before and clear it after. Setup runs here for both values of the parameter,
// where true is 64-bit firmware; the switch has its own fixture further down, which plants the
// address by hand.
class Leave5Level : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    void SetUp() override
    {
        fake_cpu_reset();
        la57_trampoline = 0;
        mem_attr_proto = 0;
        dxe_services_ptr = 0;
        efi.back_pages = true;
    }
    void TearDown() override { la57_trampoline = 0; }
    // CPUID leaf 0 reports the highest leaf in EAX, and leaf 7 reports LA57 in ECX bit 16. They
    // are set separately so that a test can offer the bit in a leaf the CPU does not claim to
    // have.
    void la57_cpu(bool supported, u32 max_leaf = 7)
    {
        fake_cpu().set_cpuid(0, 0, max_leaf, 0, 0, 0);
        fake_cpu().set_cpuid(7, 0, 0, 0, supported ? 1u << 16 : 0, 0);
    }
};

TEST_P(Leave5Level, PreparesTheCopyOnlyOn64BitFirmwareWithLa57Support)
{
    // The second case sets the LA57 bit but reports 6 as the highest leaf, so leaf 7 must not be
    // believed.
    struct {
        bool supported;
        u32 max_leaf;
    } no_copy[] = {{false, 7}, {true, 6}};
    for (auto &c : no_copy) {
        la57_cpu(c.supported, c.max_leaf);
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
        EXPECT_EQ(la57_trampoline, 0u);
    }
    EXPECT_TRUE(efi.page_calls.empty());

    la57_cpu(true);
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    if (!GetParam()) {
        // 32-bit firmware: no copy, no switch.
        EXPECT_EQ(la57_trampoline, 0u);
        EXPECT_TRUE(efi.page_calls.empty());
        return;
    }
    ASSERT_EQ(efi.page_calls.size(), 1u);
    EXPECT_EQ(efi.page_calls[0].type, EFI_ALLOCATE_MAX_ADDRESS);
    // The first page takes the code; the second is room for a root table that lies too high to be
    // used in place.
    EXPECT_EQ(efi.page_calls[0].pages, 2u);
    EXPECT_EQ(efi.page_calls[0].address_in, 0xffffffffu);
    ASSERT_NE(la57_trampoline, 0u);
    // The end is exclusive and may be exactly 4 GiB, hence the limit one above it: a copy at
    // 0xffffe000 ends at 0x100000000 and passes.
    EXPECT_LT(la57_trampoline + 0x2000, 0x100000001ull);

    const u8 *page = efi.bytes(la57_trampoline, 0x1000);
    EXPECT_EQ(std::memcmp(page, paging_level_trampoline, 0x60), 0);
    EXPECT_EQ(std::memcmp(page + 0x64, paging_level_trampoline + 0x64, 2), 0);
    // The four bytes at 0x60 are the only ones that differ from the template, as they hold an
    // absolute address inside the copy. A copy at 0xffffe000 must hold 0xffffe01d there.
    u32 target;
    std::memcpy(&target, page + 0x60, 4);
    EXPECT_EQ(target, 0x1du + (u32)la57_trampoline);
    // The template ends at 0x66, and the rest of the code page must be filled with one-byte NOPs.
    for (u32 i = 0x66; i < 0x1000; i++)
        ASSERT_EQ(page[i], 0x90) << i;
}

// The memory attribute protocol: the statuses of its two calls.
efi_status_t g_set_status, g_clear_status;
unsigned g_attr_calls;
// The comma operator counts the call and then returns the status chosen by the test case.
u64 MSABI ms_attr_set(u64, u64, u64, u64) { return g_attr_calls++, g_set_status; }
u64 MSABI ms_attr_clear(u64, u64, u64, u64) { return g_attr_calls++, g_clear_status; }

// A copy the firmware refuses to make executable is always given back; it
// ends the boot only when 5-level paging is active, as only then would the
// copy run.
TEST_P(Leave5Level, CopyThatCannotBeMadeExecutableIsFreedAndFailsOnlyUnder5LevelPaging)
{
    la57_cpu(true);
    mem_attr_proto = efi.alloc_fw(0x18);
    efi.set_fn(mem_attr_proto, EFI_MEMORY_ATTRIBUTE_SET, (u64)(uptr)ms_attr_set,
               [](const uptr *) { return g_attr_calls++, efi_status_narrow(g_set_status); });
    efi.set_fn(mem_attr_proto, EFI_MEMORY_ATTRIBUTE_CLEAR, (u64)(uptr)ms_attr_clear,
               [](const uptr *) { return g_attr_calls++, efi_status_narrow(g_clear_status); });
    const struct {
        bool la57_active;
        efi_status_t set, clear, want;
        bool kept;
    } cases[] = {
        {true, EFI_ACCESS_DENIED, EFI_SUCCESS, EFI_ACCESS_DENIED, false},
        {true, EFI_SUCCESS, EFI_UNSUPPORTED, EFI_UNSUPPORTED, false},
        {true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true},
        // 4-level paging on a processor with LA57 support: the boot goes on
        // without a copy.
        {false, EFI_ACCESS_DENIED, EFI_SUCCESS, EFI_SUCCESS, false},
        {false, EFI_SUCCESS, EFI_UNSUPPORTED, EFI_SUCCESS, false},
        {false, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "la57 " << c.la57_active << " set " << c.set
                                          << " clear " << c.clear);
        fake_cpu().cr4 = c.la57_active ? CR4_LA57 | CR4_PAE : CR4_PAE;
        g_set_status = c.set;
        g_clear_status = c.clear;
        g_attr_calls = 0;
        la57_trampoline = 0;
        efi.page_calls.clear();
        efi.freed_pages.clear();
        const efi_status_t st = efi_setup_5level_paging();
        if (!GetParam()) {
            // 32-bit firmware makes no copy and asks nothing.
            EXPECT_EQ(st, EFI_SUCCESS);
            EXPECT_EQ(g_attr_calls, 0u);
            EXPECT_TRUE(efi.page_calls.empty());
            continue;
        }
        EXPECT_EQ(st, c.want);
        ASSERT_EQ(efi.page_calls.size(), 1u);
        if (c.kept) {
            EXPECT_NE(la57_trampoline, 0u);
            EXPECT_TRUE(efi.freed_pages.empty());
        } else {
            EXPECT_EQ(la57_trampoline, 0u) << "no switch through the freed pages";
            ASSERT_EQ(efi.freed_pages.size(), 1u);
            EXPECT_EQ(efi.freed_pages[0].second, 2u);
            EXPECT_EQ(efi.freed_pages[0].first + 0x2000, 0x100000000ull);
        }
    }
    mem_attr_proto = 0;
}

// Not parameterised, since only 64-bit firmware gets as far as the allocation.
TEST(Leave5LevelAlloc, AllocationFailureIsReturned)
{
    FakeEfi efi{true};
    fake_cpu_reset();
    la57_trampoline = 0;
    fake_cpu().set_cpuid(0, 0, 7, 0, 0, 0);
    fake_cpu().set_cpuid(7, 0, 0, 0, 1u << 16, 0);
    efi.page_status = EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(la57_trampoline, 0u);
}

class Leave5LevelSwitch : public ::testing::Test {
protected:
    FakeEfi efi{true};
    std::vector<u8> pages = std::vector<u8>(0x2000);
    std::vector<u8> top = std::vector<u8>(0x1000), root_high = std::vector<u8>(0x1000);
    void SetUp() override
    {
        fake_cpu_reset();
        fake_phys_map(0x7000000, pages.data(), 0x2000);
        fake_phys_map(0x8000000, top.data(), 0x1000);
        la57_trampoline = 0x7000000;
    }
    void TearDown() override { la57_trampoline = 0; }
    // Puts the root in entry 0 with the present, writable, accessed and dirty bits. The code has
    // to mask these off: 0x9000063 must give 0x9000000.
    void point_top_at(u64 root)
    {
        const u64 entry = root | 0x63;
        std::memcpy(top.data(), &entry, 8);
        fake_cpu().cr3 = 0x8000000 | 0x18; // flag bits below the address
    }
};

TEST_F(Leave5LevelSwitch, LowTableUsedInPlaceWithTheStubsDescriptorTable)
{
    fake_cpu().cr4 = CR4_LA57 | CR4_PAE;
    fake_cpu().flags = 0x202; // the firmware left interrupts on
    point_top_at(0x9000000);
    // Starts with all bits set, so the check below also fails if the trampoline is never reached.
    uptr flags_at_switch = ~(uptr)0;
    fake_cpu().on_paging_trampoline = [&](u64, u64) { flags_at_switch = fake_cpu().flags; };
    efi_leave_5level_paging();
    // Interrupts go off before the stub's own descriptor table is loaded.
    EXPECT_EQ(fake_cpu().flags_at_lgdt & 0x200, 0u);
    EXPECT_EQ(flags_at_switch & 0x200, 0u);
    ASSERT_EQ(fake_cpu().trampoline_calls.size(), 1u);
    EXPECT_EQ(fake_cpu().trampoline_calls[0], std::make_pair((u64)0x7000000, (u64)0x9000000));
    EXPECT_EQ(fake_cpu().cr4 & CR4_LA57, 0u);

    // A 64-bit descriptor table operand is a 2-byte limit followed by an 8-byte base; the limit is
    // the size less one, 0x17 for three 8-byte entries.
    ASSERT_EQ(fake_cpu().last_gdt_desc.size(), 10u);
    u16 limit;
    u64 base;
    std::memcpy(&limit, fake_cpu().last_gdt_desc.data(), 2);
    std::memcpy(&base, fake_cpu().last_gdt_desc.data() + 2, 8);
    EXPECT_EQ(limit, 0x17u);
    EXPECT_EQ(base, (u64)(uptr)stub_gdt);
    // A null entry, then 32-bit code (0xcf) at selector 8 and 64-bit code (0xaf) at selector 0x10.
    const u8 want[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0x9b, 0xcf, 0,
                         0xff, 0xff, 0, 0, 0, 0x9b, 0xaf, 0};
    EXPECT_EQ(std::memcmp(stub_gdt, want, 24), 0);
}

TEST_F(Leave5LevelSwitch, HighTableIsCopiedToTheSecondPage)
{
    // A non-zero pattern, so that the zero-filled second page cannot pass for a copy.
    for (int i = 0; i < 0x1000; i++)
        root_high[i] = (u8)(i * 7);
    // This root is above 4 GiB, out of reach of a CR3 load in 32-bit mode, so its contents must
    // move to 0x7001000.
    fake_phys_map(0x123456000ull, root_high.data(), 0x1000);
    fake_cpu().cr4 = CR4_LA57;
    point_top_at(0x123456000ull);
    efi_leave_5level_paging();
    ASSERT_EQ(fake_cpu().trampoline_calls.size(), 1u);
    EXPECT_EQ(fake_cpu().trampoline_calls[0].second, 0x7001000u);
    EXPECT_EQ(std::memcmp(pages.data() + 0x1000, root_high.data(), 0x1000), 0);
}

TEST_F(Leave5LevelSwitch, NoSwitchWithoutLa57OrWithoutACopy)
{
    // Each call lacks one condition: the first has a copy but no LA57, the second LA57 but no
    // copy. The fake's records cover both calls.
    point_top_at(0x9000000);
    efi_leave_5level_paging(); // 4-level paging already
    fake_cpu().cr4 = CR4_LA57;
    la57_trampoline = 0;
    efi_leave_5level_paging(); // no copy prepared
    EXPECT_TRUE(fake_cpu().trampoline_calls.empty());
    EXPECT_TRUE(fake_cpu().last_gdt_desc.empty());
    EXPECT_EQ(fake_cpu().cli_calls, 0u) << "without a switch the interrupt flag stays the firmware's";
}

INSTANTIATE_BOTH_LAYOUTS(Leave5Level);

} // namespace
