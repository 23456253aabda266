// The main sequence of the UEFI stub against the fake firmware, in both
// firmware layouts: the order of its steps, what it hands to them and to the
// kernel proper, its failure paths with their messages and Exit statuses, and
// the physical and virtual randomisation decisions.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_params.h"
#include "efi_console.h"
#include "efi_exit_boot.h"
#include "efi_graphics.h"
#include "efi_image_protect.h"
#include "efi_load_options.h"
#include "efi_options.h"
#include "efi_stub.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "fake_ports.h"
#include "heap.h"
#include "payload.h"
#include "payload_builder.h"
#include "standins.h"
#include "stub_payload.h"
#include "uefi_fixture.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 RAM_BASE = 0x40000000; // below 4 GiB, clear of the fake's own 32-bit memory
constexpr u64 RAM_SIZE = 128 * MiB;
constexpr u64 SITE = STUB_TEST_SITE;
constexpr u64 MEM_SPAN = STUB_TEST_MEM_SPAN;

TestImage fixture_kernel() { return stub_test_kernel(); }

// Offers a firmware that can carry the sequence to the kernel jump: 128 MiB of free memory, a
// random number source and a valid compressed payload. A test changes one of these, the command
// line or a step's status, calls run(), and judges the result by the fake's records, steps() and
// the boot_params page.
class StubMain : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    std::unique_ptr<boot_params> bp{new boot_params()};
    u64 handle = 0;

    void SetUp() override
    {
        handle = efi.new_handle();
        efi.back_pages = true;
        efi.add_rng();
        efi.add_desc(EFI_CONVENTIONAL_MEMORY, RAM_BASE, RAM_SIZE / EFI_PAGE_SIZE);
        install_payload(gzip_member(build_payload(fixture_kernel())));
        reset_run();
    }
    // State of one run of the sequence; the firmware's tables and map stay.
    void reset_run()
    {
        fake_cpu_reset();
        fake_ports_install();
        heap_base = heap_limit = heap_next = 0;
        heap_live = 0;
        steps().reset();
        efi_exit_boot_called = false;
        reset_options();
        efi_loaded_image = 0;
        // jumped() reads this global, so a value left from an earlier run would make a failed run
        // look like a kernel entry.
        host_kernel_jump_entry = 0;
        host_kernel_jump_bp = nullptr;
        efi.exit_calls.clear();
        efi.output.clear();
        efi.freed_pages.clear();
        efi.page_calls.clear();
        efi.rng_calls.clear();
        efi.get_var_log.clear();
        // Zeroing the page also drops the command line and the Secure Boot value, so a test that
        // resets midway must set them again afterwards.
        std::memset(bp.get(), 0, sizeof(*bp));
    }
    // The option globals outlive the fixture; without this, nokaslr from one test would reach a
    // later test that does not use this fixture.
    void TearDown() override { reset_options(); }

    static void reset_options()
    {
        stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_nochunk = false;
        stub_opt_nosoftreserve = stub_opt_disable_pci_dma = false;
        stub_opt_mem_encrypt = 0;
        stub_loglevel = 7;
        video_request = {};
        load_option_warned_descriptor = load_option_warned_workaround = false;
    }

    void install_payload(std::vector<u8> member) { install_stub_test_payload(std::move(member)); }

    // Stores the text with its NUL in firmware memory and the address in two halves: 0x123456789
    // would become 0x23456789 and 0x1. If it is not called, the address stays 0, meaning no
    // command line.
    void set_cmdline(const std::string &s)
    {
        const u64 a = efi.alloc_fw(s.size() + 1);
        std::memcpy(efi.bytes(a, s.size() + 1), s.c_str(), s.size() + 1);
        bp->hdr.cmd_line_ptr = (u32)a;
        bp->ext_cmd_line_ptr = (u32)(a >> 32);
    }

    // Runs the sequence to its end: the kernel jump or the firmware's Exit,
    // both of which stop the (fake) processor.
    void run() { EXPECT_THROW(efi_stub_entry(handle, efi.systab, bp.get()), CpuHalted); }

    bool jumped() const { return host_kernel_jump_entry != 0; }
    // Exactly one Exit is expected; when there was none, that check has already failed and 0 is
    // returned instead of reading an empty list.
    efi_status_t exit_status() const
    {
        EXPECT_EQ(efi.exit_calls.size(), 1u);
        return efi.exit_calls.empty() ? 0 : efi.exit_calls[0].status;
    }
    // What the console showed, each CR LF as a line feed.
    std::string console() const
    {
        std::string out;
        for (char ch : efi.console_text())
            if (ch != '\r')
                out.push_back(ch);
        return out;
    }
    // The sequence's own RNG request: eight bytes for the seed (the random
    // seed table asks for more).
    size_t seed_requests() const
    {
        size_t n = 0;
        for (const auto &c : efi.rng_calls)
            n += c.size == 8;
        return n;
    }
    // The kernel's place: the one EfiLoaderCode allocation.
    u64 output() const
    {
        // The address asked for is the address the kernel gets, because the sequence picks the
        // place itself before it allocates. The result is 0 if no such request was made.
        for (const auto &c : efi.page_calls)
            if (c.memory_type == EFI_LOADER_CODE)
                return c.address_in;
        return 0;
    }
    // The virtual base, read back from the relocated site.
    u64 virt_base() const
    {
        u64 v;
        std::memcpy(&v, const_cast<FakeEfi &>(efi).bytes(output() + SITE, 8), 8);
        // The relocated site holds KERNEL_MAP_BASE plus the virtual base plus SITE; taking off the
        // two known parts leaves the base. The result has a meaning only after a run that placed
        // and relocated the kernel.
        return v - KERNEL_MAP_BASE - SITE;
    }
    // The revision is the word at offset 8 of the table header, with the major version in its
    // upper 16 bits: 0x20000 is 2.0 and 0x20001 the next one up. The vendor pointer's offset
    // depends on the firmware layout.
    void set_vendor(const std::u16string &vendor, u32 revision)
    {
        const u64 s = efi.alloc_fw((vendor.size() + 1) * 2);
        std::memcpy(efi.bytes(s, vendor.size() * 2), vendor.data(), vendor.size() * 2);
        efi.put_ptr(efi.systab + (GetParam() ? EFI_ST_FW_VENDOR.off64 : EFI_ST_FW_VENDOR.off32), s);
        *efi.at<u32>(efi.systab + 8) = revision;
    }
};

