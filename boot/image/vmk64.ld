/*
 * Link of the protected-mode part of the image, from _head (address 0) to
 * _image_end. Addresses are distances from _head; the part runs wherever it
 * is loaded (and, on the boot-protocol paths, again after the 64-bit entry
 * has moved it), so it must not need relocation.
 *
 * Order, as the entries and the image tool rely on it:
 *   _head            the 32-bit entry (.head.text), at most 0x200 bytes
 *   head_entry64     the 64-bit entry (.head64.text), at _head + 0x200
 *   payload          the gzip member (.payload)
 *   code             _text .. _etext
 *   read-only data   including kernel_info
 *   .data            from a 4 KiB boundary to _edata, a 512-byte boundary;
 *                    its last four bytes hold the file checksum
 *   zero-initialised _bss_start .. _bss_end, boot_stack first
 *   pgtable_area     32 pages, then top_pgtable_page, then _image_end
 * .data to _image_end forms the PE .data section; the rest from _head the
 * PE .text section.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_head)

PGTABLE_AREA_PAGES = 32;

SECTIONS
{
	. = 0;
	.head : {
		KEEP(*(.head.text))
		_entry_32bit_end = .;
		. = _head + 0x200;
		KEEP(*(.head64.text))
	}

	/* The payload directly after the 64-bit entry: the head's code must
	 * stay small, since the payload's start is where in-place inflation
	 * finishes. */
	.payload : {
		KEEP(*(.payload))
	}

	.text : ALIGN(16) {
		_text = .;
		*(.text.head_after_copy)
		*(.text .text.*)
		_etext = .;
	}

	.rodata : ALIGN(16) {
		*(.rodata .rodata.*)
		*(.data.rel.ro .data.rel.ro.*)
	}

	/* Sections that a position-independent, self-contained link must not
	 * produce; collected so that their sizes can be asserted below. */
	.got : { *(.got) *(.igot) }
	.got.plt : { *(.got.plt) *(.igot.plt) }
	.plt : { *(.plt) *(.plt.*) *(.iplt) }
	.rela.dyn : { *(.rela.*) }
	.init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.* .preinit_array)) }
	.fini_array : { KEEP(*(.fini_array .fini_array.* .dtors .dtors.*)) }

	.data : ALIGN(0x1000) {
		_data = .;
		*(.data.boot_gdt)
		*(.data .data.*)
		/* The file checksum ends the stored bytes, on a 512-byte boundary. */
		. = ALIGN(. + 4, 0x200) - 4;
		image_file_crc = .;
		LONG(0)
		_edata = .;
	}

	.bss (NOLOAD) : ALIGN(64) {
		_bss_start = .;
		*(.bss.boot_stack)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		_bss_end = .;
	}

	.pgtable (NOLOAD) : ALIGN(0x1000) {
		pgtable_area = .;
		. += PGTABLE_AREA_PAGES * 0x1000;
		top_pgtable_page = .;
		. += 0x1000;
	}
	_image_end = .;

	/DISCARD/ : {
		*(.eh_frame*) *(.note.*) *(.comment) *(.interp) *(.dynamic)
		*(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.gnu.version*)
	}
}

ASSERT(_head == 0, "_head must be the first byte of the protected-mode part")
ASSERT(_entry_32bit_end <= _head + 0x200, "the 32-bit entry overruns _head + 0x200")
ASSERT(head_entry64 == _head + 0x200, "head_entry64 must be at _head + 0x200")
ASSERT(handover64_entry == handover32_entry + 0x200, "the 64-bit hand-over entry must be 0x200 after the 32-bit one")
ASSERT(pgtable_area % 0x1000 == 0, "pgtable_area must be page aligned")
ASSERT(_data % 0x1000 == 0, ".data must start on a PE section boundary")
ASSERT(_edata % 0x200 == 0, "the stored data must end on a PE file boundary")
ASSERT(_image_end % 0x1000 == 0, "the image must end on a page boundary")
ASSERT(_image_end < 0x80000000, "the image must stay far below 4 GiB")
ASSERT(SIZEOF(.got) == 0, "the image must not use a global offset table")
ASSERT(SIZEOF(.got.plt) == 0, "the image must not use a global offset table")
ASSERT(SIZEOF(.plt) == 0, "the image must not use a procedure linkage table")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must not carry run-time relocations")
ASSERT(SIZEOF(.init_array) == 0, "the image has no global constructors")
ASSERT(SIZEOF(.fini_array) == 0, "the image has no global destructors")
