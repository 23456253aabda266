// Test module q59_decompress: exports swq59_decompress, the decompressor of
// the q59 test format (swq59_format.h). Malformed input gives -22; too
// little room in dst gives -28.
#include "swq59_format.h"

extern "C" int swq59_decompress(const u8 *src, u32 slen, u8 *dst, u32 *dlen) {
    if (!src || !dst || !dlen) return -KOVRA_EINVAL;
    if (slen < SWQ59_HEADER || src[0] != 'q' || src[1] != '9' || (slen - SWQ59_HEADER) % 2) return -KOVRA_EINVAL;
    u32 len = 0;
    for (int i = 0; i < 4; ++i) len |= (u32)src[2 + i] << (8 * i);
    if (len > *dlen) return -KOVRA_ENOSPC;
    u32 out = 0;
    for (u32 i = SWQ59_HEADER; i < slen; i += 2) {
        u32 run = src[i];
        if (run == 0 || run > len - out) return -KOVRA_EINVAL;
        for (u32 k = 0; k < run; ++k) dst[out++] = src[i + 1];
    }
    if (out != len) return -KOVRA_EINVAL;
    *dlen = out;
    return 0;
}

extern "C" {
static int __init q59d_init(void) { return 0; }
static void __exit q59d_exit(void) {}
}

KOVRA_MODULE_INIT(q59d_init)
KOVRA_MODULE_EXIT(q59d_exit)
