// Records that describe the relocation test sites (kernel/sites.S). Each
// record names a site, the symbol its value refers to, the addend and the
// kind of reference, so that the kernel proper can compute what the site
// must hold for the virtual base it runs at. Usable from C++ and assembly.
#pragma once

// Kinds of reference.
#define KSITE_ABS64 1   // 64-bit absolute: target + addend
#define KSITE_ABS32 2   // 32-bit absolute (zero- or sign-extended)
#define KSITE_PC32 3    // 32-bit PC-relative: target + addend - site

// Flags.
#define KSITE_SITE_PERCPU 0x01    // the site lies in the per-CPU area; its
                                  // reference is the per-CPU offset
#define KSITE_TARGET_PERCPU 0x02  // the target is a per-CPU symbol; its
                                  // reference is the per-CPU offset
#define KSITE_NO_PRE_CANARY 0x04  // nothing precedes the site

// Edge sites, reported on lines of their own.
#define KSITE_EDGE_NONE 0
#define KSITE_EDGE_FIRST_BYTE 1
#define KSITE_EDGE_ANCHOR32 2
#define KSITE_EDGE_BSS_START 3
#define KSITE_EDGE_CARRY64 4
#define KSITE_EDGE_WRAP32 5
#define KSITE_EDGE_INVERSE_WRAP 6
#define KSITE_EDGE_COUNT 7

#define KSITE_RECORD_SIZE 24

#ifndef __ASSEMBLER__
#include "types.h"

struct BOOT_PACKED kcheck_site {
    s32 site_ref;    // record-relative, or per-CPU offset
    s32 target_ref;  // relative to this field, or per-CPU offset
    s64 addend;
    u8 kind;
    u8 flags;
    u8 edge;
    u8 reserved[5];
};
static_assert(sizeof(kcheck_site) == KSITE_RECORD_SIZE, "kcheck_site size");
#endif