// Positions matter to FailCase too: steps_run is the failing step's place in this list, such as 8
// for exit_boot.
const std::vector<std::string> ALL_STEPS = {"setup_5level", "make_executable", "initrd",    "tpm_log",
                                            "pci_roms",     "apple_properties", "memory_acceptance",
                                            "exit_boot",    "leave_5level"};

TEST_P(StubMain, RunsEveryStepInOrderAndEntersTheKernel)
{
    set_cmdline("console=ttyS0 nokaslr");
    bp->secure_boot = 0;
    run();
    EXPECT_EQ(steps().log, ALL_STEPS);
    ASSERT_TRUE(jumped()) << console();
    EXPECT_TRUE(efi.exit_calls.empty());
    const u64 out = output();
    EXPECT_EQ(out % 0x1000000, 0u);
    EXPECT_GE(out, RAM_BASE);
    EXPECT_EQ(host_kernel_jump_entry, out + 0x80);
    EXPECT_EQ(host_kernel_jump_bp, bp.get());
    EXPECT_EQ(current_boot_params, bp.get());
    // The allocation: EfiLoaderCode, the 2 MiB-rounded size of the payload.
    ASSERT_EQ(efi.page_calls.size(), 1u);
    EXPECT_EQ(efi.page_calls[0].pages, 0x400000 / EFI_PAGE_SIZE);
    // The kernel text is made executable, from the output on.
    ASSERT_EQ(steps().exec_ranges.size(), 1u);
    EXPECT_EQ(steps().exec_ranges[0].first, out);
    EXPECT_EQ(steps().exec_ranges[0].second, 0x1000000u);
    // The hand-over path has no LOADED_IMAGE; the soft limit is the zero page's.
    EXPECT_EQ(steps().initrd_image, 0u);
    EXPECT_EQ(steps().initrd_hard_limit, ~0ull);
    // Secure Boot state read from the firmware.
    EXPECT_NE(bp->secure_boot, 0);
    EXPECT_NE(std::find(efi.get_var_log.begin(), efi.get_var_log.end(), u"SecureBoot"), efi.get_var_log.end());
    EXPECT_EQ(virt_base(), PAYLOAD_PHYS_BASE);
}

