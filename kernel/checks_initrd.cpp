// Checks of the initrd fields against the initrd the test handed over,
// named by kcheck.ramdisk=<size>,<crc32> (kcheck.ramdisk=0: none). Where the
// test names one, the fields must describe it: its size, a place in usable
// RAM, and its bytes unchanged.
#include "kcheck.h"

namespace {

// CRC-32 (reflected, polynomial 0xedb88320), as zlib and Python compute it.
u32 crc32(const u8 *p, u64 n)
{
    u32 c = 0xffffffffu;
    for (u64 i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

} // namespace

void kcheck_group_initrd(kcheck_ctx &ctx)
{
    const boot_params *bp = ctx.bp;
    u64 want[2] = {0, 0};
    if (!bp)
        return;
    bool none = kcmd_number(ctx, "kcheck.ramdisk", &want[0]) && want[0] == 0;
    if (!none && !kcmd_numbers(ctx, "kcheck.ramdisk", want, 2))
        return;
    u64 image = bp->hdr.ramdisk_image | (u64)bp->ext_ramdisk_image << 32;
    u64 size = bp->hdr.ramdisk_size | (u64)bp->ext_ramdisk_size << 32;
    kfact("initrd=0x%lx,0x%lx", image, size);
    if (want[0] == 0) {
        kcheck_report(!image && !size, "initrd: none described, none handed over",
                      "ramdisk_image 0x%lx, ramdisk_size 0x%lx", image, size);
        return;
    }
    bool described = image && size == want[0];
    kcheck_report(described, "initrd: fields describe the initrd handed over",
                  "ramdisk_image 0x%lx, ramdisk_size 0x%lx, handed over 0x%lx bytes", image, size,
                  want[0]);
    if (!described)
        return;
    kcheck_report(ke820_ram_holds(bp, image, image + size), "initrd: in usable RAM",
                  "0x%lx..0x%lx in no usable e820 entry", image, image + size);
    if (!kident_map(ctx, image, size)) {
        kcheck_report(false, "initrd: bytes intact", "0x%lx..0x%lx not followable", image,
                      image + size);
        return;
    }
    u32 crc = crc32((const u8 *)(uptr)image, size);
    kcheck_report(crc == want[1], "initrd: bytes intact", "crc32 0x%08x, handed over 0x%08lx",
                  crc, want[1]);
}
