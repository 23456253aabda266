// EDD records and MBR signatures of the hard disks.
#include "setup_fixture.h"

#include <cctype>
#include <set>

#include "setup_steps.h"

namespace {

// The defaults describe a healthy disk with extensions and signature 0, so a test names just what
// differs.
struct Disk {
    bool edd = true;
    u16 sector_size = 512;
    bool readable = true;
    bool valid = true; // ends in 0xAA55
    u32 sig = 0;
};

class SetupEdd : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        // Some tests call SetUp again halfway through, on the same object, so disks and recordings
        // from the first half must be dropped here.
        disks.clear();
        read_linear.clear();
        param_size_seen = -1;
        boot_params.hdr.loadflags = CAN_USE_HEAP;
        boot_params.hdr.heap_end_ptr = 0x9600; // as a loader sets it
        // 0x9600 plus 0x200 is 0x9800. The two values are set apart because tests move the setup's
        // own heap end while the loader's field stays.
        setup_heap_end = 0x9800;               // and the setup's heap end from it
        fake_bios().handlers[0x13] = [this](bios_regs &r) { int13(r); };
    }

    void int13(bios_regs &r)
    {
        auto it = disks.find(r.dl);
        // A drive that is not in the map fails every function through the carry, which is how an
        // absent disk looks to the probe.
        if (it == disks.end())
            return; // carry stays set
        const Disk &d = it->second;
        switch (r.ah) {
        case 0x41:
            if (!d.edd)
                return;
            r.bx = 0xaa55;
            r.ah = 0x30;
            r.cx = 0x0007;
            r.eflags &= ~X86_EFLAGS_CF;
            break;
        case 0x48: {
            u8 *p = fake_rm_ptr(r.ds, r.si);
            // The first word of the buffer is the size the caller offers, so it is noted before
            // the answer is filled in.
            param_size_seen = p[0] | p[1] << 8;
            p[0x18] = (u8)d.sector_size;
            p[0x19] = (u8)(d.sector_size >> 8);
            r.eflags &= ~X86_EFLAGS_CF;
            break;
        }
        case 0x08:
            r.ch = 0x10;
            r.cl = 0xc0 | 63; // cylinder bits 8-9 set, 63 sectors
            r.dh = 15;
            r.eflags &= ~X86_EFLAGS_CF;
            break;
        case 0x02: {
            if (!d.readable)
                return;
            // Only reads that succeed are noted, so an unreadable disk leaves no trace in
            // read_linear.
            read_linear.push_back(fake_rm_linear(r.es, r.bx));
            // One sector from cylinder 0, head 0, sector 1, which is the MBR.
            EXPECT_EQ(r.ax, 0x0201);
            EXPECT_EQ(r.cx, 0x0001);
            EXPECT_EQ(r.dh, 0);
            u8 *p = fake_rm_ptr(r.es, r.bx);
            for (int i = 0; i < d.sector_size; i++)
                EXPECT_EQ(p[i], 0) << "buffer not cleared";
            // The BIOS writes one sector of the size it claims.
            if (d.sector_size >= 0x1bc)
                std::memcpy(p + 0x1b8, &d.sig, 4);
            // A disk that claims 256 bytes gets neither the signature at 0x1b8 nor the mark at
            // 0x1fe, since both lie past its sector.
            if (d.valid && d.sector_size >= 0x200)
                p[0x1fe] = 0x55, p[0x1ff] = 0xaa;
            r.eflags &= ~X86_EFLAGS_CF;
            break;
        }
        }
    }

    std::map<u8, Disk> disks;
    std::vector<u32> read_linear;
    int param_size_seen = -1;
};

TEST_F(SetupEdd, RecordsOfEveryDiskWithExtensions)
{
    set_cmdline("root=/dev/sda");
    disks[0x80] = Disk{true, 512, true, true, 0x11111111};
    disk_edd_collect();
    EXPECT_EQ(screen(), "Probing EDD (edd=off to disable)... ok\r\n");
    ASSERT_EQ(boot_params.eddbuf_entries, 1);
    // The record starts with the drive number, version and interface bits, followed by the old
    // geometry from function 08h: cylinder, head and sectors.
    const u8 *e = boot_params.eddbuf[0].bytes;
    EXPECT_EQ(e[0], 0x80);
    EXPECT_EQ(e[1], 0x30);
    EXPECT_EQ(e[2] | e[3] << 8, 0x0007);
    EXPECT_EQ(e[4] | e[5] << 8, 0x310); // 0x10 + (0xc0 << 2)
    EXPECT_EQ(e[6], 15);
    EXPECT_EQ(e[7], 63);
    EXPECT_EQ(param_size_seen, 74);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 1);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0x11111111u);
}

