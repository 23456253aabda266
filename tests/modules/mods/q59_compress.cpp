// Test module q59_compress: exports swq59_compress, the compressor of the
// q59 test format (swq59_format.h). It builds the output in the caller's
// workspace first and copies it out only when it fits.
#include "swq59_format.h"

extern "C" int swq59_compress(const u8 *src, u32 slen, u8 *dst, u32 *dlen, void *workspace) {
    if (!src || !dst || !dlen || !workspace) return -KOVRA_EINVAL;
    u8 *w = (u8 *)workspace;
    u32 n = 0;
    w[n++] = 'q';
    w[n++] = '9';
    for (int i = 0; i < 4; ++i) w[n++] = (u8)(slen >> (8 * i));
    for (u32 i = 0; i < slen;) {
        u32 run = 1;
        while (i + run < slen && run < 255 && src[i + run] == src[i]) ++run;
        if (n + 2 > SWQ59_WORKSPACE) return -KOVRA_ENOSPC;
        w[n++] = (u8)run;
        w[n++] = src[i];
        i += run;
    }
    if (n > *dlen) return -KOVRA_ENOSPC;
    for (u32 i = 0; i < n; ++i) dst[i] = w[i];
    *dlen = n;
    return 0;
}

extern "C" {
static int __init q59c_init(void) { return 0; }
static void __exit q59c_exit(void) {}
}

KOVRA_MODULE_INIT(q59c_init)
KOVRA_MODULE_EXIT(q59c_exit)
