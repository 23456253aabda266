// Leaving 5-level paging before the image moves: paging_mode_fixup borrows
// an 8 KiB window of low memory, runs a copy of paging_level_trampoline
// there and puts the window back. The UEFI stub uses the same trampoline.
#pragma once

#include "types.h"

// Every symbol here is the image's own: referenced PC-relative, never
// through a global offset table.
#pragma GCC visibility push(hidden)

struct boot_params;

constexpr u64 CR4_PAE = 1u << 5;
constexpr u64 CR4_MCE = 1u << 6;
constexpr u64 CR4_LA57 = 1u << 12;

// The trampoline: 0x66 bytes of position-independent code, the u16
// trampoline_patch_offset (0x60) at 0x66, zero fill up to 0xa0. The u32 at
// the patch offset is the far-jump target relative to the trampoline's start;
// a copier adds the copy's address.
constexpr u32 PAGING_TRAMPOLINE_CODE_SIZE = 0x66;
constexpr u32 PAGING_TRAMPOLINE_COPY_SIZE = 0xa0;
extern "C" {
extern const u8 paging_level_trampoline[] __attribute__((visibility("hidden")));
extern const u16 trampoline_patch_offset __attribute__((visibility("hidden")));
}

// The window: page 0 the new top-level table, page 1 the code copy.
constexpr u64 TRAMPOLINE_WINDOW_SIZE = 0x2000;
constexpr u64 TRAMPOLINE_CODE_OFFSET = 0x1000;
constexpr u64 LOW_MEMORY_END_MIN = 0x20000;
constexpr u64 LOW_MEMORY_END_MAX = 0x9f000;
constexpr u64 BDA_BASE_MEMORY_KB = 0x413; // u16, KiB of base memory
constexpr u64 BDA_EBDA_SEGMENT = 0x40e;   // u16, segment of the extended BIOS data area

extern u64 trampoline_base;
extern u8 trampoline_save[TRAMPOLINE_WINDOW_SIZE];

// The window's physical address, from the UEFI signature, the BIOS data
// area and the e820 table of bp.
u64 trampoline_window_find(const struct boot_params *bp);

// Scrubs a stale zero page, records it in current_boot_params and leaves
// 5-level paging when it is on; final_table_page (identity-mapped, outside
// the window) receives the final top-level table.
BOOT_C void paging_mode_fixup(struct boot_params *bp, u64 final_table_page);

#pragma GCC visibility pop