TEST_F(SetupEdd, SixRecordsAtMost)
{
    // Skipping the MBR reads leaves the record limit as the thing under test. The seventh disk,
    // 0x86, is dropped and 0x85 is last.
    set_cmdline("edd=skip");
    for (int i = 0; i < 7; i++)
        disks[(u8)(0x80 + i)] = Disk{};
    disk_edd_collect();
    EXPECT_EQ(boot_params.eddbuf_entries, 6);
    EXPECT_EQ(boot_params.eddbuf[5].bytes[0], 0x85);
}

TEST_F(SetupEdd, SignatureSlotsFollowDriveNumbers)
{
    set_cmdline("edd=on");
    disks[0x80] = Disk{true, 512, true, true, 0xaaaa0000};
    disks[0x81] = Disk{false, 512, true, false, 0xbbbb0001}; // no EDD, no 0xAA55
    disks[0x82] = Disk{true, 512, true, true, 0xcccc0002};
    disk_edd_collect();
    EXPECT_EQ(boot_params.eddbuf_entries, 2);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0xaaaa0000u);
    // Slot 1 belongs to drive 0x81 although that drive has no record and no 0xAA55 mark. Packing
    // the slots would credit its signature to another drive.
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[1], 0xbbbb0001u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[2], 0xcccc0002u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 3);
    // Drive 0x81 has no record and is read with 512-byte sectors.
    ASSERT_EQ(read_linear.size(), 3u);
    // The data segment starts at 0x10000 and the setup ends at 0x59c0 in it; a buffer below that
    // sum would overwrite the setup itself.
    for (u32 lin : read_linear) {
        EXPECT_EQ(lin % 512, 0u);
        EXPECT_GE(lin, 0x10000u + 0x59c0);
    }
}

TEST_F(SetupEdd, SectorBufferAlignsToTheSectorSizeAndStaysBelowTheHeapEnd)
{
    set_cmdline("edd=on");
    disks[0x80] = Disk{true, 4096, true, true, 0x12345678};
    // The setup's end, 0x59c0, rounds up to 0x6000 for 4096-byte sectors. The buffer then ends
    // exactly at 0x7000, which is still allowed.
    setup_heap_end = 0x7000; // 0x6000 + 4096 fits
    disk_edd_collect();
    ASSERT_EQ(read_linear.size(), 1u);
    EXPECT_EQ(read_linear[0], 0x16000u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0x12345678u);

    // The setup's own heap end counts, also where the loader's heap_end_ptr
    // lies beyond it (the stack sits below heap_end_ptr + 0x200).
    for (u32 heap_end : {0x6fffu, 0x5b00u}) {
        SetUp();
        set_cmdline("edd=on");
        disks[0x80] = Disk{true, 4096, true, true, 0x12345678};
        disks[0x81] = Disk{true, 512, true, true, 0x9abcdef0};
        setup_heap_end = heap_end;
        disk_edd_collect();
        // At 0x6fff the 4096-byte buffer is one byte too long, but the second disk's 512 bytes at
        // 0x5a00 fit, giving one read. At 0x5b00 even those, ending at 0x5c00, do not.
        EXPECT_EQ(read_linear.size(), heap_end == 0x6fff ? 1u : 0u) << std::hex << heap_end;
        EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0u);
    }
}

TEST_F(SetupEdd, SectorClaimedBelow512BytesStillGetsAWholeClearedBuffer)
{
    set_cmdline("edd=on");
    disks[0x80] = Disk{true, 256, true, true, 0x12345678};
    // A signed sector left behind where the buffer goes (0x10000 + 0x5a00).
    u8 *stale = &fake_bios().mem[0x15a00];
    // The clearing check in int13 covers just the 256 claimed bytes. Leftovers at 0x1b8 would pass
    // it and be reported as this disk's signature.
    std::memcpy(stale + 0x1b8, "\x11\x22\x33\x44", 4);
    stale[0x1fe] = 0x55, stale[0x1ff] = 0xaa;
    disk_edd_collect();
    ASSERT_EQ(read_linear, std::vector<u32>{0x15a00});
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0u);
    // The sector shows neither a signature nor the 0xAA55 mark, so the drive is not counted. A
    // marked sector with signature 0 does count, as in QuietOrNoLinePrintsNothing.
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 0);

    // Placed on a 512-byte boundary, where 256 would keep the heap start.
    SetUp();
    fake_bios().setup_end = 0x5b00;
    set_cmdline("edd=on");
    disks[0x80] = Disk{true, 256, true, true, 0x12345678};
    disk_edd_collect();
    EXPECT_EQ(read_linear, std::vector<u32>{0x15c00});

    // Room for 256 bytes but not for 512: no read.
    SetUp();
    set_cmdline("edd=on");
    disks[0x80] = Disk{true, 256, true, true, 0x12345678};
    // The buffer would run from 0x5a00 to 0x5c00, and this end is one byte short of that.
    setup_heap_end = 0x5a00 + 0x1ff;
    disk_edd_collect();
    EXPECT_TRUE(read_linear.empty());
}

