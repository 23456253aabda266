// Memory acceptance in a TDX guest: TDG.MEM.PAGE.ACCEPT in the largest page
// size that the alignment and the remaining length allow at each step.

#include "tdx.h"

#include "console.h"
#include "fatal_fmt.h"

u8 tdx_detect_done;
// Meaningful only once tdx_detect_done is 1; memory_accept_range fills it on its first call, so
// later calls skip the CPUID query.
u8 tdx_detected;

u64 tdx_accept_chunk(u64 start, u64 length, int level)
{
    // Levels 1, 2 and 3 give 4 KiB (1 << 12), 2 MiB (1 << 21) and 1 GiB (1 << 30).
    const u64 size = 1ull << (9 * level + 3);
    if ((start & (size - 1)) != 0 || length < size)
        return 0;
    tdcall_args args{};
    // The alignment check left the low bits of start clear, so they can carry level - 1.
    args.rcx = start | (u64)(level - 1);
    if (tdcall_plain(TDX_LEAF_MEM_PAGE_ACCEPT, &args) != 0)
        return 0;
    return size;
}

bool tdx_accept_range(u64 start, u64 end)
{
    // From 0x1ff000 to 0x400000 this takes one 4 KiB page, then one 2 MiB page.
    while (start < end) {
        const u64 len = end - start;
        u64 n = tdx_accept_chunk(start, len, 3);
        if (!n)
            n = tdx_accept_chunk(start, len, 2);
        if (!n)
            n = tdx_accept_chunk(start, len, 1);
        // An unaligned start or a tail under 4 KiB also ends here; pages accepted earlier stay
        // accepted.
        if (!n)
            return false;
        start += n;
    }
    return true;
}

void memory_accept_range(u64 start, u64 end)
{
    if (!tdx_detect_done) {
        tdx_detected = tdx_signature_present();
        tdx_detect_done = 1;
    }
    if (tdx_detected) {
        if (!tdx_accept_range(start, end))
            report_fatal_fmt("TDX: Failed to accept memory\n");
        return;
    }
    report_fatal("Cannot accept memory: unknown platform\n");
}
