/* Relocation test sites.
 *
 * Every site is framed by canaries (KCHECK_CANARY_PRE before it,
 * KCHECK_CANARY_POST after it) and described by a record in .kcheck.sites
 * (kcheck_sites.h), from which the kernel proper computes the value the site
 * must hold at its virtual base. Sites are placed in every load segment, at
 * varying alignment, against targets in every segment and in the per-CPU
 * area, with small and large addends.
 */
#include "kernel_layout.h"
#include "kcheck_sites.h"

/* Record for a site. */
.macro SITE_RECORD site, target, addend, kind, flags, edge
    .pushsection .kcheck.sites, "a"
    .if (\flags) & KSITE_SITE_PERCPU
    .long \site
    .else
    .long \site - .
    .endif
    .if (\flags) & KSITE_TARGET_PERCPU
    .long \target
    .else
    .long \target - .
    .endif
    .quad \addend
    .byte \kind, \flags, \edge
    .fill 5, 1, 0
    .popsection
.endm

/* Filler bytes before a site, so that sites fall at every alignment. */
.macro SITE_PAD pad
    .ifc \pad,auto
    .fill (\@ % 7), 1, 0xee
    .else
    .fill \pad, 1, 0xee
    .endif
.endm

/* 64-bit absolute reference. */
.macro S_ABS64 target, addend=0, flags=0, edge=0, pad=auto
    SITE_PAD \pad
    .long KCHECK_CANARY_PRE
.Lsite\@:
    .quad \target + (\addend)
    .long KCHECK_CANARY_POST
    SITE_RECORD .Lsite\@, \target, \addend, KSITE_ABS64, \flags, \edge
.endm

/* 32-bit sign-extended absolute reference. */
.macro S_ABS32S target, addend=0, flags=0, edge=0, pad=auto
    SITE_PAD \pad
    .long KCHECK_CANARY_PRE
.Lsite\@:
    .reloc ., R_X86_64_32S, \target + (\addend)
    .long 0
    .long KCHECK_CANARY_POST
    SITE_RECORD .Lsite\@, \target, \addend, KSITE_ABS32, \flags, \edge
.endm

/* 32-bit zero-extended absolute reference. Against a kernel-map symbol the
 * addend carries 2^32 so that the value fits. */
.macro S_ABS32 target, addend=0, flags=0, edge=0, pad=auto
    SITE_PAD \pad
    .long KCHECK_CANARY_PRE
.Lsite\@:
    .reloc ., R_X86_64_32, \target + (\addend)
    .long 0
    .long KCHECK_CANARY_POST
    SITE_RECORD .Lsite\@, \target, \addend, KSITE_ABS32, \flags, \edge
.endm

/* 32-bit PC-relative reference. */
.macro S_PC32 target, addend=0, flags=0, edge=0, pad=auto
    SITE_PAD \pad
    .long KCHECK_CANARY_PRE
.Lsite\@:
    .reloc ., R_X86_64_PC32, \target + (\addend)
    .long 0
    .long KCHECK_CANARY_POST
    SITE_RECORD .Lsite\@, \target, \addend, KSITE_PC32, \flags, \edge
.endm

/* A batch of sites for a section in the kernel mapping. */
.macro KMAP_BATCH
    .irp tgt, _text, kernel_main, kcheck_target_rodata, kcheck_target_data, kcheck_target_init, __bss_start, _end
    .irp add, 0, 1, -1, 0x1234, -0x10000
    S_ABS64 \tgt, \add
    S_ABS32S \tgt, \add
    S_ABS32 \tgt, 0x100000000 + (\add)
    S_PC32 \tgt, \add
    .endr
    .endr
    .irp tgt, pcpu_first, pcpu_middle, pcpu_last
    S_PC32 \tgt, -4, KSITE_TARGET_PERCPU
    .irp add, 0, 4, 0x100
    S_PC32 \tgt, \add, KSITE_TARGET_PERCPU
    S_ABS64 \tgt, \add, KSITE_TARGET_PERCPU
    S_ABS32S \tgt, \add, KSITE_TARGET_PERCPU
    S_ABS32 \tgt, \add, KSITE_TARGET_PERCPU
    .endr
    .endr
