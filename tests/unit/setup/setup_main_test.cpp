// The main sequence: the header copy, the old command-line protocol, the
// heap, the fatal processor stop and the order of the BIOS steps.
#include "setup_fixture.h"

#include "setup_steps.h"

namespace {

// The fixture describes a PC on which the whole sequence runs through to the 32-bit jump. Tests
// change single facts or fields of header first and then call run(), which is what puts header
// where the setup reads it.
class SetupMain : public SetupTest {
protected:
    // Tests also call this in mid-test to start over, so it must assign again each header field
    // that a test may have changed.
    void SetUp() override
    {
        SetupTest::SetUp();
        fit_cpu();
        fake_bios().a20 = true;
        // Two usable ranges: 0 to 639 KiB, and 1 MiB up to 0x20000000, which is 512 MiB.
        fake_bios().e820 = {{0, 0x9fc00, 1}, {0x100000, 0x1ff00000, 1}};
        header.vid_mode = 0xffff;
        header.loadflags = CAN_USE_HEAP;
        header.heap_end_ptr = 0x5bc0;
        header.setup_move_size = 0x8000;
        header.code32_start = 0x100000;
        header.cmd_line_ptr = 0;
        fake_ports().on_read = [](u16) -> u8 { return 0; };
    }

    // Puts the header into the setup segment and runs the setup to its
    // jump into 32-bit code.
    ProtectedModeEntered run()
    {
        // The boot protocol places the header at offset 0x1f1 of the setup segment. Changes made
        // to the member after this copy have no effect on the run.
        std::memcpy(fake_rm_ptr(fake_bios().setup_seg, 0x1f1), &header, sizeof(header));
        // The jump to protected mode is modelled as an exception that carries the entry point and
        // the zero page address. Other exceptions, such as CpuHalted, pass through to the test.
        try {
            setup_main();
        } catch (const ProtectedModeEntered &pm) {
            return pm;
        }
        ADD_FAILURE() << "setup_main returned";
        return {};
    }

    // Places the old protocol's magic at offset 0x20 of the setup segment and the command line's
    // offset at 0x22.
    void old_protocol(u16 magic, u16 offset)
    {
        far_write16(fake_bios().setup_seg, 0x20, magic);
        far_write16(fake_bios().setup_seg, 0x22, offset);
    }

