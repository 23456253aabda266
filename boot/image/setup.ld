/*
 * Link of the setup region: the boot sector with its DOS and PE headers and
 * the setup header (0 to 0x26c), the real-mode setup program entered through
 * the jump at 0x200, and the .compat entry table at 0x4000. Addresses are
 * offsets in the setup segment and equal file offsets. The image tool pads
 * the loaded part to whole 4 KiB pages, so that the protected-mode part
 * starts on a PE section boundary.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(header_start)

SETUP_HEADER_END = 0x26c;
COMPAT_TABLE = 0x4000;

SECTIONS
{
	. = 0;
	.header : {
		KEEP(*(.header))
	}
	ASSERT(hdr == 0x1f1, "the setup header must start at 0x1f1")
	ASSERT(hdr_end == SETUP_HEADER_END, "the setup header must end at 0x26c")

	/* The setup entry follows the header directly: the jump at 0x200 is a
	 * two-byte short jump. */
	.setup.entry : {
		setup_entry_start = .;
		KEEP(*(.setup.entry))
	}
	ASSERT(setup_entry_start == SETUP_HEADER_END, "the setup entry must follow the header")

	.setup.text : { *(.text .text.*) }
	.setup.rodata : {
		KEEP(*(.rodata.kernel_version))
		*(.rodata .rodata.*)
	}
	.setup.data : { *(.data .data.*) }
	_setup_code_end = .;
	ASSERT(_setup_code_end <= COMPAT_TABLE, "the real-mode setup overlaps the .compat table at 0x4000")

	.compat COMPAT_TABLE : {
		KEEP(*(.compat))
	}
	/* Initialised data that must come last: the setup signature. */
	.setup.tail : { KEEP(*(.setup.tail)) }
	_setup_file_end = .;

	.setup.bss (NOLOAD) : ALIGN(4) {
		_setup_bss_start = .;
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(4);
		_setup_bss_end = .;
	}
	_setup_end = .;
	ASSERT(_setup_end <= 0x8000, "the setup does not fit its segment")

	/DISCARD/ : {
		*(.eh_frame*) *(.note*) *(.comment) *(.got*) *(.plt*)
		*(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.rel.dyn) *(.hash) *(.gnu.hash)
	}
}