.endm

/* A batch of sites inside the per-CPU area. */
.macro PERCPU_BATCH
    .irp tgt, _text, kernel_main, kcheck_target_data, kcheck_target_init, _end
    .irp add, 0, 8, -8
    S_ABS64 \tgt, \add, KSITE_SITE_PERCPU
    S_ABS32S \tgt, \add, KSITE_SITE_PERCPU
    .endr
    .endr
    .irp tgt, pcpu_first, pcpu_middle, pcpu_last
    S_PC32 \tgt, 0, KSITE_SITE_PERCPU | KSITE_TARGET_PERCPU
    S_ABS64 \tgt, 2, KSITE_SITE_PERCPU | KSITE_TARGET_PERCPU
    S_ABS32S \tgt, 2, KSITE_SITE_PERCPU | KSITE_TARGET_PERCPU
    .endr
.endm

/* Sites in the text segment, including the wrap-around edges. */
    .section .text.kcheck, "ax"
    .globl kcheck_text_sites
kcheck_text_sites:
    /* 0xffffffff81000000 + 0x17ef00000 = 0xfff00000 (mod 2^64): adding the
     * delta carries into bit 32. */
    S_ABS64 _text, 0x17ef00000, 0, KSITE_EDGE_CARRY64
    /* 0xfffffffffff00000: adding the delta wraps the 32-bit field. */
    S_ABS32S _text, 0x7ef00000, 0, KSITE_EDGE_WRAP32
    /* per-CPU offset 0 - (0xffffffff81000000 + p) - 0x7c000000 leaves
     * 0x3000000 - p: subtracting the delta goes below 0. */
    S_PC32 pcpu_first, -0x7c000000, KSITE_TARGET_PERCPU, KSITE_EDGE_INVERSE_WRAP
    .rept 4
    KMAP_BATCH
    .endr

    .section .rodata.kcheck, "a"
    .globl kcheck_target_rodata
kcheck_target_rodata:
    .quad 0
    .rept 4
    KMAP_BATCH
    .endr

    .section .data.kcheck, "aw"
    .globl kcheck_target_data
kcheck_target_data:
    .quad 0
    .rept 4
    KMAP_BATCH
    .endr

    .section .init.data.kcheck, "aw"
    .globl kcheck_target_init
kcheck_target_init:
    .quad 0
    .rept 4
    KMAP_BATCH
    .endr

    .section .kpercpu, "aw"
    .globl pcpu_first, pcpu_middle, pcpu_last
pcpu_first:
    .quad 0x1111111111111111
    .rept 2
    PERCPU_BATCH
    .endr
pcpu_middle:
    .quad 0x2222222222222222
    .rept 2
    PERCPU_BATCH
    .endr
pcpu_last:
    .quad 0x3333333333333333

/* The first word of the zero-initialised data (PAYLOAD_BSS_OFFSET from the
 * start of the image) is a relocation site: the highest place a relocation
 * may touch. The canary below it is the last word of .init.data (linker
 * script). */
    .section .kbss_edge, "aw", @progbits
.Lbss_edge:
    .quad _text + 0x42
    .long KCHECK_CANARY_POST
    .long 0
    SITE_RECORD .Lbss_edge, _text, 0x42, KSITE_ABS64, 0, KSITE_EDGE_BSS_START

/* The anchors at the start of the image (head.S). */
    SITE_RECORD kcheck_anchor64, _text, 0, KSITE_ABS64, KSITE_NO_PRE_CANARY, KSITE_EDGE_FIRST_BYTE
    SITE_RECORD kcheck_anchor32, _text, 0, KSITE_ABS32, 0, KSITE_EDGE_ANCHOR32

    .section .note.GNU-stack, "", @progbits
