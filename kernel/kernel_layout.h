// Link constants of the kernel proper for its assembly, its linker script
// (through the C preprocessor) and its C++ sources. Plain numbers only.
// KPROPER_MAP_BASE, KPROPER_MAP_SIZE and KPROPER_PHYS_BASE are the link
// constants KERNEL_MAP_BASE, KERNEL_MAP_SIZE and PAYLOAD_PHYS_BASE of
// boot/include/payload.h under names of their own, so that both headers can
// be included together (kernel_main.cpp checks that they agree).
#pragma once

// Start of the kernel's virtual mapping; the kernel is linked at
// KPROPER_MAP_BASE + KPROPER_PHYS_BASE.
#define KPROPER_MAP_BASE 0xffffffff80000000
// Size of the kernel mapping: the virtual base plus the memory span must
// stay inside it.
#define KPROPER_MAP_SIZE 0x40000000
// Physical address the kernel is linked for (first load segment), also the
// default virtual base.
#define KPROPER_PHYS_BASE 0x1000000
// Offset of the entry point from the start of the image.
#define KERNEL_ENTRY_OFFSET 0x80
// Alignment of every load segment, of the physical address and of the
// virtual base.
#define KERNEL_SEGMENT_ALIGN 0x200000

// Port of the isa-debug-exit device and the values the kernel proper writes
// there. QEMU exits with status (value << 1) | 1: 0x21 for a pass, 0x23 for a
// failure.
#define KCHECK_EXIT_PORT 0xf4
#define KCHECK_EXIT_PASS 0x10
#define KCHECK_EXIT_FAIL 0x11

// Values written beside every relocation test site.
#define KCHECK_CANARY_PRE 0xc3a5a55a
#define KCHECK_CANARY_POST 0x5aa5a5c3
