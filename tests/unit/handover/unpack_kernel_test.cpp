// unpack_kernel's own decisions, with placement, the ACPI search, memory
// acceptance, the payload loader and the IDT load replaced by recording
// fakes; the command line, the console, the scrub, the port table and the
// TDX probe are the real ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_params.h"
#include "console.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "fake_ports.h"
#include "fake_services.h"
#include "heap.h"
#include "payload.h"
#include "port_io.h"
#include "tdx.h"
#include "unpack_kernel.h"

namespace {

constexpr u64 CMDLINE_PHYS = 0x20000;
constexpr u64 TEXT_PHYS = 0xb8000;
constexpr u64 HEAP_PHYS = 0x3a00000; // where a moved image's heap would lie
constexpr u64 OUTPUT = 0x1000000;
// This build's sizes: needed = round_up(max(output, span), 2 MiB).
constexpr u32 OUTPUT_SIZE = 0x24f0c50;
constexpr u64 MEM_SIZE = 0x242c000;
// The output size is the larger of the two: max(0x24f0c50, 0x242c000) = 0x24f0c50, which lies
// between 0x2400000 and 0x2600000 and so rounds up to the latter.
constexpr u64 NEEDED = 0x2600000;
// The first test compares this array's address with the input that placement receives. The fake
// placement and the fake loader do not read the bytes.
const u8 payload_bytes[16] = {0x1f, 0x8b, 0x08};

class UnpackKernel : public ::testing::Test {
protected:
    alignas(16) boot_params bp{};
    char cmdline[2048]{};
    u8 text[80 * 25 * 2]{};

    // Puts the fakes and the unpacker's globals back to a known start. Table tests also call it by
    // hand for each row, and it does not touch bp, cmdline or text, so those tests clear what they
    // need of these themselves. Anything set on the fakes or the payload globals has to come after
    // this call.
    void SetUp() override
    {
        fake_cpu_reset();
        fake_phys_reset();
        fake_ports_install();
        fake_ports().on_read = [](u16) -> u8 { return 0x20; }; // transmitter ready
        fake_services_reset();
        uart_base = 0;
        text_memory = 0;
        crtc_port = 0;
        screen_cols = screen_lines = 0;
        heap_base = heap_limit = heap_next = 0;
        heap_live = 0;
        current_boot_params = nullptr;
        unpack_heap_test_address = HEAP_PHYS;
        payload_data = payload_bytes;
        payload_input_size = 0xad266b;
        payload_output_size = OUTPUT_SIZE;
        payload_mem_size = MEM_SIZE;
        fake_phys_map(CMDLINE_PHYS, cmdline, sizeof(cmdline));
        fake_phys_map(TEXT_PHYS, text, sizeof(text));
    }

    void set_cmdline(const char *s)
    {
        // strncpy fills the rest of its 2047 bytes with zeros, so a shorter line leaves nothing of
        // a longer one before it, and the last byte of the array keeps its initial NUL.
        std::strncpy(cmdline, s, sizeof(cmdline) - 1);
        bp.hdr.cmd_line_ptr = u32(CMDLINE_PHYS);
    }

    // Places the kernel at (output, virt) as a randomising placement would.
    void place_at(u64 output, u64 virt)
    {
        // The values are captured by copy because the hook runs later, inside unpack_kernel, when
        // this function's parameters are gone. fake_services_reset drops the hook, so place_at
        // must follow SetUp.
        fake_services().on_place = [output, virt](u64 *o, u64 *v) {
            *o = output;
            *v = virt;
        };
    }