TEST_P(StubMain, NokaslrAsksNoRandomnessAndKeepsTheLinkBase)
{
    // mem= is a word that vetoes physical randomisation, yet no KASLR message may appear, since
    // nokaslr has already turned randomisation off.
    set_cmdline("nokaslr mem=1G");
    run();
    ASSERT_TRUE(jumped());
    EXPECT_EQ(seed_requests(), 0u);
    EXPECT_EQ(virt_base(), PAYLOAD_PHYS_BASE);
    EXPECT_EQ(console().find("KASLR"), std::string::npos) << console();
    EXPECT_EQ(output(), RAM_BASE) << "seed 0 takes the first slot";
}

TEST_P(StubMain, RandomisationUsesTheFirmwareRngAndMovesTheBase)
{
    // 0xa0 0xa1 ... as the seed: a high half far from zero.
    run();
    ASSERT_TRUE(jumped());
    EXPECT_EQ(seed_requests(), 1u);
    const u64 v = virt_base();
    EXPECT_EQ(v % 0x1000000, 0u);
    EXPECT_GE(v, PAYLOAD_PHYS_BASE);
    // The image must end inside the kernel mapping, not just begin there.
    EXPECT_LE(v + MEM_SPAN, KERNEL_MAP_SIZE);
}

TEST_P(StubMain, QuietHidesTheVetoMessageButTheVetoHolds)
{
    set_cmdline("quiet memmap=4G");
    run();
    ASSERT_TRUE(jumped());
    // quiet changes only what is printed; the kernel still takes the first slot and the veto word
    // is still recorded.
    EXPECT_EQ(output(), RAM_BASE);
    EXPECT_STREQ(kaslr_veto_option, "memmap=");
    EXPECT_EQ(console().find("detected"), std::string::npos) << console();
}

TEST_P(StubMain, VetoWordIsReportedAtInfoLevel)
{
    set_cmdline("mem=1G");
    run();
    ASSERT_TRUE(jumped());
    EXPECT_NE(console().find("EFI stub: mem= detected on the kernel command line - disabling physical KASLR\n"),
              std::string::npos)
        << console();
    EXPECT_EQ(output(), RAM_BASE);
}

TEST_P(StubMain, OldAmiFirmwareKeepsTheVirtualBaseRandom)
{
    // 0x20000 is the last revision counted as old. efi=debug is needed to make the DEBUG line
    // visible, and mem=1G is there to show that no second reason is looked for.
    set_vendor(u"American Megatrends", 0x20000);
    set_cmdline("efi=debug mem=1G");
    run();
    ASSERT_TRUE(jumped());
    const std::string c = console();
    EXPECT_NE(c.find("EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n"),
              std::string::npos)
        << c;
    EXPECT_EQ(c.find("detected on the kernel command line"), std::string::npos) << "the veto test is skipped";
    EXPECT_EQ(output(), RAM_BASE);
    // One seed request remains because the virtual base is still randomised.
    EXPECT_EQ(seed_requests(), 1u);
}

TEST_P(StubMain, NewerAmiFirmwareRunsTheVetoTestInstead)
{
    // One above the limit of the previous test, so the vendor name alone does not switch physical
    // randomisation off.
    set_vendor(u"American Megatrends", 0x20001);
    set_cmdline("efi=debug mem=1G");
    run();
    ASSERT_TRUE(jumped());
    EXPECT_EQ(console().find("AMI firmware"), std::string::npos);
    EXPECT_NE(console().find("mem= detected"), std::string::npos);
}

