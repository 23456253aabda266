// Checks of where the boot image put the kernel proper, against the records
// the loader handed over: the memory map, the zero page, the command line,
// the initrd and the setup_data chain; the loader's records in that chain
// (kcheck.records= says how many the test loader added) and the UEFI stub's
// own; and the time-stamp record some loaders add for boot-time
// measurements.
#include "kcheck.h"
#include "efi_setup_data.h"
#include "phys_addr_check.h"
#include "setup_data_follow.h"

namespace {

constexpr u64 TWO_MIB = KERNEL_SEGMENT_ALIGN;
// Private setup_data type of our test loader: u64 TSC just before its jump.
constexpr u32 SETUP_LOADER_TSC = 0x7e000001;
// Longest chain followed; a longer one counts as broken.
constexpr int SETUP_DATA_MAX = 64;
// The test loader's filler records: type 0, record k filled with the byte
// FILLER_BYTE + k, so that a record lost, repeated or moved in the chain
// shows as well as a changed byte.
constexpr u8 FILLER_BYTE = 0xa0;
constexpr u32 E820_ENTRY_SIZE = 20;

struct range {
    u64 start, end; // [start, end)
};

bool overlaps(range a, range b) { return a.start < b.end && b.start < a.end; }

u64 cstr_len(const char *s)
{
    u64 n = 0;
    while (s[n])
        ++n;
    return n;
}

// The window the unpacker used at the output: kcheck.window= when the test
// knows it (the payload's needed size), else the memory span in 2 MiB units.
range placement_window(const kcheck_ctx &ctx)
{
    u64 size = 0;
    if (!kcmd_number(ctx, "kcheck.window", &size) || size == 0)
        size = (ctx.mem_span + TWO_MIB - 1) & ~(TWO_MIB - 1);
    return {ctx.phys, ctx.phys + size};
}

void check_usable_memory(const kcheck_ctx &ctx, range w)
{
    const boot_params *bp = ctx.bp;
    kcheck_report(ke820_ram_holds(bp, w.start, w.end),
                  "placement: window inside one usable e820 range",
                  "0x%lx..0x%lx in none of %u entries", w.start, w.end, bp->e820_entries);
}

// A record the UEFI stub appends: the e820 entries beyond the zero page's,
// a PCI option ROM, or the firmware's device properties. Returns the fault,
// or null.
const char *stub_record_fault(const kcheck_ctx &ctx, const setup_data *sd)
{
    switch (sd->type) {
    case SETUP_E820_EXT:
        if (!sd->len || sd->len % E820_ENTRY_SIZE)
            return "e820 extension length not a whole number of entries";
        if (ctx.bp->e820_entries != E820_MAX_ENTRIES_ZEROPAGE)
            return "e820 extension while the zero page's table is not full";
        return nullptr;
    case SETUP_PCI: {
        constexpr u32 head = sizeof(pci_setup_rom) - sizeof(setup_data);
        const pci_setup_rom *rom = (const pci_setup_rom *)sd;
        if (sd->len < head || rom->rom_size > sd->len - head)
            return "PCI option ROM longer than its record";
        return nullptr;
    }
    case SETUP_APPLE_PROPERTIES:
        return sd->len ? nullptr : "empty device-properties record";
    default:
        return "a type the stub does not write";
    }
}

void check_avoided(const char *what, range w, range r)
{
    char name[96];
    ksnprintf(name, sizeof name, "placement: window clear of the %s", what);
    kcheck_report(!overlaps(w, r), name, "window 0x%lx..0x%lx, %s 0x%lx..0x%lx", w.start, w.end,
                  what, r.start, r.end);
}

} // namespace

