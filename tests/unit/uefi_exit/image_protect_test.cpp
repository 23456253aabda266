// Image protection: the memory attribute protocol route, the DXE services
// route over GCD descriptors, and the choice between them.

#include "efi_console.h"
#include "efi_image_protect.h"
#include "efi_protocols_io.h"
#include "fw_hooks.h"
#include "../uefi/uefi_fixture.h"

namespace {

// One recorded request. The flag separates set from clear on the attribute protocol; calls to the
// DXE service are recorded with it true. Comparing all four fields lets a test match a whole
// vector and so the order of calls as well.
struct AttrCall {
    bool set;
    u64 base, length, attributes;
    bool operator==(const AttrCall &o) const
    {
        return set == o.set && base == o.base && length == o.length && attributes == o.attributes;
    }
};

// What the handlers answer and what they record. They reach it through g, which SetUp points at
// the fixture's own copy, so each test starts with empty logs and successful statuses.
struct Protect {
    std::vector<AttrCall> attr_calls;
    efi_status_t set_status = EFI_SUCCESS, clear_status = EFI_SUCCESS;
    std::vector<efi_gcd_memory_space_desc> gcd;
    std::vector<u64> gcd_queries;
    efi_status_t get_status = EFI_SUCCESS;
    bool stuck = false; // every query answers an empty descriptor at 0
    std::vector<AttrCall> space_calls;
    efi_status_t space_status = EFI_SUCCESS;
} *g;

efi_status_t attr(bool set, u64 b, u64 l, u64 a)
{
    // Recorded before the status is returned, so a refused request still counts as a call.
    g->attr_calls.push_back({set, b, l, a});
    return set ? g->set_status : g->clear_status;
}
efi_status_t gcd_get(u64 base, void *out)
{
    g->gcd_queries.push_back(base);
    if (g->get_status != EFI_SUCCESS)
        return g->get_status;
    if (g->stuck) {
        // Base and length stay 0, so the descriptor ends at 0, below any cursor a test uses. Its
        // type and attribute match the protected system memory of the other tests, so it is not
        // skipped for being harmless.
        efi_gcd_memory_space_desc d{};
        d.gcd_memory_type = 2;
        d.attributes = EFI_MEMORY_XP;
        std::memcpy(out, &d, 0x2c);
        return EFI_SUCCESS;
    }
    // Finds the descriptor that contains base. Subtracting before comparing avoids the overflow
    // that base_address + length could have near the top of the address space.
    for (const auto &d : g->gcd)
        if (base >= d.base_address && base - d.base_address < d.length) {
            // The 32-bit descriptor is 12 bytes shorter, and its handler maps only 0x2c bytes of
            // the caller's buffer, so the size must follow the layout.
            std::memcpy(out, &d, FakeEfi::current().native64 ? 0x38 : 0x2c);
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}
efi_status_t gcd_set(u64 b, u64 l, u64 a)
{
    g->space_calls.push_back({true, b, l, a});
    return g->space_status;
}
u64 MSABI ms_set(u64, u64 b, u64 l, u64 a) { return attr(true, b, l, a); }
u64 MSABI ms_clear(u64, u64 b, u64 l, u64 a) { return attr(false, b, l, a); }
u64 MSABI ms_gcd_get(u64 b, void *out) { return gcd_get(b, out); }
u64 MSABI ms_gcd_set(u64 b, u64 l, u64 a) { return gcd_set(b, l, a); }

// Runs each test with 64-bit firmware (true) and 32-bit firmware (false). Both route globals are
// cleared before and after, so a test sees neither route unless it adds one, and no address into a
// destroyed fake is left behind.
class ImageProtect : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    Protect p;
    void SetUp() override
    {
        g = &p;
        stub_loglevel = 7;
        mem_attr_proto = 0;
        dxe_services_ptr = 0;
    }
    void TearDown() override
    {
        mem_attr_proto = 0;
        dxe_services_ptr = 0;
    }
    void add_attr_proto()
    {
        mem_attr_proto = efi.alloc_fw(0x18);
        // Slot 0 holds the protocol pointer, so base, length and attributes take the slot pairs
        // 1-2, 3-4 and 5-6.
        efi.set_fn(mem_attr_proto, EFI_MEMORY_ATTRIBUTE_SET, (u64)(uptr)ms_set, [](const uptr *s) {
            return efi_status_narrow(attr(true, slot64(s[1], s[2]), slot64(s[3], s[4]), slot64(s[5], s[6])));
        });
        efi.set_fn(mem_attr_proto, EFI_MEMORY_ATTRIBUTE_CLEAR, (u64)(uptr)ms_clear, [](const uptr *s) {
            return efi_status_narrow(attr(false, slot64(s[1], s[2]), slot64(s[3], s[4]), slot64(s[5], s[6])));
        });
    }
    void add_dxe()
    {
        dxe_services_ptr = efi.alloc_fw(0x60);
        // The DXE services take no self pointer, so here the 64-bit base already starts at slot 0.
        efi.set_fn(dxe_services_ptr, EFI_DXE_GET_MEMORY_SPACE_DESCRIPTOR, (u64)(uptr)ms_gcd_get,
                   [](const uptr *s) { return efi_status_narrow(gcd_get(slot64(s[0], s[1]), slot_ptr(s[2], 0x2c))); });
        efi.set_fn(dxe_services_ptr, EFI_DXE_SET_MEMORY_SPACE_ATTRIBUTES, (u64)(uptr)ms_gcd_set, [](const uptr *s) {
            return efi_status_narrow(gcd_set(slot64(s[0], s[1]), slot64(s[2], s[3]), slot64(s[4], s[5])));
        });
    }
    void gcd(u64 base, u64 len, u32 type, u64 attributes)
    {
        efi_gcd_memory_space_desc d{};
        d.base_address = base;
        d.length = len;
        d.gcd_memory_type = type;
        d.attributes = attributes;
        p.gcd.push_back(d);
    }
};

TEST_P(ImageProtect, AttributeProtocolWidensToWholePagesAndIsPreferred)
{
    add_attr_proto();
    add_dxe();
    // The range 0x1000800 to 0x1001800 touches two pages, so it widens to 0x1000000 with length
    // 0x2000. Read-only is set before execute-never is cleared, and with both routes present the
    // DXE services are not asked.
    ASSERT_EQ(efi_make_range_executable(0x1000800, 0x1000), EFI_SUCCESS);
    const std::vector<AttrCall> want = {{true, 0x1000000, 0x2000, EFI_MEMORY_RO},
                                        {false, 0x1000000, 0x2000, EFI_MEMORY_XP}};
    EXPECT_EQ(p.attr_calls, want);
    EXPECT_TRUE(p.gcd_queries.empty());
    // Above 4 GiB the 32-bit form carries both halves.
    p.attr_calls.clear();
    ASSERT_EQ(efi_make_range_executable(0x100000000ull, 0x1000000), EFI_SUCCESS);
    EXPECT_EQ(p.attr_calls[0], (AttrCall{true, 0x100000000ull, 0x1000000, EFI_MEMORY_RO}));
}

TEST_P(ImageProtect, AttributeProtocolFailuresAreReturned)
{
    add_attr_proto();
    // A failed set ends the work before the clear, hence a single call. A failed clear is returned
    // as well, although the set before it succeeded.
    p.set_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(efi_make_range_executable(0x1000000, 0x1000), EFI_ACCESS_DENIED);
    EXPECT_EQ(p.attr_calls.size(), 1u);
    EXPECT_EQ(efi.console_text(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");
    efi.output.clear();
    p.set_status = EFI_SUCCESS;
    p.clear_status = EFI_UNSUPPORTED;
    EXPECT_EQ(efi_make_range_executable(0x1000000, 0x1000), EFI_UNSUPPORTED);
    EXPECT_EQ(efi.console_text(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_P(ImageProtect, DxeRouteUnprotectsOnlyProtectedSystemMemoryInTheRange)
{
    add_dxe();
    gcd(0x0, 0x1000000 + 0x3000, 2, EFI_MEMORY_XP);   // overlaps the start
    gcd(0x1003000, 0x2000, 11, EFI_MEMORY_XP);        // MMIO: left alone
    gcd(0x1005000, 0x3000, 2, 0);                     // unprotected
    gcd(0x1008000, 0x10000, 2, EFI_MEMORY_RO | EFI_MEMORY_WB); // overlaps the end
    // The range ends at 0x1009800 and widens to 0x1000000 up to 0x100a000. The first descriptor is
    // cut at the start to length 0x3000 and the last at the end to 0x2000. The walk begins at the
    // address as given and then steps to the end of each descriptor. Of the attributes only
    // write-back is passed on.
    ASSERT_EQ(efi_make_range_executable(0x1000800, 0x9000), EFI_SUCCESS);
    const std::vector<u64> queries = {0x1000800, 0x1003000, 0x1005000, 0x1008000};
    EXPECT_EQ(p.gcd_queries, queries);
    const std::vector<AttrCall> want = {{true, 0x1000000, 0x3000, EFI_MEMORY_WB},
                                        {true, 0x1008000, 0x2000, EFI_MEMORY_WB}};
    EXPECT_EQ(p.space_calls, want);
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(ImageProtect, DxeRouteStopsQuietlyOrWithAWarningButSucceeds)
{
    add_dxe();
    gcd(0x1000000, 0x1000, 2, EFI_MEMORY_XP);
    gcd(0x1001000, 0x1000, 2, EFI_MEMORY_XP);
    // The first refusal ends the walk, so the second descriptor is not tried, yet the caller still
    // gets EFI_SUCCESS. A failing query ends it the same way without a message.
    p.space_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(efi_make_range_executable(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(p.space_calls.size(), 1u);
    EXPECT_EQ(efi.console_text(),
              "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 800000000000000f\r\n");

    efi.output.clear();
    p.space_calls.clear();
    p.get_status = EFI_NOT_FOUND;
    EXPECT_EQ(efi_make_range_executable(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_TRUE(p.space_calls.empty());
    EXPECT_TRUE(efi.output.empty());
}

TEST_P(ImageProtect, DescriptorThatDoesNotAdvanceEndsTheWalk)
{
    // A firmware answering with a descriptor that ends at or below the
    // cursor would hold the walk in place for ever.
    add_dxe();
    p.stuck = true;
    EXPECT_EQ(efi_make_range_executable(0x1000000, 0x2000), EFI_SUCCESS);
    EXPECT_EQ(p.gcd_queries.size(), 1u);
    EXPECT_TRUE(p.space_calls.empty());
}

// With no route there is nothing to change and the result is success; the empty thunk list shows
// that no 32-bit firmware call was made either.
TEST_P(ImageProtect, NeitherRouteMakesNoCall)
{
    EXPECT_EQ(efi_make_range_executable(0x1000000, 0x1000000), EFI_SUCCESS);
    EXPECT_TRUE(p.attr_calls.empty());
    EXPECT_TRUE(p.gcd_queries.empty());
    EXPECT_TRUE(efi.thunk_calls.empty());
}

INSTANTIATE_BOTH_LAYOUTS(ImageProtect);

} // namespace