TEST_P(StubMain, VetoWordAfterTheSameWordInsideAnother)
{
    // iomem=relaxed contains mem= in the middle of a word. A search that gave up at the first hit
    // would miss the real mem=4G after it.
    set_cmdline("root=/dev/sda1 iomem=relaxed mem=4G");
    run();
    ASSERT_TRUE(jumped());
    EXPECT_STREQ(kaslr_veto_option, "mem=");
    EXPECT_NE(console().find("EFI stub: mem= detected on the kernel command line - disabling physical KASLR\n"),
              std::string::npos)
        << console();
    EXPECT_EQ(output(), RAM_BASE);
}

TEST_P(StubMain, AmiDebugLineHiddenAtTheDefaultThreshold)
{
    set_vendor(u"American Megatrends", 0x10000);
    run();
    ASSERT_TRUE(jumped());
    EXPECT_EQ(console().find("AMI firmware"), std::string::npos);
    // The line is not shown without efi=debug, but its effect on the placement remains.
    EXPECT_EQ(output(), RAM_BASE);
}

TEST_P(StubMain, MemEncryptOnSetsTheLoadFlag)
{
    set_cmdline("mem_encrypt=on");
    run();
    ASSERT_TRUE(jumped());
    EXPECT_TRUE(bp->hdr.xloadflags & XLF_MEM_ENCRYPTION);
}

TEST_P(StubMain, MemEncryptOffLeavesTheLoadFlag)
{
    set_cmdline("mem_encrypt=off");
    run();
    ASSERT_TRUE(jumped());
    EXPECT_FALSE(bp->hdr.xloadflags & XLF_MEM_ENCRYPTION);
}

TEST_P(StubMain, NoCommandLineAtAll)
{
    run();
    ASSERT_TRUE(jumped());
    EXPECT_EQ(kaslr_veto_option, nullptr);
}

// A command line the stub cannot reach to its NUL counts as none: the veto
// word and "nokaslr" on it are not seen. Nothing is mapped at or past the
// limit: 2^47 on 64-bit firmware (no address width reported), 4 GiB on
// 32-bit firmware, where the stub runs on the 32-bit head's identity map of
// the first 4 GiB. On the identity-mapped fake a read there faults.
TEST_P(StubMain, CommandLineThatMayNotBeFollowedIsNone)
{
    const u64 TOP = GetParam() ? 1ull << 47 : 1ull << 32;
    const struct {
        const char *name;
        u64 addr;
        const char *line; // mapped at addr, without a NUL of its own
        bool seen;
    } cases[] = {
        {"not canonical", 0x4141414141414141ull, nullptr, false},
        {"at the limit", TOP, nullptr, false},
        {"no NUL before the limit", TOP - 16, "nokaslr mem=1G x", false},
        {"its NUL the last byte below the limit", TOP - 16, "nokaslr mem=1G \0", true},
    };
    char line[16];
    fake_phys_map(TOP - 16, line, sizeof line);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_run();
        if (c.line)
            std::memcpy(line, c.line, sizeof line);
        bp->hdr.cmd_line_ptr = (u32)c.addr;
        bp->ext_cmd_line_ptr = (u32)(c.addr >> 32);
        run();
        ASSERT_TRUE(jumped()) << console();
        EXPECT_EQ(seed_requests(), c.seen ? 0u : 1u);
        if (c.seen) {
            EXPECT_STREQ(kaslr_veto_option, "mem=");
        } else {
            EXPECT_EQ(kaslr_veto_option, nullptr);
        }
    }
}

TEST_P(StubMain, LoaderSecureBootValueStays)
{
    bp->secure_boot = 3;
    run();
    ASSERT_TRUE(jumped());
    EXPECT_EQ(bp->secure_boot, 3);
    for (const std::u16string &name : efi.get_var_log)
        EXPECT_NE(name, u"SecureBoot") << "the state is not read again";
}