void kcheck_group_boot_records(kcheck_ctx &ctx)
{
    const boot_params *bp = ctx.bp;
    if (!bp || ctx.path_kind == KPATH_UNKNOWN)
        return;
    const bool uefi = ctx.path_kind != KPATH_BOOT_PROTOCOL;

    range w = placement_window(ctx);
    kfact("window=0x%lx", w.end - w.start);
    // A boot-protocol loader may give no memory map, unless the test says
    // it gave one (kcheck.mem=); the UEFI stub always converts one.
    u64 mem;
    if (bp->e820_entries || uefi || kcmd_number(ctx, "kcheck.mem", &mem))
        check_usable_memory(ctx, w);
    u64 zp = (u64)(uptr)bp;
    check_avoided("zero page", w, {zp, zp + sizeof(boot_params)});
    if (ctx.cmdline) {
        u64 c = (u64)(uptr)ctx.cmdline;
        check_avoided("command line", w, {c, c + cstr_len(ctx.cmdline) + 1});
    }
    u64 initrd = bp->hdr.ramdisk_image | (u64)bp->ext_ramdisk_image << 32;
    u64 initrd_size = bp->hdr.ramdisk_size | (u64)bp->ext_ramdisk_size << 32;
    if (initrd && initrd_size)
        check_avoided("initrd", w, {initrd, initrd + initrd_size});

    // The setup_data chain: every record outside the window, and the
    // loader's filler records (type 0, one repeated byte) still intact. A
    // record at an address that may not be followed ends the chain; it is
    // the loader's, so it is reported as a fact, not as a failure.
    int count = 0, fillers = 0;
    bool intact = true;
    const char *stub_fault = nullptr;
    u32 stub_fault_type = 0;
    u64 tsc_loader = 0;
    const u64 limit = phys_follow_limit();
    for (u64 p = bp->hdr.setup_data; p; ++count) {
        if (count == SETUP_DATA_MAX) {
            kcheck_report(false, "setup_data chain ends", "more than %d records", SETUP_DATA_MAX);
            break;
        }
        const setup_data *sd = setup_data_follow(p, limit);
        if (!sd) {
            kfact("setup_data_refused=0x%lx", p);
            break;
        }
        check_avoided("setup_data record", w, {p, p + sizeof(setup_data) + sd->len});
        if (sd->type == SETUP_NONE) {
            for (u32 i = 0; i < sd->len; ++i)
                if (sd->data[i] != (u8)(FILLER_BYTE + fillers))
                    intact = false;
            ++fillers;
        } else if (uefi && !stub_fault && (stub_fault = stub_record_fault(ctx, sd))) {
            stub_fault_type = sd->type;
        }
        if (sd->type == SETUP_LOADER_TSC && sd->len >= sizeof(u64))
            tsc_loader = *(const u64 *)sd->data;
        p = sd->next;
    }
    if (count)
        kfact("setup_data_records=%d", count);
    u64 records;
    bool told = kcmd_number(ctx, "kcheck.records", &records);
    if (told)
        kcheck_report((u64)fillers == records, "setup_data: the loader's records in the chain",
                      "%d found, %lu handed over", fillers, records);
    if (fillers || (told && records))
        kcheck_report(intact, "setup_data filler records intact and in order",
                      "a record's fill changed or a record moved");
    if (uefi)
        kcheck_report(!stub_fault, "uefi: the stub's setup_data records well formed",
                      "type %u: %s", stub_fault_type, stub_fault);
    if (tsc_loader) {
        // The time from the loader's jump into the image to this entry.
        kfact("loader_tsc=0x%lx", tsc_loader);
        kfact("entry_tsc=0x%lx", ctx.ho->entry_tsc);
        kfact("boot_tsc_cycles=%lu", ctx.ho->entry_tsc - tsc_loader);
    }

    if (kcmd_has_word(ctx, "kcheck.expect_scrubbed")) {
        // The loader left stale bytes outside the kept ranges.
        bool edid_clear = true;
        for (u8 b : bp->edid_info)
            if (b)
                edid_clear = false;
        kcheck_report(bp->kbd_status == 0 && edid_clear, "zero page scrubbed outside the kept ranges",
                      "kbd_status 0x%02x, edid %s", bp->kbd_status, edid_clear ? "clear" : "not clear");
    }
}
