// The machine state the kernel proper finds at its entry, captured by the
// startup code before it changes anything, and the addresses it derives.
#pragma once

#define HO_RSI 0x00
#define HO_RFLAGS 0x08
#define HO_CR0 0x10
#define HO_CR3 0x18
#define HO_CR4 0x20
#define HO_EFER 0x28
#define HO_LOAD_PHYS 0x30
#define HO_ENTRY_PHYS 0x38
#define HO_ANCHOR64 0x40
#define HO_ANCHOR32 0x48
#define HO_VIRT 0x50
#define HO_IDTR 0x58
#define HO_GDTR 0x68
#define HO_CS 0x78
#define HO_DS 0x7a
#define HO_ES 0x7c
#define HO_SS 0x7e
#define HO_FS 0x80
#define HO_GS 0x82
#define HO_ENTRY_TSC 0x88
#define HO_SIZE 0x90

#ifndef __ASSEMBLER__
#include "types.h"

struct BOOT_PACKED descriptor_register {
    u16 limit;
    u64 base;
    u8 pad[6];
};

struct handover_state {
    u64 rsi;         // zero page
    u64 rflags;
    u64 cr0;
    u64 cr3;
    u64 cr4;
    u64 efer;
    u64 load_phys;   // physical address of the first byte of the image
    u64 entry_phys;  // physical address of the entry point
    u64 anchor64;    // the 64-bit relocation site at the first byte
    u64 anchor32;    // the 32-bit anchor site, sign-extended
    u64 virt;        // virtual base derived from the anchors
    descriptor_register idtr;
    descriptor_register gdtr;
    u16 cs, ds, es, ss, fs, gs;
    u64 entry_tsc;   // time-stamp counter read at the entry
};

#define HO_CHECK(field, off) static_assert(__builtin_offsetof(handover_state, field) == (off), #field)
HO_CHECK(rsi, HO_RSI);
HO_CHECK(rflags, HO_RFLAGS);
HO_CHECK(cr4, HO_CR4);
HO_CHECK(efer, HO_EFER);
HO_CHECK(load_phys, HO_LOAD_PHYS);
HO_CHECK(virt, HO_VIRT);
HO_CHECK(idtr, HO_IDTR);
HO_CHECK(gdtr, HO_GDTR);
HO_CHECK(cs, HO_CS);
HO_CHECK(gs, HO_GS);
HO_CHECK(entry_tsc, HO_ENTRY_TSC);
static_assert(sizeof(handover_state) == HO_SIZE, "handover_state size");
#undef HO_CHECK
#endif