TEST_P(StubMain, InitrdRecordFillsBothHalvesOfTheRamdiskFields)
{
    steps().give_initrd = true;
    // Low and high words go to separate fields: the address 0x123456789000 splits into 0x56789000
    // and 0x1234, the size 0x100000002 into 2 and 1.
    steps().initrd = {0x123456789000ull, 0x100000002ull};
    bp->hdr.initrd_addr_max = 0x7fffffff;
    run();
    ASSERT_TRUE(jumped());
    EXPECT_EQ(steps().initrd_soft_limit, 0x7fffffffu);
    EXPECT_EQ(bp->hdr.ramdisk_image, 0x56789000u);
    EXPECT_EQ(bp->ext_ramdisk_image, 0x1234u);
    EXPECT_EQ(bp->hdr.ramdisk_size, 2u);
    EXPECT_EQ(bp->ext_ramdisk_size, 1u);
}

TEST_P(StubMain, EmptyInitrdRecordLeavesTheRamdiskFields)
{
    steps().give_initrd = true;
    // A size of 0 makes the record count as no initrd, whatever address it carries.
    steps().initrd = {0x5000000, 0};
    run();
    ASSERT_TRUE(jumped());
    EXPECT_EQ(bp->hdr.ramdisk_image, 0u);
    EXPECT_EQ(bp->hdr.ramdisk_size, 0u);
}

TEST_P(StubMain, ScreenInfoIsRebuiltFromTheFirmware)
{
    // A loader's leftovers go; without GOP or UGA nothing replaces them.
    std::memset(&bp->screen_info, 0xee, sizeof(bp->screen_info));
    run();
    ASSERT_TRUE(jumped());
    const std::vector<u8> zero(sizeof(screen_info), 0);
    const u8 *si = reinterpret_cast<const u8 *>(&bp->screen_info);
    EXPECT_EQ(std::vector<u8>(si, si + sizeof(screen_info)), zero);
}

