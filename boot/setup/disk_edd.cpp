// The disk facts: an EDD record for each hard disk the BIOS extensions
// know, and the MBR signature of each of the sixteen hard-disk numbers.
#include "bios_call.h"
#include "setup_console.h"
#include "setup_platform.h"
#include "setup_services.h"
#include "setup_steps.h"

namespace {

constexpr u8 FIRST_DRIVE = 0x80;
constexpr int DRIVES = 16;
constexpr int EDDMAXNR = 6;
constexpr u16 EDD_PARAMS_SIZE = 74;

// Offsets in the 82-byte record.
enum : int {
    EDD_DEVICE = 0,
    EDD_VERSION = 1,
    EDD_INTERFACE = 2,
    EDD_LEGACY_CYL = 4,
    EDD_LEGACY_HEAD = 6,
    EDD_LEGACY_SPT = 7,
    EDD_PARAMS = 8,
    EDD_SECTOR_SIZE = EDD_PARAMS + 0x18,
};

inline void put16(u8 *p, u16 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
inline u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

// The EDD record of a drive; false when the drive has no extensions.
bool edd_probe(u8 drive, struct edd_info *ei)
{
    u8 *b = ei->bytes;
    for (unsigned i = 0; i < sizeof(*ei); i++)
        b[i] = 0;

    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x41;
    in.bx = 0x55aa;
    in.dl = drive;
    bios_call(0x13, &in, &out);
    if ((out.eflags & X86_EFLAGS_CF) || out.bx != 0xaa55)
        return false;

    b[EDD_DEVICE] = drive;
    b[EDD_VERSION] = out.ah;
    put16(b + EDD_INTERFACE, out.cx);

    put16(b + EDD_PARAMS, EDD_PARAMS_SIZE);
    in.ah = 0x48;
    in.si = setup_offset(b + EDD_PARAMS);
    bios_call(0x13, &in, &out);

    in.ah = 0x08;
    in.es = 0;
    bios_call(0x13, &in, &out);
    if (!(out.eflags & X86_EFLAGS_CF)) {
        put16(b + EDD_LEGACY_CYL, (u16)(out.ch + ((out.cl & 0xc0) << 2)));
        b[EDD_LEGACY_HEAD] = out.dh;
        b[EDD_LEGACY_SPT] = out.cl & 0x3f;
    }
    return true;
}

constexpr u32 MBR_SIZE = 512;

// The u32 at 0x1b8 of the drive's first sector; false when it cannot be
// read. valid tells whether the sector ends in 0xAA55.
bool mbr_signature(u8 drive, u16 sector_size, u32 *sig, bool *valid)
{
    if (!(boot_params.hdr.loadflags & CAN_USE_HEAP))
        return false;
    // The bytes read below reach 0x1ff: a sector size claimed smaller than
    // that still gets a buffer of 512 bytes, cleared whole, on the heap.
    u32 size = sector_size < MBR_SIZE ? MBR_SIZE : sector_size;
    u32 seg_base = (u32)setup_segment() << 4;
    u32 lin = seg_base + setup_end_offset();
    lin = (lin + size - 1) / size * size;
    u32 off = lin - seg_base;
    if (off + size > setup_heap_end)
        return false;

    u8 *buf = static_cast<u8 *>(setup_ptr((u16)off));
    for (u32 i = 0; i < size; i++)
        buf[i] = 0;

    struct bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x0201; // read one sector
    in.cx = 0x0001; // cylinder 0, sector 1
    in.dh = 0;
    in.dl = drive;
    in.bx = (u16)off;
    bios_call(0x13, &in, &out);
    if (out.eflags & X86_EFLAGS_CF)
        return false;

    *sig = (u32)buf[0x1b8] | (u32)buf[0x1b9] << 8 | (u32)buf[0x1ba] << 16 | (u32)buf[0x1bb] << 24;
    *valid = get16(buf + 0x1fe) == 0xaa55;
    return true;
}

bool streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

} // namespace

void disk_edd_collect()
{
    bool do_edd = true, do_mbr = true;
    bool high = boot_params.hdr.cmd_line_ptr >= SETUP_CMDLINE_LIMIT;

    if (!high) {
        char eddarg[8];
        if (setup_option_value("edd", eddarg, sizeof(eddarg)) > 0) {
            if (streq(eddarg, "skipmbr") || streq(eddarg, "skip"))
                do_mbr = false;
            else if (streq(eddarg, "off"))
                do_edd = false;
        }
    }
    if (!do_edd)
        return;

    bool quiet = high || setup_flag_given("quiet");
    if (!quiet)
        setup_puts("Probing EDD (edd=off to disable)... ");

    for (int k = 0; k < DRIVES; k++) {
        u8 drive = (u8)(FIRST_DRIVE + k);
        struct edd_info ei;
        bool have = edd_probe(drive, &ei);
        if (have && boot_params.eddbuf_entries < EDDMAXNR)
            boot_params.eddbuf[boot_params.eddbuf_entries++] = ei;

        if (do_mbr) {
            u16 sector_size = have ? get16(ei.bytes + EDD_SECTOR_SIZE) : 0;
            if (!sector_size)
                sector_size = 512;
            u32 sig;
            bool valid;
            if (mbr_signature(drive, sector_size, &sig, &valid)) {
                boot_params.edd_mbr_sig_buffer[k] = sig;
                if (valid)
                    boot_params.edd_mbr_sig_buf_entries = (u8)(k + 1);
            }
        }
    }

    if (!quiet)
        setup_puts("ok\n");
}
