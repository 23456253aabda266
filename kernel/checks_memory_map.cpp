// Checks of the memory map against the RAM the machine was given. The test
// says how much RAM it gave with kcheck.mem=<bytes>; where it says so, and
// on the UEFI paths, whose stub always converts the firmware's map, a
// missing map is a failure, not a check left out.
#include "kcheck.h"

namespace {

constexpr u64 FOUR_GIB = 0x100000000ull;
// The machines split RAM at 2 GiB or higher when it does not fit below the
// hole under 4 GiB, and put the rest from 4 GiB on.
constexpr u64 LOW_SPLIT_MIN = 0x80000000ull;
// What the stub stores in alt_mem_k.
constexpr u32 UEFI_ALT_MEM_K = 0x8000;

} // namespace

void kcheck_group_memory_map(kcheck_ctx &ctx)
{
    const boot_params *bp = ctx.bp;
    if (!bp)
        return;
    u64 given = 0;
    bool told = kcmd_number(ctx, "kcheck.mem", &given) && given;
    const int n = ke820_count(bp);
    if (told || kpath_is_uefi(ctx))
        kcheck_report(n > 0, "memory map: e820 entries present", "e820_entries 0");
    if (kpath_is_uefi(ctx))
        kcheck_report(bp->alt_mem_k == UEFI_ALT_MEM_K, "uefi: alt_mem_k is 0x8000", "alt_mem_k 0x%x",
                      bp->alt_mem_k);
    if (!told || !n)
        return;

    // Usable RAM: no more than was given, nearly all of it (firmware keeps
    // some for itself), and none beyond where the machine puts RAM.
    u64 usable = 0, low_end = given < FOUR_GIB ? given : FOUR_GIB;
    u64 high_end = given > LOW_SPLIT_MIN ? FOUR_GIB + given - LOW_SPLIT_MIN : FOUR_GIB;
    bool placed = true;
    u64 stray_start = 0, stray_end = 0;
    for (int i = 0; i < n; ++i) {
        const e820_entry &e = bp->e820_table[i];
        if (e.type != E820_TYPE_RAM || !e.size)
            continue;
        u64 end = e.addr + e.size;
        usable += e.size;
        bool ok = end > e.addr && (end <= low_end || (e.addr >= FOUR_GIB && end <= high_end));
        if (!ok && placed) {
            stray_start = e.addr;
            stray_end = end;
            placed = false;
        }
    }
    kfact("usable_ram=0x%lx", usable);
    kcheck_report(usable <= given && usable >= given - given / 8,
                  "memory map: usable RAM matches the RAM given",
                  "0x%lx usable in %d entries, 0x%lx given", usable, n, given);
    kcheck_report(placed, "memory map: no usable RAM beyond the RAM given",
                  "usable 0x%lx..0x%lx, RAM given 0x%lx", stray_start, stray_end, given);
}