TEST_P(StubMain, BadSystemTableSignatureLeavesSilently)
{
    *efi.at<u64>(efi.systab) ^= 1;
    run();
    EXPECT_FALSE(jumped());
    EXPECT_EQ(exit_status(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(steps().log.empty());
}

TEST_P(StubMain, DxeTableWithABadSignatureIsIgnored)
{
    const u64 dxe = efi.alloc_fw(0x100);
    // One letter differs from "DXE_SERV", so the table is found by its GUID and then refused for
    // its signature.
    std::memcpy(efi.bytes(dxe, 8), "DXE_SERW", 8);
    static const u8 dxe_guid[16] = {0xba, 0x34, 0xad, 0x05, 0x02, 0x6f, 0x14, 0x42,
                                    0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9};
    efi.set_tables({{guid_of(dxe_guid), dxe}});
    run();
    ASSERT_TRUE(jumped());
    EXPECT_NE(console().find("EFI stub: WARNING: Ignoring DXE services table: invalid signature\n"),
              std::string::npos)
        << console();
    EXPECT_EQ(dxe_services_ptr, 0u);

    std::memcpy(efi.bytes(dxe, 8), "DXE_SERV", 8);
    // reset_run() clears the console but keeps the firmware's tables, so the corrected table is
    // found again and the absence of any DXE message refers to the second run alone.
    reset_run();
    run();
    EXPECT_EQ(dxe_services_ptr, dxe);
    EXPECT_EQ(console().find("DXE"), std::string::npos);
}

// Failures of the steps: messages in order and the status given to Exit.
struct FailCase {
    const char *name;
    const char *step;  // stand-in to fail, or null for a firmware-made failure
    efi_status_t status;
    std::vector<std::string> messages;
    size_t steps_run;  // stand-ins that ran, the failing one included
};

// The entry prints this line last, after any message of the step that failed.
const std::string FAILED = "EFI stub: ERROR: efi_stub_entry() failed!\n";

class StubMainFails : public StubMain {};

TEST_P(StubMainFails, StepFailuresEndInExitWithTheirStatus)
{
    // Making the kernel executable is part of decompression, so its failure carries the
    // decompression message with two steps run. An initrd failure adds no message of its own,
    // which leaves just the closing line.
    const FailCase cases[] = {
        {"5level", "setup_5level", EFI_OUT_OF_RESOURCES,
         {"EFI stub: ERROR: efi_setup_5level_paging() failed!\n", FAILED}, 1},
        {"executable", "make_executable", EFI_UNSUPPORTED,
         {"EFI stub: ERROR: Failed to decompress kernel\n", FAILED}, 2},
        {"initrd", "initrd", EFI_NOT_FOUND, {FAILED}, 3},
        {"exit_boot", "exit_boot", EFI_INVALID_PARAMETER, {"EFI stub: ERROR: exit_boot() failed!\n", FAILED}, 8},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset_run();
        bp->secure_boot = 2;
        // Must follow reset_run(), which clears the script.
        steps().status[c.step] = c.status;
        run();
        EXPECT_FALSE(jumped());
        EXPECT_EQ(exit_status(), c.status);
        ASSERT_EQ(efi.exit_calls.size(), 1u);
        EXPECT_EQ(efi.exit_calls[0].handle, handle);
        // An equal count also shows that nothing ran after the failing step.
        EXPECT_EQ(steps().log.size(), c.steps_run);
        std::string want;
        for (const std::string &m : c.messages)
            want += m;
        EXPECT_EQ(console(), want);
        EXPECT_TRUE(efi.freed_pages.empty()) << "only a decompression failure frees the kernel's pages";
    }
}

TEST_P(StubMainFails, FailureAfterExitBootServicesHaltsWithoutFirmwareCalls)
{
    // Boot services may be gone: neither the console nor Exit is used.
    steps().status["exit_boot"] = EFI_BUFFER_TOO_SMALL;
    steps().exit_reached = true;
    bp->secure_boot = 2;
    run();
    EXPECT_FALSE(jumped());
    EXPECT_TRUE(efi.exit_calls.empty());
    EXPECT_EQ(console(), "");
    EXPECT_EQ(steps().log.back(), "exit_boot");
}

TEST_P(StubMainFails, OptionParseFailure)
{
    // The first pool request is refused, and in this run it is the one made while the options are
    // parsed.
    efi.pool_script = {EFI_OUT_OF_RESOURCES};
    set_cmdline("quiet");
    run();
    EXPECT_EQ(exit_status(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to parse options\n" + FAILED);
    EXPECT_EQ(steps().log, std::vector<std::string>{"setup_5level"});
}

TEST_P(StubMainFails, NoRoomForTheKernel)
{
    efi.memmap.clear();
    // 0x200 pages are 2 MiB, half of the 4 MiB the payload needs, so no slot exists.
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, RAM_BASE, 0x200);
    bp->secure_boot = 2;
    run();
    EXPECT_EQ(exit_status(), EFI_NOT_FOUND);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to decompress kernel\n" + FAILED);
    EXPECT_EQ(steps().log, std::vector<std::string>{"setup_5level"});
}

TEST_P(StubMainFails, KernelAbove4GiBIsOutOfReachOn32BitFirmware)
{
    efi.memmap.clear();
    // The map's only free memory now starts at 4 GiB. On 64-bit firmware the kernel takes the
    // first slot there, an exact address thanks to nokaslr. In the 32-bit layout the range does
    // not count, and no allocation is even tried.
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000000ull, RAM_SIZE / EFI_PAGE_SIZE);
    efi.back_pages = GetParam();
    set_cmdline("nokaslr");
    run();
    if (GetParam()) {
        EXPECT_TRUE(jumped());
        EXPECT_EQ(output(), 0x100000000ull);
    } else {
        EXPECT_EQ(exit_status(), EFI_NOT_FOUND);
        EXPECT_TRUE(efi.page_calls.empty());
    }
}

TEST_P(StubMainFails, DecompressionFailureFreesThePagesAndWarns)
{
    std::vector<u8> member = gzip_member(build_payload(fixture_kernel()));
    // The ten bytes before it are gzip's fixed header, which stays intact, so the damage shows up
    // only while inflating.
    member[10] ^= 0xff; // the deflate stream's first block header
    install_payload(member);
    bp->secure_boot = 2;
    run();
    EXPECT_EQ(exit_status(), EFI_LOAD_ERROR);
    const std::string c = console();
    const size_t warn = c.find("EFI stub: WARNING: Decompression failed: ");
    const size_t err = c.find("EFI stub: ERROR: Failed to decompress kernel\n");
    EXPECT_NE(warn, std::string::npos) << c;
    EXPECT_LT(warn, err);
    EXPECT_EQ(c.substr(c.size() - FAILED.size()), FAILED);
    ASSERT_EQ(efi.freed_pages.size(), 1u);
    // Address and page count must match the allocation, here 0x400000 / 4096 = 1024 pages.
    EXPECT_EQ(efi.freed_pages[0].first, output());
    EXPECT_EQ(efi.freed_pages[0].second, 0x400000 / EFI_PAGE_SIZE);
    EXPECT_EQ(steps().log, std::vector<std::string>{"setup_5level"});
}

INSTANTIATE_BOTH_LAYOUTS(StubMain);
INSTANTIATE_BOTH_LAYOUTS(StubMainFails);

TEST(KaslrVeto, AnyOccurrenceAfterWhitespaceInTableOrder)
{
    // A veto word counts only at the start of the line or after whitespace, and byte 0xa0 is
    // whitespace too. Candidates are tried in table order, so "memmap=4G mem=1G" gives mem=. The
    // equals sign belongs to the word: hugepagesz=1G does not match hugepages=.
    const struct {
        const char *cmdline;
        const char *want;
    } cases[] = {
        // A word also counts when an earlier occurrence sits inside another word.
        {"foomem=1 mem=2", "mem="},
        {"iomem=relaxed mem=4G", "mem="},
        {"root=/dev/sda1 iomem=relaxed mem=4G", "mem="},
        {"xefi_fake_mem=1 mem=2G", "mem="},
        {"xmemmap=1 ymemmap=2 memmap=3", "memmap="},
        {"iomem=relaxed foomem=1", nullptr},
        {"quiet memmap=4G", "memmap="},
        {"memmap=4G mem=1G", "mem="},      // table order, not command-line order
        {"mem=1G", "mem="},                // at the start
        {"a\tefi_fake_mem=1", "efi_fake_mem="},
        {"a\xa0hugepages=2", "hugepages="},
        {"hugepagesz=1G", nullptr},
        {"xhugepages=1 hugepages=2", "hugepages="},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        const char *got = efi_find_kaslr_veto(c.cmdline);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.cmdline;
        else
            EXPECT_EQ(got, nullptr) << c.cmdline;
    }
    // A null command line is valid input and holds no veto word.
    EXPECT_EQ(efi_find_kaslr_veto(nullptr), nullptr);
}

TEST(KaslrVirtBase, SeedHighHalfScalesOverTheKernelMapping)
{
    // The image's constants: memory span 0x242c000.
    const u64 span = 0x242c000;
    // Only the seed's high half counts: with it at 0 the base is the lowest one, 0x1000000. The
    // top seed gives 0x3d000000, and 0x80000000 lands midway: (0x1000000 + 0x3d000000) / 2 =
    // 0x1f000000.
    EXPECT_EQ(efi_kaslr_virt_base(0xffffffff00000000ull, span), 0x3d000000u);
    EXPECT_EQ(efi_kaslr_virt_base(0x00000000ffffffffull, span), 0x1000000u);
    EXPECT_EQ(efi_kaslr_virt_base(0x8000000000000000ull, span), 0x1000000u + 0x1e000000u);
    // The step divides 0xffffffff evenly into 255 parts, so the 256 seeds include both ends; hi is
    // 64 bits wide, so the last increment does not wrap and the loop ends.
    for (u64 hi = 0; hi <= 0xffffffffull; hi += 0x01010101) {
        const u64 v = efi_kaslr_virt_base(hi << 32, span);
        EXPECT_EQ(v % 0x1000000, 0u);
        // 0x2600000 is the span 0x242c000 rounded up to a multiple of 2 MiB.
        EXPECT_LE(v + 0x2600000, KERNEL_MAP_SIZE);
    }
}

} // namespace