    // The text written to COM1 after the UART was programmed (the divisor
    // byte goes to the same port), without carriage returns.
    static std::string serial_text()
    {
        // Each write to the line control register, 0x3fb, throws away what was gathered so far.
        // The writes 0x3fb, divisor to 0x3f8, 0x3fb, 'A' to 0x3f8 therefore give "A". If the UART
        // is never programmed, every byte sent to 0x3f8 counts as text.
        std::string s;
        for (const PortWrite &w : fake_ports().writes) {
            if (w.port == 0x3fb)
                s.clear();
            else if (w.port == 0x3f8 && w.value != '\r')
                s.push_back(char(w.value));
        }
        return s;
    }
};

TEST_F(UnpackKernel, ReturnsTheEntryAndHandsTheZeroPageOverUnchangedWhenNotRandomised)
{
    set_cmdline("root=/dev/sda1");
    bp.hdr.loadflags = LOADED_HIGH | KASLR_FLAG | CAN_USE_HEAP; // stale flag from a loader
    bp.hdr.xloadflags = 0x3f;
    bp.acpi_rsdp_addr = 0xdead0000;
    fake_services().rsdp = 0;
    fake_services().load_offset = 0x80;

    EXPECT_EQ(unpack_kernel(&bp, OUTPUT), OUTPUT + 0x80);

    const FakeServices &fs = fake_services();
    EXPECT_EQ(fs.calls, (std::vector<std::string>{"rsdp_locate", "kaslr_place", "unaccepted_table_find",
                                                  "decompress_and_load", "idt_drop"}));
    EXPECT_EQ(current_boot_params, &bp);
    EXPECT_EQ(bp.hdr.loadflags, LOADED_HIGH | CAN_USE_HEAP);
    EXPECT_EQ(bp.hdr.xloadflags, 0x3f);
    EXPECT_EQ(bp.acpi_rsdp_addr, 0u) << "the search result is stored even when it found nothing";
    // Placement sees the payload in the running image and the needed size.
    EXPECT_EQ(fs.place_input, reinterpret_cast<uptr>(payload_bytes));
    EXPECT_EQ(fs.place_input_size, 0xad266bu);
    EXPECT_EQ(fs.place_output_in, OUTPUT);
    EXPECT_EQ(fs.place_size, NEEDED);
    EXPECT_EQ(fs.place_virt_in, PAYLOAD_PHYS_BASE);
    // No relocation: the loader gets the link base as the virtual base.
    EXPECT_EQ(fs.load_output, OUTPUT);
    EXPECT_EQ(fs.load_virt, PAYLOAD_PHYS_BASE);
    EXPECT_EQ(fs.load_error_fn, &report_fatal);
    EXPECT_EQ(heap_base, HEAP_PHYS);
    EXPECT_EQ(heap_limit, HEAP_PHYS + UNPACK_HEAP_SIZE);
}

TEST_F(UnpackKernel, UsesThePlacementChoiceAndPrintsNothingOnSuccess)
{
    set_cmdline("earlyprintk=serial");
    bp.screen_info.orig_video_mode = 3;
    bp.screen_info.orig_video_cols = 80;
    bp.screen_info.orig_video_lines = 25;
    fake_services().rsdp = 0xf5a40;
    place_at(0x7a000000, 0x2e400000);
    fake_services().load_offset = 0x80;

    // The entry is the physical output plus the loader's offset, 0x7a000000 + 0x80; the virtual
    // base 0x2e400000 plays no part in it.
    EXPECT_EQ(unpack_kernel(&bp, OUTPUT), 0x7a000080u);
    EXPECT_EQ(fake_services().load_output, 0x7a000000u);
    EXPECT_EQ(fake_services().load_virt, 0x2e400000u);
    EXPECT_EQ(bp.acpi_rsdp_addr, 0xf5a40u);
    // This check gives the empty serial text below its meaning: the port was set up, so the
    // silence is not due to a disabled console. The 80x25 geometry set above does the same for the
    // text screen.
    EXPECT_EQ(uart_base, 0x3f8) << "earlyprintk=serial sets up COM1";
    EXPECT_EQ(serial_text(), "");
    for (u8 b : text)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, 0);
}

// The rows fit a comparison of where each option first occurs. In "mem_encrypt=on mem_encrypt=off
// mem_encrypt=on" the first "on" is at position 1 and the first "off" at 16, so "off" wins
// although another "on" follows. With "off" at 1 and "on" at 17 the flag is set.
TEST_F(UnpackKernel, MemoryEncryptionFlagFollowsTheLaterFirstOccurrence)
{
    struct Case {
        const char *cmdline; // null: the zero page has no command line
        bool set;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"quiet", false},
        {"mem_encrypt=on", true},
        {"mem_encrypt=off", false},
        {"mem_encrypt=off mem_encrypt=on", true},
        {"mem_encrypt=on mem_encrypt=off", false},
        {"mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
        {"quiet mem_encrypt=on nokaslr", true},
        {"mem_encrypt=onx", false},
    };
    for (const Case &c : cases) {
        SetUp();
        // SetUp leaves the zero page alone. Without this the row with no command line would keep
        // an earlier cmd_line_ptr, and a flag set by one row would carry over to the next.
        bp = boot_params{};
        std::memset(cmdline, 0, sizeof(cmdline));
        if (c.cmdline)
            set_cmdline(c.cmdline);
        bp.hdr.xloadflags = 0x3f;
        unpack_kernel(&bp, OUTPUT);
        // 0xbf is 0x3f with bit 7 added; the six low bits from the loader must stay.
        EXPECT_EQ(bp.hdr.xloadflags, c.set ? 0xbf : 0x3f) << (c.cmdline ? c.cmdline : "(no command line)");
    }
}

