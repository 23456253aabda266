// Loading the initial ramdisk on the UEFI path: from a LoadFile2 provider
// on the initrd media device path, or from "initrd=" files named in the
// load options.
#pragma once

#include "efi_call.h"

// The configuration table that records where the initrd lies.
struct initrd_location_table {
    u64 base;
    u64 size;
};

// The device path the provider is registered on (24 bytes).
extern const u8 initrd_media_device_path[24];
// The device-path-from-text protocol, once found.
extern u64 dp_from_text_cache;

// Loads the initrd. Success with *out set: loaded and the table installed;
// success with *out untouched: no initrd; otherwise the failure status.
// image is the LOADED_IMAGE protocol (0 on the hand-over paths).
efi_status_t efi_load_initrd_image(u64 image, u64 soft_limit, u64 hard_limit,
                                   struct initrd_location_table **out);

// Loads every file that a prefix item (UTF-16, prefix_bytes long) of the
// image's load options names, concatenated in one page block. EFI_NOT_READY
// when nothing was loaded (address and size 0).
efi_status_t efi_load_option_files(u64 image, const char16_t *prefix, u64 prefix_bytes, u64 soft_limit,
                                   u64 hard_limit, u64 *load_addr, u64 *load_size);
