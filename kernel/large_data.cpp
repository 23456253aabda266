// Large kernel proper only: the generated data it carries must equal what
// the pattern generator produces here. The normal kernel proper carries no
// such data and reports nothing.
#include "kcheck.h"
#include "large_pattern.h"

#ifdef KCHECK_LARGE
extern "C" const u8 kproper_large_data[], kproper_large_data_end[];

void kcheck_group_large_data(kcheck_ctx &)
{
    u64 size = (u64)(kproper_large_data_end - kproper_large_data);
    large_pattern_state st;
    large_pattern_init(&st);
    u64 first_bad = ~0ull;
    u8 chunk[4096];
    for (u64 off = 0; off < size; off += sizeof chunk) {
        u64 n = size - off < sizeof chunk ? size - off : sizeof chunk;
        large_pattern_fill(&st, chunk, n);
        for (u64 i = 0; i < n; ++i) {
            if (chunk[i] != kproper_large_data[off + i]) {
                first_bad = off + i;
                break;
            }
        }
        if (first_bad != ~0ull)
            break;
    }
    kfact("large_data=0x%lx", size);
    kcheck_report(size == LARGE_PATTERN_SIZE && first_bad == ~0ull,
                  "large kernel: generated data regenerates identically",
                  "size 0x%lx (expected 0x%lx), first difference at offset 0x%lx", size,
                  (u64)LARGE_PATTERN_SIZE, first_bad);
}
#else
void kcheck_group_large_data(kcheck_ctx &) {}
#endif
