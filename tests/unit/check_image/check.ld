/* Layout of the small check images (head.S here): header, protected-mode
 * part from _head, then in memory only the zero-initialised data, the
 * 32-page page-table area and the page of the final top-level table (the
 * environment check uses the last two; the others leave them alone). */
ENTRY(_head)
SECTIONS
{
    . = 0;
    .header : { KEEP(*(.header)) }
    . = 0x1000;   /* _head page-aligned, as in the image */
    .head : { KEEP(*(.head)) }
    .text : { *(.text*) }
    .rodata : { *(.rodata*) }
    .data : { *(.data*) *(.got*) }
    . = ALIGN(16);
    _bss_start = .;
    .bss : { *(.bss*) *(COMMON) }
    . = ALIGN(16);
    _bss_end = .;
    . = ALIGN(4096);
    pgtable_area = .;
    . += 0x20000;
    top_pgtable_page = .;
    . += 0x1000;
    _image_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic) *(.rela*) }
}