// Mode 7 selects the monochrome buffer and CRT controller port, and the other modes listed select
// the colour pair. The geometry is copied as given, zeros included. SetUp maps only the buffer at
// 0xb8000, so for mode 7 just the chosen address is checked.
TEST_F(UnpackKernel, ScreenFollowsTheVideoMode)
{
    struct Case {
        u8 mode, cols, lines;
        uptr memory;
        u16 crtc;
    } cases[] = {
        {7, 80, 25, 0xb0000, 0x3b4},
        {3, 80, 25, 0xb8000, 0x3d4},
        {3, 132, 43, 0xb8000, 0x3d4},
        {0, 0, 0, 0xb8000, 0x3d4}, // no screen at all
        {0x70, 80, 0, 0xb8000, 0x3d4},
    };
    for (const Case &c : cases) {
        SetUp();
        bp = boot_params{};
        bp.screen_info.orig_video_mode = c.mode;
        bp.screen_info.orig_video_cols = c.cols;
        bp.screen_info.orig_video_lines = c.lines;
        unpack_kernel(&bp, OUTPUT);
        SCOPED_TRACE(int(c.mode));
        EXPECT_EQ(text_memory, c.memory);
        EXPECT_EQ(crtc_port, c.crtc);
        EXPECT_EQ(screen_cols, c.cols);
        EXPECT_EQ(screen_lines, c.lines);
    }
}

TEST_F(UnpackKernel, DestinationChecksHaltWithTheirMessagesBeforeAnythingIsUnpacked)
{
    // The rows pin both the limits and the order of the checks. "Too large" depends on the heap
    // address: 0x400000000000 is 2^46 and fails, while 1 MiB less passes. For the virtual end,
    // 0x3da00000 + 0x2600000 = 0x40000000 passes; 0x3dc00000 is still 2 MiB aligned but ends at
    // 0x40200000 and fails. 0x3dd00000 is both misaligned and too high, and the alignment message
    // comes first.
    struct Case {
        u64 output, virt, heap;
        const char *message; // null: accepted
    } cases[] = {
        {0x1100000, 0x1000000, HEAP_PHYS, "Destination physical address inappropriately aligned"},
        {0x1000000 + 0x1000, 0x1000000, HEAP_PHYS, "Destination physical address inappropriately aligned"},
        // Both misaligned: the physical check comes first.
        {0x1100000, 0x1100000, HEAP_PHYS, "Destination physical address inappropriately aligned"},
        {0x2000000, 0x1100000, HEAP_PHYS, "Destination virtual address inappropriately aligned"},
        {0x2000000, 0x1000000, 0x400000000000, "Destination address too large"},
        {0x2000000, 0x1000000, 0x3ffffff00000, nullptr},
        // The virtual end exactly at 1 GiB is accepted; 2 MiB more is not.
        {0x2000000, 0x40000000 - NEEDED, HEAP_PHYS, nullptr},
        {0x2000000, 0x40000000 - NEEDED + 0x200000, HEAP_PHYS,
         "Destination virtual address is beyond the kernel mapping area"},
        // A misaligned virtual base beyond the area reports the alignment.
        {0x2000000, 0x40000000 - NEEDED + 0x300000, HEAP_PHYS,
         "Destination virtual address inappropriately aligned"},
    };
    for (const Case &c : cases) {
        SetUp();
        bp = boot_params{};
        set_cmdline("earlyprintk=serial");
        unpack_heap_test_address = c.heap;
        place_at(c.output, c.virt);
        // With the table present, a check made too late would let unaccepted_accept_range into the
        // log, where the loop below would find it.
        fake_services().unaccepted_table = true;
        SCOPED_TRACE(c.message ? c.message : "accepted");
        if (!c.message) {
            EXPECT_NO_THROW(unpack_kernel(&bp, OUTPUT));
            EXPECT_EQ(fake_services().load_output, c.output);
            continue;
        }
        // The fake processor throws CpuHalted where the real one would stop, which lets the test
        // go on to inspect the output and the log.
        EXPECT_THROW(unpack_kernel(&bp, OUTPUT), CpuHalted);
        EXPECT_EQ(serial_text(), std::string("\n\n") + c.message + "\n\n -- System halted");
        for (const std::string &call : fake_services().calls) {
            EXPECT_NE(call, "unaccepted_accept_range");
            EXPECT_NE(call, "decompress_and_load");
        }
    }
}

TEST_F(UnpackKernel, UnalignedDefaultOutputHaltsWithoutPlacementChangingIt)
{
    // With randomisation off the entry's own output is checked as it is.
    set_cmdline("nokaslr earlyprintk=serial");
    // 0x1100000 is 1 MiB past a 2 MiB boundary. The fake placement does not look at "nokaslr"; the
    // output stays as passed because SetUp left on_place empty.
    EXPECT_THROW(unpack_kernel(&bp, 0x1100000), CpuHalted);
    EXPECT_EQ(serial_text(), "\n\nDestination physical address inappropriately aligned\n\n -- System halted");
}