    setup_header header{};
};

TEST_F(SetupMain, CollectsTheFactsAndEntersThe32BitEntry)
{
    header.cmd_line_ptr = 0x20000;
    set_cmdline("quiet");
    fake_bios().shift_flags = 0x20;
    fake_bios().handlers[0x15] = [](bios_regs &r) {
        // Answers only when both the function and the signature in EDX match. The EAX reply ends
        // up in ist_info[0] and the EDX reply in ist_info[3].
        if (r.ax == 0xe980 && r.edx == 0x47534943) {
            r.eax = 0x47534943;
            r.ebx = 1, r.ecx = 2, r.edx = 3;
        }
    };

    ProtectedModeEntered pm = run();
    EXPECT_EQ(pm.entry, 0x100000u);
    EXPECT_EQ(pm.zero_page, (u32)fake_bios().setup_seg * 16 + setup_offset(&boot_params));

    EXPECT_EQ(std::memcmp(&boot_params.hdr, &header, sizeof(header)), 0);
    EXPECT_EQ(boot_params.kbd_status, 0x20);
    EXPECT_EQ(boot_params.ist_info[0], 0x47534943u);
    EXPECT_EQ(boot_params.ist_info[3], 3u);
    EXPECT_EQ(boot_params.screen_info.orig_video_cols, 80);
    EXPECT_EQ(boot_params.hdr.vid_mode, 0xffff);
    EXPECT_EQ(screen(), "");

    // The long-mode notice, then keyboard, IST and the typematic rate in
    // their places.
    std::vector<std::pair<u8, u16>> seen;
    // Video and disk calls are left out, so the list compares only the order of the remaining
    // services.
    for (const auto &c : fake_bios().calls)
        if (c.intno != 0x10 && c.intno != 0x13)
            seen.push_back({c.intno, c.in.ax});
    // One E820 call (this handler has no table), and A20 is already open:
    // no request for it.
    std::vector<std::pair<u8, u16>> want = {{0x15, 0xec00}, {0x15, 0xe820}, {0x15, 0xe801}, {0x15, 0x8800},
                                            {0x16, 0x0200}, {0x16, 0x0305}, {0x15, 0xe980}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(fake_bios_calls(0x15, 0xec)[0].bx, 2);
}

TEST_F(SetupMain, HeapEndsAtTheLoadersHeapOrBelowTheStack)
{
    header.cmd_line_ptr = 0x20000;
    set_cmdline("quiet");
    run();
    EXPECT_EQ(setup_heap_end, 0x5dc0u); // heap_end_ptr + 0x200

    SetUp();
    header.cmd_line_ptr = 0x20000;
    set_cmdline("quiet");
    // 0x5e00 - 0x400 = 0x5a00 is below the loader's 0x5dc0, so the stack sets the limit here.
    fake_bios().sp = 0x5e00;
    run();
    EXPECT_EQ(setup_heap_end, 0x5a00u); // stack - 1 KiB

    // A stack pointer below 1 KiB leaves no room, rather than a heap end
    // that wraps above the stack.
    SetUp();
    header.cmd_line_ptr = 0x20000;
    set_cmdline("quiet");
    fake_bios().sp = 0x3fc;
    run();
    EXPECT_LE(setup_heap_end, 0x3fcu);
    EXPECT_EQ(setup_heap_free(), 0u);
}

TEST_F(SetupMain, AncientLoaderWarnsAndLeavesTheHeapEmpty)
{
    header.loadflags = 0;
    header.cmd_line_ptr = 0x20000;
    set_cmdline("quiet");
    run();
    EXPECT_EQ(screen(), "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(setup_heap_end, (u32)fake_bios().setup_end);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 0);
}

TEST_F(SetupMain, EarlyConsoleNoticeWithDebugOrWithoutALine)
{
    run();
    // Only the start of the screen is compared here, so other output may follow the notice; the
    // two runs below compare the whole screen.
    EXPECT_EQ(screen().rfind("early console in setup code\r\n", 0), 0u);

    SetUp();
    header.cmd_line_ptr = 0x20000;
    set_cmdline("quiet debug");
    run();
    EXPECT_EQ(screen(), "early console in setup code\r\n");

    SetUp();
    header.cmd_line_ptr = 0x20000;
    set_cmdline("quiet");
    run();
    EXPECT_EQ(screen(), "");
}

TEST_F(SetupMain, SerialConsoleFromTheLineGetsTheNotice)
{
    header.cmd_line_ptr = 0x20000;
    set_cmdline("earlyprintk=serial,ttyS0,115200 debug quiet");
    // 0x3fd is the line status register of the port at 0x3f8, and bit 0x20 says that the
    // transmitter can take a byte. With 0 there, the UART would never look ready.
    fake_ports().on_read = [](u16 port) -> u8 { return port == 0x3fd ? 0x20 : 0; };
    run();
    EXPECT_EQ(setup_uart_base, 0x3f8u);
    std::vector<u8> tx = fake_port_bytes(0x3f8);
    std::string text(tx.begin() + 1, tx.end()); // after the divisor byte
    EXPECT_EQ(text, "early console in setup code\r\n");
}

// In the cases with in_setup_segment set, the expected address is computed from the segment and
// offset, and expect is not looked at. In the others expect is compared as it stands, so 0 means
// that the pointer stays 0.
struct OldLineCase {
    const char *what;
    u32 cmd_line_ptr;
    u16 magic, offset;
    u32 expect; // 0: relative to the setup segment, offset added
    bool in_setup_segment;
};

void PrintTo(const OldLineCase &c, std::ostream *os) { *os << c.what; }

class SetupOldLine : public SetupMain, public ::testing::WithParamInterface<OldLineCase> {};

TEST_P(SetupOldLine, OldProtocolFindsTheLine)
{
    const OldLineCase &c = GetParam();
    header.cmd_line_ptr = c.cmd_line_ptr;
    old_protocol(c.magic, c.offset);
    run();
    u32 want = c.in_setup_segment ? (u32)fake_bios().setup_seg * 16 + c.offset : c.expect;
    EXPECT_EQ(boot_params.hdr.cmd_line_ptr, want);
}

// The move size is 0x8000, so offset 0x3000 lies inside the setup segment, while 0x9000 is taken
// relative to 0x90000 and gives 0x99000. A pointer already in the header wins even when the old
// magic is right.
INSTANTIATE_TEST_SUITE_P(Lines, SetupOldLine, ::testing::Values(
    OldLineCase{"in_setup_segment", 0, 0xa33f, 0x3000, 0, true},
    OldLineCase{"beyond_move_size", 0, 0xa33f, 0x9000, 0x99000, false},
    OldLineCase{"wrong_magic", 0, 0xa33e, 0x3000, 0, false},
    OldLineCase{"pointer_given", 0x30000, 0xa33f, 0x3000, 0x30000, false}));

TEST_F(SetupMain, UnfitProcessorStopsBeforeAnyBiosFact)
{
    // The last argument clears the extended feature bits and with them long mode. The family stays
    // 6, which is why the message names an i686.
    fit_cpu("GenuineIntel", 0x07008161, 0);
    header.cmd_line_ptr = 0x20000;
    set_cmdline("quiet");
    std::memcpy(fake_rm_ptr(fake_bios().setup_seg, 0x1f1), &header, sizeof(header));
    EXPECT_THROW(setup_main(), CpuHalted);
    EXPECT_EQ(screen(), "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
                        "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    // No int 15h at all means that the stop comes even before the long-mode notice and the memory
    // map.
    EXPECT_TRUE(fake_bios_calls(0x15).empty());
}

} // namespace
