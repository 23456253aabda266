/* The test loader sits at 96 MiB, above every load address the boot tests
 * use and below the smallest memory they give the machine (256 MiB). */
ENTRY(_start)
SECTIONS
{
    . = 0x6000000;
    .text : { *(.multiboot) *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) }
    .bss : { *(.bss*) *(COMMON) }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
