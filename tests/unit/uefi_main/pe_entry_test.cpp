// The PE entry's own steps against the fake firmware, in both layouts: the
// zero page it builds, the command line from the load options, and its
// failures, which leave through Exit without the main sequence's words.

#include <cstring>
#include <string>
#include <vector>

#include "boot_params.h"
#include "efi_console.h"
#include "efi_load_options.h"
#include "efi_options.h"
#include "efi_stub.h"
#include "fake_cpu.h"
#include "fake_ports.h"
#include "heap.h"
#include "standins.h"
#include "stub_payload.h"
#include "uefi_fixture.h"

namespace {

constexpr u64 ZERO_PAGE = 0x30000000;

class PeEntry : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    u64 handle = 0;

    void SetUp() override
    {
        // The stub keeps its state in globals that outlive the fixture, so each test starts by
        // clearing what an earlier one left, the heap marks and one-time warning flags included.
        fake_cpu_reset();
        fake_ports_install();
        heap_base = heap_limit = heap_next = 0;
        heap_live = 0;
        steps().reset();
        stub_loglevel = 7;
        load_option_warned_descriptor = load_option_warned_workaround = false;
        efi_loaded_image = 0;
        host_kernel_jump_entry = 0;
        handle = efi.new_handle();
        efi.back_pages = true;
        efi.page_result = ZERO_PAGE;
        install_stub_test_payload();
    }

    u64 add_image(const std::u16string &options)
    {
        const u64 li = efi.add_loaded_image(utf16le(options));
        efi.add_protocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, li);
        return li;
    }
    void run() { EXPECT_THROW(efi_pe_main(handle, efi.systab), CpuHalted); }
    std::string console() const
    {
        std::string out;
        for (char ch : efi.console_text())
            if (ch != '\r')
                out.push_back(ch);
        return out;
    }
};

TEST_P(PeEntry, FreshZeroPageHoldsOnlySixFields)
{
    add_image(u"kcheck.path=efi64 nokaslr");
    // Stop the main sequence at its first step, before it writes the page.
    steps().status["setup_5level"] = EFI_UNSUPPORTED;
    run();
    ASSERT_EQ(efi.exit_calls.size(), 1u);
    EXPECT_EQ(efi.exit_calls[0].status, EFI_UNSUPPORTED);
    ASSERT_FALSE(efi.page_calls.empty());
    EXPECT_EQ(efi.page_calls[0].memory_type, EFI_LOADER_DATA);
    EXPECT_EQ(efi.page_calls[0].pages, 1u);

    const u8 *page = efi.bytes(ZERO_PAGE, 4096);
    boot_params bp;
    std::memcpy(&bp, page, sizeof(bp));
    // The page holds the command line's address as two 32-bit halves in separate fields.
    const u64 cmdline = (u64)bp.ext_cmd_line_ptr << 32 | bp.hdr.cmd_line_ptr;
    ASSERT_NE(cmdline, 0u);
    EXPECT_STREQ(static_cast<const char *>(phys_to_ptr(cmdline, 1)), "kcheck.path=efi64 nokaslr");
    const FakeEfi::PoolBlock *block = efi.pool_block(cmdline);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, EFI_LOADER_DATA);

    // Fields are placed by raw offset, independent of the boot_params declaration, and the whole
    // page is compared, so a stray byte anywhere else fails the test. put copies the low n bytes
    // of v, which relies on a little-endian host.
    std::vector<u8> want(4096, 0);
    auto put = [&](size_t off, u64 v, size_t n) { std::memcpy(&want[off], &v, n); };
    put(0x1f2, 1, 2);
    put(0x1fa, 0xffff, 2);
    put(0x210, 0x21, 1);
    put(0x228, (u32)cmdline, 4);
    put(0x22c, 0x7fffffff, 4);
    put(0x0c8, (u32)(cmdline >> 32), 4);
    EXPECT_EQ(std::vector<u8>(page, page + 4096), want);

    EXPECT_EQ(current_boot_params, reinterpret_cast<const boot_params *>(page));
    EXPECT_EQ(console(), "EFI stub: ERROR: efi_setup_5level_paging() failed!\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\n");
}

TEST_P(PeEntry, ContinuesIntoTheMainSequenceWithTheLoadedImage)
{
    const u64 li = add_image(u"nokaslr");
    // Failing the initrd step ends the run right after the image and the limits were recorded.
    steps().status["initrd"] = EFI_NOT_FOUND;
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x40000000, 0x8000000 / 4096);
    run();
    EXPECT_EQ(efi_loaded_image, li);
    EXPECT_EQ(steps().initrd_image, li) << "the initrd loader searches this image's options";
    EXPECT_EQ(steps().initrd_soft_limit, 0x7fffffffu);
}

TEST_P(PeEntry, BadSystemTableSignatureLeavesSilently)
{
    add_image(u"x");
    *efi.at<u64>(efi.systab) = 0x5453595320494248ull;
    run();
    ASSERT_EQ(efi.exit_calls.size(), 1u);
    EXPECT_EQ(efi.exit_calls[0].status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi.exit_calls[0].handle, handle);
    EXPECT_EQ(console(), "");
    // The signature is checked before anything is allocated or looked up, so there is nothing to
    // undo.
    EXPECT_TRUE(efi.page_calls.empty());
    EXPECT_EQ(efi_loaded_image, 0u);
}

TEST_P(PeEntry, NoLoadedImageProtocol)
{
    run();
    ASSERT_EQ(efi.exit_calls.size(), 1u);
    // Which error it is stays open; only the message is fixed.
    EXPECT_TRUE(efi_is_error(efi.exit_calls[0].status));
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    EXPECT_TRUE(efi.page_calls.empty());
}

TEST_P(PeEntry, ZeroPageAllocationFailureLeavesWithoutAMessage)
{
    add_image(u"x");
    efi.page_status = EFI_OUT_OF_RESOURCES;
    run();
    ASSERT_EQ(efi.exit_calls.size(), 1u);
    EXPECT_EQ(efi.exit_calls[0].status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(steps().log.empty());
}

TEST_P(PeEntry, NoCommandLineFreesThePage)
{
    add_image(u"x");
    // Refuses the first pool request, the one for the command line, at a point where the zero page
    // is already allocated.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    run();
    ASSERT_EQ(efi.exit_calls.size(), 1u);
    EXPECT_EQ(efi.exit_calls[0].status, EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(efi.freed_pages.size(), 1u);
    EXPECT_EQ(efi.freed_pages[0].first, ZERO_PAGE);
    EXPECT_EQ(efi.freed_pages[0].second, 1u);
    EXPECT_TRUE(steps().log.empty());
    // The main sequence was never entered, so its closing message must be absent.
    EXPECT_EQ(console().find("efi_stub_entry() failed"), std::string::npos);
}

TEST_P(PeEntry, OnThirtyTwoBitFirmwareTheZeroPageLiesBelow4GiB)
{
    add_image(u"x");
    efi.page_result = 0; // the fake's default: the highest page under the limit
    steps().status["setup_5level"] = EFI_UNSUPPORTED;
    run();
    ASSERT_FALSE(efi.page_calls.empty());
    EXPECT_EQ(efi.page_calls[0].type, EFI_ALLOCATE_MAX_ADDRESS);
    // The request names the highest address it accepts: 4 GiB less one byte on 32-bit firmware, no
    // limit on 64-bit.
    EXPECT_EQ(efi.page_calls[0].address_in, GetParam() ? ~0ull : 0xffffffffull);
}

INSTANTIATE_BOTH_LAYOUTS(PeEntry);

} // namespace
