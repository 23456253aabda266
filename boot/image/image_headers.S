/*
 * The first sector of the image and the loader-facing tables of the setup
 * region: the DOS and PE32+ headers with the section table, the 0xff fill
 * that holds the sentinel byte, the setup header of the boot protocol, and
 * the .compat entry table at 0x4000.
 *
 * Fixed protocol values are written here. Fields that depend on what the
 * link produced (sizes, offsets, entry points) are left 0 and filled in by
 * the image tool (tools/image), which reads both links.
 */

#include "version_text.h"

#define BUILD_VALUE_16	.word 0
#define BUILD_VALUE_32	.long 0

	.section .header, "a"
	.code16
	.globl header_start
header_start:
	/* DOS header */
	.ascii	"MZ"
	.fill	0x38 - (. - header_start), 1, 0
	.long	0x818223cd
	.long	pe_header - header_start	/* e_lfanew */

pe_header:
	.ascii	"PE"
	.word	0

	/* COFF header */
	.word	0x8664				/* x86-64 */
	.word	4				/* NumberOfSections */
	.long	0				/* TimeDateStamp */
	.long	0				/* PointerToSymbolTable */
	.long	1				/* NumberOfSymbols */
	.word	section_table - optional_header	/* SizeOfOptionalHeader */
	.word	0x0206				/* executable, no line numbers, no debug */

optional_header:
	.word	0x20b				/* PE32+ */
	.byte	0x02				/* linker version */
	.byte	0x14
	BUILD_VALUE_32				/* SizeOfCode */
	BUILD_VALUE_32				/* SizeOfInitializedData */
	.long	0				/* SizeOfUninitializedData */
	BUILD_VALUE_32				/* AddressOfEntryPoint */
	BUILD_VALUE_32				/* BaseOfCode */
	.quad	0				/* ImageBase */
	.long	0x1000				/* SectionAlignment */
	.long	0x200				/* FileAlignment */
	.word	0, 0				/* operating-system version */
	.word	3, 0				/* image version */
	.word	0, 0				/* subsystem version */
	.long	0				/* Win32VersionValue */
	BUILD_VALUE_32				/* SizeOfImage */
	.long	0x1000				/* SizeOfHeaders */
	.long	0				/* CheckSum */
	.word	10				/* EFI application */
	.word	0x0100				/* NX_COMPAT */
	.quad	0, 0, 0, 0			/* stack and heap reserve, commit */
	.long	0				/* LoaderFlags */
	.long	6				/* NumberOfRvaAndSizes */
	.quad	0, 0, 0, 0, 0, 0		/* data directories, all empty */

section_table:
	/* Name, VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData,
	 * relocations and line numbers (0), Characteristics. */
	.ascii	".setup\0\0"
	BUILD_VALUE_32
	BUILD_VALUE_32
	BUILD_VALUE_32
	BUILD_VALUE_32
	.long	0, 0
	.word	0, 0
	.long	0x42000040			/* data, discardable, readable */

	.ascii	".compat\0"
	BUILD_VALUE_32
	BUILD_VALUE_32
	BUILD_VALUE_32
	BUILD_VALUE_32
	.long	0, 0
	.word	0, 0
	.long	0x42000040

	.ascii	".text\0\0\0"
	BUILD_VALUE_32
	BUILD_VALUE_32
	BUILD_VALUE_32
	BUILD_VALUE_32
	.long	0, 0
	.word	0, 0
	.long	0x60000020			/* code, executable, readable */

	.ascii	".data\0\0\0"
	BUILD_VALUE_32
	BUILD_VALUE_32
	BUILD_VALUE_32
	BUILD_VALUE_32
	.long	0, 0
	.word	0, 0
	.long	0xc0000040			/* data, readable, writable */
section_table_end:

	/* The rest of the boot sector is 0xff; the byte at 0x1ef is the
	 * sentinel that tells a zero page copied whole from this sector. */
	.fill	0x1f1 - (. - header_start), 1, 0xff

	/* Setup header */
	.globl hdr
hdr:
	.byte	0				/* setup_sects (build) */
	.word	1				/* root_flags */
	BUILD_VALUE_32				/* syssize */
	.word	0				/* ram_size */
	.word	0xffff				/* vid_mode */
	.word	0				/* root_dev */
	.word	0xaa55				/* boot_flag */

	.byte	0xeb				/* jump to the setup entry */
	.byte	setup_entry - 1f
1:
	.ascii	"HdrS"
	.word	0x020f				/* boot protocol 2.15 */
	.long	0				/* realmode_swtch */
	.word	0x1000				/* start_sys_seg */
	BUILD_VALUE_16				/* kernel_version */
	.byte	0				/* type_of_loader */
	.byte	0x01				/* loadflags: LOADED_HIGH */
	.word	0x8000				/* setup_move_size */
	.long	0x100000			/* code32_start */
	.long	0				/* ramdisk_image */
	.long	0				/* ramdisk_size */
	.long	0				/* bootsect_kludge */
	BUILD_VALUE_16				/* heap_end_ptr */
	.byte	0				/* ext_loader_ver */
	.byte	0				/* ext_loader_type */
	.long	0				/* cmd_line_ptr */
	.long	0x7fffffff			/* initrd_addr_max */
	.long	0x1000000			/* kernel_alignment */
	.byte	1				/* relocatable_kernel */
	.byte	0x15				/* min_alignment: 2 MiB */
	.word	0x3f				/* xloadflags */
	.long	0x7ff				/* cmdline_size */
	.long	0				/* hardware_subarch */
	.quad	0				/* hardware_subarch_data */
	BUILD_VALUE_32				/* payload_offset */
	BUILD_VALUE_32				/* payload_length */
	.quad	0				/* setup_data */
	.quad	0x1000000			/* pref_address */
	BUILD_VALUE_32				/* init_size */
	BUILD_VALUE_32				/* handover_offset */
	BUILD_VALUE_32				/* kernel_info_offset */
	.globl hdr_end
hdr_end:

/*
 * .compat entry table for 32-bit UEFI firmware: one IA-32 entry whose entry
 * point (a file offset, filled by the image tool) is the 32-bit PE entry,
 * then a zero type byte that ends the table.
 */
	.section .compat, "a"
	.globl pe_compat_table
pe_compat_table:
	.byte	1				/* type */
	.byte	8				/* size */
	.word	0x014c				/* IA-32 */
	BUILD_VALUE_32				/* entry point */
	.byte	0

/* The version text that kernel_version points at. */
	.section .rodata.kernel_version, "a"
	.globl kernel_version_text
kernel_version_text:
	.ascii	VMK_VERSION_TEXT
	.byte	0

	.section .note.GNU-stack, "", @progbits
