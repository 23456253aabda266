// Version checksums, the version magic and the module-record layout that the
// module build, the module checker and the module host share.
//
// Checksum algorithm: kovra_symbol_crc(name, signature) is the CRC-32 of the
// IEEE 802.3 polynomial (reflected, 0xedb88320; seed 0xffffffff; final
// inversion: the common "crc32" of zlib) over the bytes of
// name + "(" + signature + ")". The signature texts are those of
// kovra_exports.def and kovra_module_exports.def. The pseudo-import
// module_layout stands for the module record: its checksum is the same CRC
// over "module_layout(" + kovra_module_layout_signature + ")".
#pragma once

#include "kovra_types.h"

#define KOVRA_VERMAGIC "6.6.83-1.kz9.zumaris.x86_64 SMP preempt mod_unload modversions "
#define KOVRA_RELEASE "6.6.83-1.kz9.zumaris.x86_64"

// The module record's layout, as the loader expects it.
#define KOVRA_MODULE_LAYOUT_SIGNATURE "module{size=1216,align=64,name@0x18[56],init@0x138,exit@0x470}"

constexpr u32 kovra_crc32_update(u32 crc, const char *s) {
    for (; *s; ++s) {
        crc ^= (u8)*s;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

constexpr u32 kovra_symbol_crc(const char *name, const char *signature) {
    return ~kovra_crc32_update(
        kovra_crc32_update(kovra_crc32_update(kovra_crc32_update(0xffffffffu, name), "("), signature), ")");
}

constexpr u32 kovra_module_layout_crc() {
    return kovra_symbol_crc("module_layout", KOVRA_MODULE_LAYOUT_SIGNATURE);
}
