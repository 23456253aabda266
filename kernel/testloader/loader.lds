/* The test loader: a multiboot program at 1 MiB. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(loader_start)
SECTIONS {
    . = 0x100000;
    .text : { KEEP(*(.multiboot)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    loader_end = .;
    /DISCARD/ : { *(.eh_frame .comment .note.*) }
}