TEST_F(UnpackKernel, AcceptsTheDestinationWindowFirstWhenMemoryIsUnaccepted)
{
    place_at(0x9e00000, 0x1000000);
    fake_services().unaccepted_table = true;
    unpack_kernel(&bp, OUTPUT);
    const FakeServices &fs = fake_services();
    EXPECT_EQ(fs.accept_start, 0x9e00000u);
    // The window covers the full needed size, 0x9e00000 + 0x2600000 = 0xc400000, not just the
    // payload's output size. It has to be accepted before the loader runs, since the loader writes
    // into it.
    EXPECT_EQ(fs.accept_end, 0x9e00000u + NEEDED);
    EXPECT_EQ(fs.calls, (std::vector<std::string>{"rsdp_locate", "kaslr_place", "unaccepted_table_find",
                                                  "unaccepted_accept_range", "decompress_and_load",
                                                  "idt_drop"}));
}

TEST_F(UnpackKernel, LoaderErrorsHaltThroughTheFatalReport)
{
    set_cmdline("earlyprintk=serial");
    fake_services().load_error = "Not a gzip file";
    // The fake loader passes the message to report_fatal, which ends in the CpuHalted exception,
    // so control never returns to unpack_kernel and idt_drop is not logged.
    EXPECT_THROW(unpack_kernel(&bp, OUTPUT), CpuHalted);
    EXPECT_EQ(serial_text(), "\n\nNot a gzip file\n\n -- System halted");
    EXPECT_EQ(fake_services().calls.back(), "decompress_and_load") << "no IDT drop after a fatal error";
}

// The rows cover the output size being larger, a span that is already a multiple of 2 MiB and
// stays 0x2400000, and an output one byte over that multiple, which goes up to 0x2600000.
TEST_F(UnpackKernel, NeededSizeIsTheLargerOfOutputAndSpanRoundedTo2MiB)
{
    struct Case {
        u32 output_size;
        u64 mem_size, needed;
    } cases[] = {
        {OUTPUT_SIZE, MEM_SIZE, NEEDED},
        {0x100000, 0x2400000, 0x2400000},
        {0x2400001, 0x100000, 0x2600000},
    };
    for (const Case &c : cases) {
        SetUp();
        bp = boot_params{};
        payload_output_size = c.output_size;
        payload_mem_size = c.mem_size;
        unpack_kernel(&bp, OUTPUT);
        EXPECT_EQ(fake_services().place_size, c.needed);
    }
}

// A nonzero sentinel means the loader did not clear the fields it does not know, so their contents
// cannot be relied on. kbd_status is wiped as such a field, while the setup header and the memory
// map count are kept.
TEST_F(UnpackKernel, ScrubsAZeroPageWhoseSentinelIsStillSet)
{
    bp.sentinel = 0xff;
    bp.kbd_status = 0x5a;
    bp.hdr.init_size = 0x258b000;
    bp.e820_entries = 3;
    unpack_kernel(&bp, OUTPUT);
    EXPECT_EQ(bp.sentinel, 0);
    EXPECT_EQ(bp.kbd_status, 0);
    EXPECT_EQ(bp.hdr.init_size, 0x258b000u);
    EXPECT_EQ(bp.e820_entries, 3);

    SetUp();
    bp = boot_params{};
    bp.kbd_status = 0x5a; // sentinel clear: the page is the loader's as it is
    unpack_kernel(&bp, OUTPUT);
    EXPECT_EQ(bp.kbd_status, 0x5a);
}

// SetUp does not reset port_io_ops, so the second half starts with the native functions still
// installed from the first. The TDX ones seen at the end were therefore put there by the second
// call.
TEST_F(UnpackKernel, InstallsNativePortsWhichATdxGuestReplaces)
{
    unpack_kernel(&bp, OUTPUT);
    EXPECT_EQ(port_io_ops.in8, &port_in8);
    EXPECT_EQ(port_io_ops.out8, &port_out8);
    EXPECT_EQ(port_io_ops.out16, &port_out16);

    SetUp();
    bp = boot_params{};
    // CPUID leaf 0x21: "IntelTDX    ".
    fake_cpu().set_cpuid(0x21, 0, 0, 0x65746e49, 0x20202020, 0x5844546c);
    unpack_kernel(&bp, OUTPUT);
    EXPECT_EQ(port_io_ops.in8, &tdx_port_in8);
    EXPECT_EQ(port_io_ops.out8, &tdx_port_out8);
    EXPECT_EQ(port_io_ops.out16, &tdx_port_out16);
}

} // namespace
