// The firmware-call layer: status widening, the 32-bit argument and output
// rules, table reads in both layouts, and the way back to the firmware.

#include <gtest/gtest.h>

#include "efi_services.h"
#include "fake_cpu.h"
#include "fake_efi.h"

namespace {

// The top bit of a status marks an error, in whichever width the firmware uses. 0x80000005
// therefore has to become 0x8000000000000005 to equal EFI_BUFFER_TOO_SMALL; plain zero extension
// would leave bit 63 clear and the error would pass for a warning.
TEST(EfiStatus, WideningMovesBit31ToBit63)
{
    const struct {
        u32 in;
        efi_status_t out;
    } cases[] = {
        {0, EFI_SUCCESS},
        {0x80000005, EFI_BUFFER_TOO_SMALL},
        {0x8000000e, EFI_NOT_FOUND},
        {0x80000000, 0x8000000000000000ull},
        {0x7fffffff, 0x7fffffff}, // a warning keeps its bits, no error bit
        {0x00000001, 0x1},
    };
    for (auto &c : cases)
        EXPECT_EQ(efi_status_widen(c.in), c.out) << std::hex << c.in;
}

// The reverse of widening: 0x8000000000000002 becomes 0x80000002. Plain truncation would give 2,
// which 32-bit firmware would read as a warning instead of an error.
TEST(EfiStatus, NarrowingFoldsTheHighHalf)
{
    EXPECT_EQ(efi_status_narrow(EFI_INVALID_PARAMETER), 0x80000002u);
    EXPECT_EQ(efi_status_narrow(EFI_SUCCESS), 0u);
    EXPECT_EQ(efi_status_narrow(EFI_OUT_OF_RESOURCES), 0x80000009u);
}

TEST(EfiThunk, EightSlotsReachTheCalleeInOrder)
{
    // HashLogExtendEvent(This, u64 Flags, u64 Data, u64 DataLength, Event):
    // three UINT64 arguments take two slots each, low half first.
    FakeEfi efi(false);
    // Filled by reference while efi_call_fw32 runs. The callee copies the slots out, so the
    // comparison below does not depend on s staying valid after the call.
    std::vector<uptr> seen;
    const u32 fn = efi.add_fw32_function([&](const uptr *s) {
        seen.assign(s, s + 8);
        return 0u;
    });
    // The halves differ so that a swap shows up: flags must arrive as 0x22222222 then 0x11111111,
    // len as 4 then 3. The high half of data is zero, yet it still has to occupy a slot or
    // everything after it would shift by one.
    const u64 flags = 0x1111111122222222ull, data = 0x00000000c0ffee00ull, len = 0x300000004ull;
    // One slot for This, two for each of the three UINT64 values and one for Event make 1 + 6 + 1
    // = 8, so this call fills the whole slot array.
    const efi_status_t st = efi_call_fw32(fn, 0x5000u, efi_lo(flags), efi_hi(flags), efi_lo(data), efi_hi(data),
                                          efi_lo(len), efi_hi(len), 0x6000u);
    EXPECT_EQ(st, EFI_SUCCESS);
    const std::vector<uptr> want = {0x5000, 0x22222222, 0x11111111, 0xc0ffee00, 0, 4, 3, 0x6000};
    EXPECT_EQ(seen, want);
}

TEST(EfiThunk, ResultIsWidenedAndUnusedSlotsAreZero)
{
    // false selects the 32-bit firmware layout, where calls go through the thunk and are recorded
    // in thunk_calls.
    FakeEfi efi(false);
    const u32 fn = efi.add_fw32_function([](const uptr *) { return 0x80000005u; });
    EXPECT_EQ(efi_call_fw32(fn, 7u), EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(efi.thunk_calls.size(), 1u);
    EXPECT_EQ(efi.thunk_calls[0].slots[0], 7u);
    // With one argument given, slots 1 to 7 must hold zero and not leftovers from an earlier call.
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(efi.thunk_calls[0].slots[i], 0u);
}

TEST(EfiThunk, FourByteOutputsClearTheUpperHalfFirst)
{
    FakeEfi efi(false);
    const u64 rng = efi.add_rng();

    // Starts as all ones because 32-bit firmware writes back just four bytes. Without clearing
    // first, the result would be 0xffffffff in the upper half and the address in the lower, and
    // both checks below would fail.
    u64 iface = ~0ull;
    ASSERT_EQ(efi_bs_locate_protocol(EFI_RNG_PROTOCOL_GUID, 0, &iface), EFI_SUCCESS);
    EXPECT_EQ(iface, rng);
    EXPECT_LT(iface, 1ull << 32);

    u64 buffer = ~0ull;
    ASSERT_EQ(efi_bs_allocate_pool(EFI_LOADER_DATA, 16, &buffer), EFI_SUCCESS);
    EXPECT_EQ(buffer, efi.pool.back().addr);

    // LocateHandle's size is in/out: the stub's value goes in, and the
    // firmware's four bytes come back without stale upper bits.
    u64 size = 0xffffffff00000000ull;
    // The low half of size is zero, so the firmware sees an empty buffer and answers with the
    // space it needs: one handle of four bytes. Had the upper half survived, size would read
    // 0xffffffff00000004.
    EXPECT_EQ(efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, EFI_RNG_PROTOCOL_GUID, 0, &size, 0),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
}

// Each TEST_P of this suite runs twice: with true for native 64-bit firmware and with false for
// 32-bit firmware behind the thunk. The expected results are the same in both runs except where a
// test branches on GetParam().
class BothLayouts : public ::testing::TestWithParam<bool> {};

TEST_P(BothLayouts, SystemTableMembersAreReadAtTheLayoutsOffsets)
{
    FakeEfi efi(GetParam());
    EXPECT_EQ(efi_boot_services(), efi.boot_services);
    EXPECT_EQ(efi_runtime_services(), efi.runtime_services);
    EXPECT_EQ(efi_ptr_size(), GetParam() ? 8u : 4u);
}

TEST_P(BothLayouts, SixtyFourBitArgumentsGoWholeOrAsTwoSlots)
{
    FakeEfi efi(GetParam());
    // The address needs more than 32 bits. For 32-bit firmware it is split into 0x56789000 and
    // 0x1234, which are the first two slots checked at the end of this test.
    efi_bs_free_pages(0x123456789000ull, 3);
    ASSERT_EQ(efi.freed_pages.size(), 1u);
    EXPECT_EQ(efi.freed_pages[0].first, 0x123456789000ull);
    EXPECT_EQ(efi.freed_pages[0].second, 3u);

    // 0x2540be400 is 10,000,000,000, again more than 32 bits, so a dropped high half would change
    // the recorded trigger.
    EXPECT_EQ(efi_bs_set_timer(0xe001, EFI_TIMER_RELATIVE, 0x2540be400ull), EFI_SUCCESS);
    ASSERT_EQ(efi.timer_calls.size(), 1u);
    EXPECT_EQ(efi.timer_calls[0].trigger, 0x2540be400ull);
    EXPECT_EQ(efi.timer_calls[0].type, EFI_TIMER_RELATIVE);
    if (!GetParam()) {
        // Index 0 is the FreePages call, as it is the first one made on this fake; the SetTimer
        // call comes after it.
        EXPECT_EQ(efi.thunk_calls[0].slots[0], 0x56789000u);
        EXPECT_EQ(efi.thunk_calls[0].slots[1], 0x1234u);
    }
}

TEST_P(BothLayouts, CountsAndSizesAbove32BitsNeverReach32BitFirmware)
{
    FakeEfi efi(GetParam());
    // Allocation fails in every case, whether the firmware refuses or the layer does so itself.
    // The status cannot tell the two apart, so the test counts the calls that arrived.
    efi.page_status = EFI_OUT_OF_RESOURCES;
    // The values straddle the 32-bit boundary. 0x100000010 is the telling one: cut to 32 bits it
    // would be a request for 16, which firmware could grant, leaving the caller with far less
    // memory than it asked for.
    const struct {
        const char *what;
        u64 value;
    } cases[] = {
        {"largest 32-bit value", 0xffffffffull},
        {"just above", 0x100000000ull},
        {"low half small", 0x100000010ull},
        {"near 2^64", ~0ull - 15},
    };
    for (const auto &c : cases) {
        // 64-bit firmware judges every value itself; 32-bit firmware only
        // those its UINTN can hold.
        const bool reaches = GetParam() || c.value <= 0xffffffffull;
        // The call records grow from case to case, so each case compares against its own starting
        // counts. Adding the bool reaches adds 1 when the firmware should have been called and 0
        // when not.
        const size_t pages_before = efi.page_calls.size(), freed_before = efi.freed_pages.size();
        u64 addr = 0xffffffff;
        EXPECT_EQ(efi_bs_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, c.value, &addr),
                  EFI_OUT_OF_RESOURCES)
            << c.what;
        EXPECT_EQ(efi.page_calls.size(), pages_before + reaches) << c.what;
        if (reaches && GetParam()) {
            EXPECT_EQ(efi.page_calls.back().pages, c.value) << c.what;
        }

        // Unlike allocation, the fake's FreePages succeeds here, so EFI_OUT_OF_RESOURCES can come
        // only from the layer refusing a count that does not fit.
        efi_status_t st = efi_bs_free_pages(0x123456789000ull, c.value);
        EXPECT_EQ(st, reaches ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES) << c.what;
        EXPECT_EQ(efi.freed_pages.size(), freed_before + reaches) << c.what;

        // The scripted answer is used up by a pool call that reaches the firmware. If the entry is
        // still there afterwards, the layer refused the size itself. Assigning it anew drops an
        // unused entry from the previous case.
        efi.pool_script = {EFI_OUT_OF_RESOURCES};
        u64 buffer = 0;
        EXPECT_EQ(efi_bs_allocate_pool(EFI_LOADER_DATA, c.value, &buffer), EFI_OUT_OF_RESOURCES) << c.what;
        EXPECT_EQ(efi.pool_script.empty(), reaches) << c.what;
        EXPECT_TRUE(efi.pool.empty());
    }
}

TEST_P(BothLayouts, WaitForEventPassesTheEventsInTheFirmwaresWidth)
{
    FakeEfi efi(GetParam());
    efi.wait_index = 1;
    // On 32-bit firmware the array must be repacked into four-byte entries. Passed as it is, the
    // firmware would read the two halves of the first element as two events, 0xe0ff and 0, and
    // miss 0xe001.
    const u64 events[2] = {0xe0ff, 0xe001};
    u64 index = ~0ull;
    EXPECT_EQ(efi_bs_wait_for_event(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(efi.wait_calls.size(), 1u);
    EXPECT_EQ(efi.wait_calls[0], std::vector<u64>({0xe0ff, 0xe001}));
}

TEST_P(BothLayouts, ExitToFirmwareCallsExitAndHaltsWhenItReturns)
{
    FakeEfi efi(GetParam());
    fake_cpu_reset();
    EXPECT_THROW(efi_exit_to_firmware(0x4010, EFI_INVALID_PARAMETER), CpuHalted);
    ASSERT_EQ(efi.exit_calls.size(), 1u);
    EXPECT_EQ(efi.exit_calls[0].handle, 0x4010u);
    EXPECT_EQ(efi.exit_calls[0].status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi.exit_calls[0].data_size, 0u);
    EXPECT_EQ(efi.exit_calls[0].data, 0u);
    if (!GetParam()) {
        EXPECT_EQ(efi.thunk_calls.back().slots[1], 0x80000002u); // narrowed
    }
}

INSTANTIATE_TEST_SUITE_P(Firmware, BothLayouts, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "native64" : "mixed32"; });

} // namespace

namespace {

// The fake is a member here, built from the parameter before the test body starts, so every test
// in each layout begins with empty call records.
class ServiceSlots : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
};

TEST_P(ServiceSlots, RemainingBootServicesReachTheirSlots)
{
    EXPECT_EQ(efi_bs_exit_boot_services(0x4010, 0x5a5a), EFI_SUCCESS);
    // The second key does not match the fake's memory map, so the call is refused. It must still
    // appear in the record, which shows that the status came from the firmware and not from the
    // wrapper.
    EXPECT_EQ(efi_bs_exit_boot_services(0x4010, 0x1234), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi.exit_boot_services_calls,
              (std::vector<std::pair<u64, u64>>{{0x4010, 0x5a5a}, {0x4010, 0x1234}}));

    efi.locate_device_path_status = EFI_SUCCESS;
    efi.locate_device_path_handle = 0x4020;
    // path is passed by address but recorded by value: the 0x9000 expected below is what the
    // firmware read through the pointer. device starts as all ones so that stale upper bits would
    // show.
    u64 path = 0x9000, device = ~0ull;
    EXPECT_EQ(efi_bs_locate_device_path(EFI_PCI_IO_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
    EXPECT_EQ(device, 0x4020u);
    ASSERT_EQ(efi.locate_device_path_calls.size(), 1u);
    EXPECT_EQ(efi.locate_device_path_calls[0].first, guid_of(EFI_PCI_IO_PROTOCOL_GUID));
    EXPECT_EQ(efi.locate_device_path_calls[0].second, 0x9000u);

    EXPECT_EQ(efi_bs_disconnect_controller(0x4030, 0, 0), EFI_SUCCESS);
    ASSERT_EQ(efi.disconnect_calls.size(), 1u);
    EXPECT_EQ(efi.disconnect_calls[0].controller, 0x4030u);

    EXPECT_EQ(efi_bs_stall(250), EFI_SUCCESS);
    EXPECT_EQ(efi.stalls, std::vector<u64>({250}));
    EXPECT_EQ(efi_bs_close_event(0xe005), EFI_SUCCESS);
    EXPECT_EQ(efi.closed_events, std::vector<u64>({0xe005}));
}

INSTANTIATE_TEST_SUITE_P(Firmware, ServiceSlots, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "native64" : "mixed32"; });

} // namespace