TEST_F(SetupEdd, UnreadableSectorLeavesItsSlotEmpty)
{
    set_cmdline("");
    disks[0x80] = Disk{true, 512, false, true, 0x1};
    disks[0x81] = Disk{true, 512, true, true, 0x2};
    disk_edd_collect();
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0u);
    EXPECT_EQ(boot_params.edd_mbr_sig_buffer[1], 0x2u);
    // The count reaches to the last filled slot, so it includes the empty one of drive 0x80.
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 2);
}

struct EddArgCase {
    const char *line;
    bool probed;
    bool signatures;
};

// A case prints as its command line, every character that cannot stand in
// a test name turned into '_': "edd=off" prints as "edd_off".
void PrintTo(const EddArgCase &c, std::ostream *os)
{
    // The cast matters because isalnum is undefined for negative char values.
    for (const char *p = c.line; *p; p++)
        *os << (std::isalnum((unsigned char)*p) ? *p : '_');
}

class SetupEddArg : public SetupEdd, public ::testing::WithParamInterface<EddArgCase> {};

TEST_P(SetupEddArg, ValueChoosesTheScope)
{
    const EddArgCase &c = GetParam();
    set_cmdline(c.line);
    disks[0x80] = Disk{true, 512, true, true, 0x55};
    disk_edd_collect();
    EXPECT_EQ(boot_params.eddbuf_entries, c.probed ? 1 : 0);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, c.signatures ? 1 : 0);
    EXPECT_EQ(screen(), c.probed ? "Probing EDD (edd=off to disable)... ok\r\n" : "");
    if (!c.probed) {
        // With edd=off not even a screen call is made, so the test can demand an empty call list.
        EXPECT_TRUE(fake_bios().calls.empty());
    }
}

// Values must match whole: "offline" is not "off" and probes everything. A bare "edd" or an empty
// value also means the full probe.
INSTANTIATE_TEST_SUITE_P(Values, SetupEddArg, ::testing::Values(
    EddArgCase{"edd=off", false, false},
    EddArgCase{"edd=skip", true, false},
    EddArgCase{"edd=skipmbr", true, false},
    EddArgCase{"edd=skipmbrx", true, false}, // seven characters kept
    EddArgCase{"edd=offline", true, true},
    EddArgCase{"edd=on", true, true},
    EddArgCase{"edd=", true, true},
    EddArgCase{"edd", true, true}));

TEST_F(SetupEdd, QuietOrNoLinePrintsNothing)
{
    disks[0x80] = Disk{};
    set_cmdline("quiet");
    disk_edd_collect();
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(boot_params.eddbuf_entries, 1);

    SetUp();
    disks[0x80] = Disk{};
    // Without a line the quiet flag counts as given, so the probe runs in full but prints nothing.
    boot_params.hdr.cmd_line_ptr = 0;
    disk_edd_collect();
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 1);
}

TEST_F(SetupEdd, LineAtOneMiBProbesEverythingQuietly)
{
    // The line lies out of real-mode reach, so its edd=off is not seen and the case behaves like a
    // missing line.
    set_cmdline("edd=off", 0x100000);
    disks[0x80] = Disk{};
    disk_edd_collect();
    EXPECT_EQ(screen(), "");
    EXPECT_EQ(boot_params.eddbuf_entries, 1);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 1);
}

TEST_F(SetupEdd, NoHeapNoSignatures)
{
    set_cmdline("");
    // The sector buffer lives in the heap, so without CAN_USE_HEAP no MBR is read. The records go
    // straight into boot_params and are still collected.
    boot_params.hdr.loadflags = 0;
    disks[0x80] = Disk{};
    disk_edd_collect();
    EXPECT_EQ(boot_params.eddbuf_entries, 1);
    EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 0);
    EXPECT_TRUE(read_linear.empty());
}

} // namespace
