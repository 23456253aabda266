// kaslr_place: the random choice of the physical output address (a 16 MiB
// slot in usable memory clear of every avoided range and setup_data record)
// and of the virtual base.

#include "boot_params.h"
#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "efi_options.h"
#include "efi_records.h"
#include "kaslr.h"
#include "phys.h"
#include "phys_addr_check.h"
#include "setup_data_follow.h"

// Turns the firmware's memory map into runs of possible load addresses and draws one. kaslr_place
// gathers the avoided ranges and limits, then sends usable regions of the EFI or E820 map through
// scan_region_immovable, scan_region and record_slots, which clip them, cut out overlaps and hold
// back 1 GiB pages. store_run adds what is left to slot_runs and slot_total, from which pick_slot
// draws. Scanning stops once slot_runs is full. The virtual base is drawn separately, whether or
// not a physical slot was found.
int immovable_region_count;
struct slot_run slot_runs[SLOT_RUNS_MAX];
int slot_run_count;
u64 slot_total;

namespace {

constexpr u64 SLOT_ALIGN = 0x1000000;    // kernel_alignment, 16 MiB
constexpr u64 SZ_1G = 0x40000000;
constexpr u64 MINIMUM_CAP = 0x20000000;  // 512 MiB
constexpr u64 VIRT_SPAN = 0x3f000000;    // 1 GiB less 16 MiB
constexpr u64 U64_MAX = ~0ull;
constexpr int E820_TABLE_ENTRIES = 128;

// Range ends are computed saturated: a range that would run past 2^64 ends
// at the top of the address space instead of wrapping to low addresses.
u64 end_of(u64 start, u64 size) { return size > U64_MAX - start ? U64_MAX : start + size; }

// Rounds up to a multiple of align (a power of two); false when that would
// pass the top of the address space.
bool round_up_checked(u64 v, u64 align, u64 *out)
{
    if (v > U64_MAX - (align - 1))
        return false;
    *out = (v + align - 1) & ~(align - 1);
    return true;
}

void store_run(u64 addr, u64 len, u64 image_size)
{
    if (slot_run_count >= SLOT_RUNS_MAX)
        return;
    // len must be at least image_size, or the subtraction wraps. A length of 0x5000000 and an
    // image of 0x2000000 give 0x3000000 / 0x1000000 + 1 = 4 slots, the last image ending exactly
    // where the run ends.
    u64 count = (len - image_size) / SLOT_ALIGN + 1;
    slot_runs[slot_run_count++] = {addr, count};
    slot_total += count;
}

struct overlap {
    bool found;
    mem_region range;
};

void consider(overlap *best, u64 s, u64 z, u64 cur, u64 end)
{
    if (!z && !s)
        return;
    // cur must lie strictly below the range's end, so resuming at that end moves scan_region
    // forward. The lowest start wins, which leaves the space before it free of the other overlaps.
    if (s < end && cur < end_of(s, z) && (!best->found || s < best->range.start)) {
        best->found = true;
        best->range = {s, z};
    }
}

overlap lowest_overlap(u64 cur, u64 end)
{
    overlap best = {false, {0, 0}};
    for (int i = 0; i < MEM_AVOID_MAX; i++)
        consider(&best, avoid_table[i].start, avoid_table[i].size, cur, end);

    // The chain ends at a node that does not lie wholly at addresses that
    // may be followed.
    const u64 limit = phys_follow_limit();
    u64 node_addr = current_boot_params->hdr.setup_data;
    for (int n = 0; n < SETUP_DATA_MAX_NODES; n++) {
        const setup_data *node = setup_data_follow(node_addr, limit);
        if (!node)
            break;
        const u64 node_size = sizeof(setup_data) + (u64)node->len;
        consider(&best, node_addr, node_size, cur, end);
        if (node->type == SETUP_INDIRECT && node->len >= sizeof(setup_indirect)) {
            const setup_indirect *ind =
                static_cast<const setup_indirect *>(phys_to_ptr(node_addr + sizeof(setup_data), sizeof(setup_indirect)));
            if (ind->type != SETUP_INDIRECT)
                consider(&best, ind->addr, ind->len, cur, end);
        }
        node_addr = node->next;
    }
    return best;
}

bool is_efi_signature(u32 sig) { return sig == EFI32_LOADER_SIGNATURE || sig == EFI64_LOADER_SIGNATURE; }

void scan_efi_map(const boot_params *bp, u64 minimum, u64 image_size)
{
    u64 desc_size = bp->efi_info.efi_memdesc_size;
    // A descriptor stride below the descriptor's own size is no map we can
    // walk (and a stride of 0 would divide by zero).
    if (desc_size < sizeof(efi_memory_desc))
        return;
    u64 map = (u64)bp->efi_info.efi_memmap | (u64)bp->efi_info.efi_memmap_hi << 32;
    u64 count = bp->efi_info.efi_memmap_size / desc_size;
    // A map the processor cannot reach is no map: reading it would fault
    // with no gate to report it.
    if (!phys_range_followable(map, count * desc_size))
        return;

    // The map and its stride come from the loader: a descriptor may lie at
    // any address, so each is copied out.
    auto desc = [&](u64 i) {
        efi_memory_desc md;
        memcpy(&md, phys_to_ptr(map + i * desc_size, sizeof(efi_memory_desc)), sizeof(md));
        return md;
    };

    // One descriptor marked more reliable restricts the second pass to such memory, so this must
    // be settled before any region is scanned.
    bool mirror_only = false;
    for (u64 i = 0; i < count; i++)
        if (desc(i).attribute & EFI_MEMORY_MORE_RELIABLE) {
            mirror_only = true;
            break;
        }

    for (u64 i = 0; i < count; i++) {
        const efi_memory_desc md = desc(i);
        if (md.type != EFI_CONVENTIONAL_MEMORY && md.type != EFI_UNACCEPTED_MEMORY)
            continue;
        if (efi_soft_reserve_on() && (md.attribute & EFI_MEMORY_SP))
            continue;
        if (mirror_only && !(md.attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        // A page count above 2^52 - 1 would lose its top bits in the shift, so the size saturates
        // instead.
        u64 size = md.num_pages > (U64_MAX >> 12) ? U64_MAX : md.num_pages << 12;
        if (scan_region_immovable({md.phys_addr, size}, minimum, image_size))
            return;
    }
}

void scan_e820(const boot_params *bp, u64 minimum, u64 image_size)
{
    int entries = bp->e820_entries;
    if (entries > E820_TABLE_ENTRIES)
        entries = E820_TABLE_ENTRIES;
    for (int i = 0; i < entries; i++) {
        const e820_entry &e = bp->e820_table[i];
        if (e.type != E820_TYPE_RAM)
            continue;
        if (scan_region_immovable({e.addr, e.size}, minimum, image_size))
            return;
    }
}

u64 pick_slot()
{
    if (!slot_total)
        return 0;
    // With runs of 4 and 3 slots slot_total is 7; a draw of 5 skips the first run, leaves 1, and
    // gives the second run's address plus 16 MiB.
    u64 i = kaslr_entropy("Physical") % slot_total;
    for (int r = 0; r < slot_run_count; r++) {
        if (i < slot_runs[r].count)
            return slot_runs[r].addr + i * SLOT_ALIGN;
        i -= slot_runs[r].count;
    }
    return 0;
}

} // namespace

// Keeps up to gb_pages_to_keep aligned 1 GiB pages out of the piece and stores what lies on either
// side. The count is shared by all pieces and runs down as pages are found, so scan order decides
// which pages are held back. For a piece from 0x30000000 to 0xc0000000 and one page to keep, g0 is
// 0x40000000 and the runs cover 0x30000000 to 0x40000000 and 0x80000000 to 0xc0000000.
void record_slots(struct mem_region piece, u64 image_size)
{
    u64 piece_end = end_of(piece.start, piece.size);
    if (!gb_pages_to_keep) {
        store_run(piece.start, piece.size, image_size);
        return;
    }
    u64 g0;
    u64 g1 = piece_end & ~(SZ_1G - 1);
    if (!round_up_checked(piece.start, SZ_1G, &g0) || g0 >= g1) {
        store_run(piece.start, piece.size, image_size);
        return;
    }
    if (piece.start + image_size <= g0)
        store_run(piece.start, g0 - piece.start, image_size);

    u64 pages = (g1 - g0) / SZ_1G;
    u64 tail;
    if (gb_pages_to_keep >= pages) {
        gb_pages_to_keep -= pages;
        tail = g1;
    } else {
        tail = g0 + gb_pages_to_keep * SZ_1G;
        gb_pages_to_keep = 0;
    }
    if (image_size <= piece_end - tail)
        store_run(tail, piece_end - tail, image_size);
}

void scan_region(u64 start, u64 size, u64 minimum, u64 image_size)
{
    u64 cur = start > minimum ? start : minimum;
    u64 end = end_of(start, size);
    if (end > memory_limit)
        end = memory_limit;
    if (slot_run_count >= SLOT_RUNS_MAX)
        return;

    for (;;) {
        // An avoided range may end anywhere, while slots start on 16 MiB boundaries, so each pass
        // rounds first.
        if (!round_up_checked(cur, SLOT_ALIGN, &cur))
            return;
        // Rounding can carry cur past end, which must be ruled out before the unsigned
        // subtraction.
        if (cur > end || end - cur < image_size)
            return;
        overlap ov = lowest_overlap(cur, end);
        if (!ov.found) {
            record_slots({cur, end - cur}, image_size);
            return;
        }
        if (cur + image_size <= ov.range.start)
            record_slots({cur, ov.range.start - cur}, image_size);
        if (slot_run_count >= SLOT_RUNS_MAX)
            return;
        u64 next = end_of(ov.range.start, ov.range.size);
        // A saturated end leaves no address above the range to go on from.
        if (next == U64_MAX)
            return;
        cur = next;
    }
}

// Returns true once slot_runs is full, which tells the map scans to stop. With no immovable
// regions listed the region is scanned whole; otherwise only its intersections with them are.
bool scan_region_immovable(struct mem_region region, u64 minimum, u64 image_size)
{
    if (!immovable_region_count) {
        scan_region(region.start, region.size, minimum, image_size);
        return slot_run_count >= SLOT_RUNS_MAX;
    }
    u64 region_end = end_of(region.start, region.size);
    for (int i = 0; i < immovable_region_count; i++) {
        const mem_region &r = immovable_regions[i];
        u64 r_end = end_of(r.start, r.size);
        if (!(r.start < region_end && region.start < r_end))
            continue;
        u64 s = r.start > region.start ? r.start : region.start;
        u64 e = r_end < region_end ? r_end : region_end;
        scan_region(s, e - s, minimum, image_size);
        if (slot_run_count >= SLOT_RUNS_MAX)
            return true;
    }
    return false;
}

void kaslr_place(u64 input, u64 /*input_size*/, u64 *output, u64 output_size, u64 *virtual_base)
{
    boot_params *bp = current_boot_params;
    if (cmdline_flag_position("nokaslr") > 0) {
        report_warning("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }

    // This has to precede mem_avoid_gather, whose options compare against the limit.
    memory_limit = MEMORY_LIMIT_DEFAULT;
    bp->hdr.loadflags |= KASLR_FLAG;
    mem_avoid_gather(input, *output);
    immovable_region_count = srat_immovable_regions_collect();

    u64 minimum = *output < MINIMUM_CAP ? *output : MINIMUM_CAP;
    minimum = (minimum + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1);

    bool physical_ok = false;
    if (minimum + output_size <= memory_limit && !memmap_overflow) {
        if (is_efi_signature(bp->efi_info.efi_loader_signature))
            scan_efi_map(bp, minimum, output_size);
        else
            scan_e820(bp, minimum, output_size);

        u64 chosen = pick_slot();
        // pick_slot returns 0 when it has nothing to offer; a minimum above 0 turns that down
        // here, and *output keeps its old value.
        if (chosen < minimum || end_of(chosen, output_size) > memory_limit) {
            report_warning("Invalid physical address chosen!\n");
        } else {
            *output = chosen;
            physical_ok = true;
        }
    }
    if (!physical_ok)
        report_warning("Physical KASLR disabled: no suitable memory region!");

    // An image of 0x3000000 bytes has 0x3c000000 / 0x1000000 + 1 = 61 slots. The base then runs
    // from 16 MiB to 61 * 16 MiB = 0x3d000000, so the image ends at 1 GiB at most.
    u64 slots = (VIRT_SPAN - output_size) / SLOT_ALIGN + 1;
    *virtual_base = (kaslr_entropy("Virtual") % slots + 1) * SLOT_ALIGN;
}
