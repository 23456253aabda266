/* Layout of the thunk check image: the header, then the protected-mode part
 * from _head (page-aligned), then the zero-initialised data. */
ENTRY(_head)
SECTIONS
{
    . = 0;
    .header : { KEEP(*(.header)) }
    . = 0x1000;
    .head : { KEEP(*(.head)) }
    .text : { *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) *(.got*) }
    . = ALIGN(16);
    _bss_start = .;
    .bss : { *(.bss*) *(COMMON) }
    . = ALIGN(16);
    _bss_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic) *(.rela*) }
}
