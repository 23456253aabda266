/* Layout of the kernel proper: four 2 MiB-aligned load segments in
 * ascending physical order (text, data, the per-CPU area linked at virtual
 * address 0, init data with the zero-initialised data) and a note segment.
 * Physical addresses are virtual addresses minus KPROPER_MAP_BASE. */
#include "kernel_layout.h"

#define PHYS(sec) AT(ADDR(sec) - KPROPER_MAP_BASE)

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_phys_entry)

PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
    percpu PT_LOAD FLAGS(6);
    init PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(4);
}

SECTIONS {
    . = KPROPER_MAP_BASE + KPROPER_PHYS_BASE;
    .text : PHYS(.text) {
        _text = .;
        KEEP(*(.head.text))
        *(.text .text.*)
        _etext = .;
    } :text
    .rodata : PHYS(.rodata) {
        *(.rodata .rodata.*)
        . = ALIGN(8);
        __kcheck_sites_start = .;
        KEEP(*(.kcheck.sites))
        __kcheck_sites_end = .;
    } :text
    .notes : PHYS(.notes) {
        KEEP(*(.note.kproper))
    } :text :note

    . = ALIGN(KERNEL_SEGMENT_ALIGN);
    .data : PHYS(.data) {
        _sdata = .;
        *(.data.page_aligned)
        *(.data .data.*)
        _edata = .;
    } :data

    . = ALIGN(KERNEL_SEGMENT_ALIGN);
    __per_cpu_load = .;
    .data..percpu 0 : AT(__per_cpu_load - KPROPER_MAP_BASE) {
        __per_cpu_start = .;
        *(.kpercpu .kpercpu.*)
        __per_cpu_end = .;
    } :percpu
    . = __per_cpu_load + SIZEOF(.data..percpu);
    /* Physical load address of the per-CPU template: an absolute value,
     * never relocated. */
    __per_cpu_load_phys = ABSOLUTE(LOADADDR(.data..percpu));

    . = ALIGN(KERNEL_SEGMENT_ALIGN);
    .init.data : PHYS(.init.data) {
        _sinit = .;
        *(.init.data .init.data.*)
        /* The word just below the zero-initialised data is a canary. */
        . = ALIGN(. + 4, 4096) - 4;
        LONG(KCHECK_CANARY_PRE)
    } :init
    /* The zero-initialised data starts with a 16-byte edge record that is
     * file data: a relocation site at exactly its first byte, followed by a
     * canary. The rest is ordinary zero-initialised data. */
    .bss..edge : PHYS(.bss..edge) {
        __bss_start = .;
        KEEP(*(.kbss_edge))
    } :init
    .bss (NOLOAD) : PHYS(.bss) {
        . = ALIGN(8);
        __bss_clear_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4096);
        _end = .;
    } :init

    /* e_entry is the physical address of the entry point. */
    kernel_phys_entry = ABSOLUTE(kproper_entry) - KPROPER_MAP_BASE;

    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr .comment .note.GNU-stack .note.gnu.*)
    }
}
