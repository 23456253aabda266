/*
 * compat_loader.efi: a 32-bit EFI application for the boot tests that
 * starts the image through its .compat entry, as a loader on 32-bit
 * firmware that honours the .compat table does. The firmware's own LoadImage
 * on IA-32 refuses an x86-64 PE image, so this program:
 *   1. reads \vmkovra.efi from the volume it was itself loaded from;
 *   2. lays the PE image out in fresh EfiLoaderCode pages (headers, then each
 *      section at its address, everything else zero, as a PE loader must),
 *      anywhere or at the address patched into `load_address`;
 *   3. finds the IA-32 entry (type 1, machine 0x14c) in the .compat section;
 *   4. gives its own LOADED_IMAGE protocol the load options patched into
 *      `options` below (the test writes UTF-16 text after the marker);
 *   5. calls the entry with (its image handle, the system table), cdecl.
 * It prints "vmk-compat: ..." lines on the console; if the entry returns,
 * it prints the status in hex and returns it to the firmware.
 *
 * The file is its own memory image: one section, file and section alignment
 * 0x1000, no relocations needed (position-independent code), so the
 * firmware may load it anywhere.
 */

#define BS_ALLOCATE_PAGES	0x20
#define BS_ALLOCATE_POOL	0x2c
#define BS_HANDLE_PROTOCOL	0x58
#define ST_CON_OUT		0x2c
#define ST_BOOT_SERVICES	0x3c
#define LI_DEVICE_HANDLE	0x0c
#define LI_LOAD_OPTIONS_SIZE	0x18
#define LI_LOAD_OPTIONS		0x1c
#define SFS_OPEN_VOLUME		0x08
#define FILE_OPEN		0x08
#define FILE_READ		0x14
#define READ_BUFFER_SIZE	0x4000000

#define IMAGE_SIZE		(end - header)

	.code32
	.text
header:
	/* DOS header: the magic and the offset of the PE header. */
	.ascii	"MZ"
	.org	header + 0x3c
	.long	pe_header - header

pe_header:
	.ascii	"PE\0\0"
	.short	0x14c				/* IA-32 */
	.short	1				/* one section */
	.long	0, 0, 0
	.short	optional_end - optional		/* SizeOfOptionalHeader */
	.short	0x0102				/* executable, 32-bit */
optional:
	.short	0x10b				/* PE32 */
	.byte	0, 0
	.long	IMAGE_SIZE - 0x1000		/* SizeOfCode */
	.long	0, 0
	.long	efi_main - header		/* AddressOfEntryPoint */
	.long	0x1000				/* BaseOfCode */
	.long	0x1000				/* BaseOfData */
	.long	0x10000000			/* ImageBase (any place will do) */
	.long	0x1000				/* SectionAlignment */
	.long	0x1000				/* FileAlignment */
	.short	0, 0, 0, 0, 0, 0
	.long	0
	.long	IMAGE_SIZE			/* SizeOfImage */
	.long	0x1000				/* SizeOfHeaders */
	.long	0
	.short	10				/* EFI application */
	.short	0
	.long	0x10000, 0x10000, 0x10000, 0x10000
	.long	0
	.long	16				/* data directories, all empty */
	.fill	16 * 8, 1, 0
optional_end:
	.ascii	".text\0\0\0"
	.long	IMAGE_SIZE - 0x1000		/* VirtualSize */
	.long	0x1000				/* VirtualAddress */
	.long	IMAGE_SIZE - 0x1000		/* SizeOfRawData */
	.long	0x1000				/* PointerToRawData */
	.long	0, 0
	.short	0, 0
	.long	0xe0000020			/* code, execute, read, write */

	.org	header + 0x1000

/* Register use: ebx = address of label 0 below (for PC-relative data). */
#define V(x) ((x) - 0b)(%ebx)

efi_main:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	0f
0:	popl	%ebx
	movl	8(%ebp), %eax
	movl	%eax, V(image_handle)
	movl	12(%ebp), %eax
	movl	%eax, V(systab)
	movl	ST_BOOT_SERVICES(%eax), %ecx
	movl	%ecx, V(boot_services)

	leal	V(msg_start), %eax
	call	print

	/* The volume this program came from. */
	leal	V(loaded_image), %eax
	pushl	%eax
	leal	V(loaded_image_guid), %eax
	pushl	%eax
	pushl	V(image_handle)
	movl	V(boot_services), %eax
	call	*BS_HANDLE_PROTOCOL(%eax)
	addl	$12, %esp
	testl	%eax, %eax
	jnz	fail

	leal	V(sfs), %eax
	pushl	%eax
	leal	V(sfs_guid), %eax
	pushl	%eax
	movl	V(loaded_image), %eax
	pushl	LI_DEVICE_HANDLE(%eax)
	movl	V(boot_services), %eax
	call	*BS_HANDLE_PROTOCOL(%eax)
	addl	$12, %esp
	testl	%eax, %eax
	jnz	fail

	leal	V(root), %eax
	pushl	%eax
	movl	V(sfs), %eax
	pushl	%eax
	call	*SFS_OPEN_VOLUME(%eax)
	addl	$8, %esp
	testl	%eax, %eax
	jnz	fail

	/* Open(root, &file, name, mode u64 = read, attributes u64 = 0) */
	pushl	$0
	pushl	$0
	pushl	$0
	pushl	$1
	leal	V(file_name), %eax
	pushl	%eax
	leal	V(file), %eax
	pushl	%eax
	movl	V(root), %eax
	pushl	%eax
	call	*FILE_OPEN(%eax)
	addl	$28, %esp
	testl	%eax, %eax
	jnz	fail

	leal	V(buffer), %eax
	pushl	%eax
	pushl	$READ_BUFFER_SIZE
	pushl	$2				/* EfiLoaderData */
	movl	V(boot_services), %eax
	call	*BS_ALLOCATE_POOL(%eax)
	addl	$12, %esp
	testl	%eax, %eax
	jnz	fail

	movl	$READ_BUFFER_SIZE, V(file_size)
	pushl	V(buffer)
	leal	V(file_size), %eax
	pushl	%eax
	movl	V(file), %eax
	pushl	%eax
	call	*FILE_READ(%eax)
	addl	$12, %esp
	testl	%eax, %eax
	jnz	fail

	/* The PE headers: esi = PE header, edi = optional header. */
	movl	V(buffer), %edx
	movl	0x3c(%edx), %esi
	addl	%edx, %esi
	leal	24(%esi), %edi
	movl	56(%edi), %eax			/* SizeOfImage */
	movl	%eax, V(image_size)
	addl	$0xfff, %eax
	shrl	$12, %eax

	/* AllocatePages(AnyPages, or Address when the test asked for one,
	 * EfiLoaderCode, pages, &address u64) */
	leal	V(image_address), %ecx
	movl	V(load_address), %edx
	movl	%edx, 0(%ecx)
	movl	$0, 4(%ecx)
	pushl	%ecx
	pushl	%eax
	pushl	$1
	xorl	%eax, %eax
	testl	%edx, %edx
	jz	1f
	movl	$2, %eax
1:	pushl	%eax
	movl	V(boot_services), %eax
	call	*BS_ALLOCATE_PAGES(%eax)
	addl	$16, %esp
	testl	%eax, %eax
	jnz	fail

	/* Zero the whole image, then copy the headers. */
	pushl	%edi
	movl	V(image_address), %edi
	movl	V(image_size), %ecx
	xorl	%eax, %eax
	cld
	rep stosb
	popl	%edi
	pushl	%esi
	pushl	%edi
	movl	60(%edi), %ecx			/* SizeOfHeaders */
	movl	V(buffer), %esi
	movl	V(image_address), %edi
	rep movsb
	popl	%edi
	popl	%esi

	/* Each section: min(SizeOfRawData, VirtualSize) bytes of its file
	 * data to its address. edx walks the section headers. */
	movzwl	6(%esi), %eax
	movl	%eax, V(sections_left)
	movzwl	20(%esi), %edx
	addl	%edi, %edx
1:	cmpl	$0, V(sections_left)
	je	3f
	movl	16(%edx), %ecx			/* SizeOfRawData */
	cmpl	8(%edx), %ecx			/* VirtualSize */
	jbe	2f
	movl	8(%edx), %ecx
2:	pushl	%esi
	pushl	%edi
	movl	20(%edx), %esi			/* PointerToRawData */
	addl	V(buffer), %esi
	movl	12(%edx), %edi			/* VirtualAddress */
	addl	V(image_address), %edi
	rep movsb
	popl	%edi
	popl	%esi
	/* The .compat section? */
	cmpl	$0x6d6f632e, 0(%edx)		/* ".com" */
	jne	4f
	cmpl	$0x746170, 4(%edx)		/* "pat\0" */
	jne	4f
	movl	12(%edx), %eax
	movl	%eax, V(compat_rva)
4:	addl	$40, %edx
	decl	V(sections_left)
	jmp	1b
3:
	/* The IA-32 entry of the .compat table. */
	movl	V(compat_rva), %edx
	testl	%edx, %edx
	jz	fail
	addl	V(image_address), %edx
5:	movzbl	0(%edx), %eax
	testl	%eax, %eax
	jz	fail
	cmpb	$1, %al
	jne	6f
	cmpw	$0x14c, 2(%edx)
	je	7f
6:	movzbl	1(%edx), %eax
	testl	%eax, %eax
	jz	fail
	addl	%eax, %edx
	jmp	5b
7:	movl	4(%edx), %eax
	addl	V(image_address), %eax
	movl	%eax, V(entry)

	/* Our load options become the image's command line. */
	leal	V(options), %esi
	movl	%esi, %edi
	xorl	%ecx, %ecx
8:	cmpw	$0, (%edi)
	je	9f
	addl	$2, %edi
	addl	$2, %ecx
	jmp	8b
9:	addl	$2, %ecx
	movl	V(loaded_image), %eax
	movl	%ecx, LI_LOAD_OPTIONS_SIZE(%eax)
	movl	%esi, LI_LOAD_OPTIONS(%eax)

	leal	V(msg_enter), %eax
	call	print
	pushl	V(systab)
	pushl	V(image_handle)
	call	*V(entry)
	addl	$8, %esp
	/* ebx is the caller's to keep: it still points at label 0. */
	movl	%eax, V(status)
	leal	V(msg_returned), %eax
	call	print
	movl	V(status), %eax
	call	print_hex
	movl	V(status), %eax
	jmp	done

fail:
	movl	%eax, V(status)
	leal	V(msg_failed), %eax
	call	print
	movl	V(status), %eax
	call	print_hex
	movl	V(status), %eax
	testl	%eax, %eax
	jnz	done
	movl	$0x80000001, %eax		/* EFI_LOAD_ERROR */
done:
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret

/* print(eax = ASCII text): widened to UTF-16, then ConOut->OutputString.
 * Keeps ebx, esi and edi. */
print:
	pushl	%esi
	pushl	%edi
	movl	%eax, %esi
	leal	V(wide_text), %edi
	movl	$255, %ecx
1:	movzbl	(%esi), %eax
	movw	%ax, (%edi)
	testl	%eax, %eax
	jz	2f
	incl	%esi
	addl	$2, %edi
	decl	%ecx
	jnz	1b
	movw	$0, (%edi)
2:	leal	V(wide_text), %eax
	pushl	%eax
	movl	V(systab), %eax
	movl	ST_CON_OUT(%eax), %eax
	pushl	%eax
	call	*4(%eax)
	addl	$8, %esp
	popl	%edi
	popl	%esi
	ret

/* print_hex(eax): eight hex digits and a line end. Keeps ebx, esi, edi. */
print_hex:
	pushl	%esi
	pushl	%edi
	movl	%eax, %esi
	leal	V(hex_text), %edx
	leal	V(hex_digits), %edi
	movl	$8, %ecx
1:	roll	$4, %esi
	movl	%esi, %eax
	andl	$0xf, %eax
	movb	(%edi,%eax), %al
	movb	%al, (%edx)
	incl	%edx
	decl	%ecx
	jnz	1b
	popl	%edi
	popl	%esi
	leal	V(hex_text), %eax
	jmp	print

	.balign	4
image_handle:	.long 0
systab:		.long 0
boot_services:	.long 0
loaded_image:	.long 0
sfs:		.long 0
root:		.long 0
file:		.long 0
buffer:		.long 0
file_size:	.long 0
image_size:	.long 0
image_address:	.quad 0
sections_left:	.long 0
compat_rva:	.long 0
entry:		.long 0
status:		.long 0

/* 5b1b31a1-9562-11d2-8e3f-00a0c969723b */
loaded_image_guid:
	.long	0x5b1b31a1
	.short	0x9562, 0x11d2
	.byte	0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b
/* 964e5b22-6459-11d2-8e39-00a0c969723b */
sfs_guid:
	.long	0x964e5b22
	.short	0x6459, 0x11d2
	.byte	0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b

hex_digits:	.ascii "0123456789abcdef"
hex_text:	.fill 8, 1, 0
		.asciz "\r\n"
wide_text:	.fill 256, 2, 0

file_name:
	.short	0x5c, 'v', 'm', 'k', 'o', 'v', 'r', 'a', '.', 'e', 'f', 'i', 0

msg_start:	.asciz "vmk-compat: start\r\n"
msg_enter:	.asciz "vmk-compat: entering the .compat entry\r\n"
msg_returned:	.asciz "vmk-compat: returned "
msg_failed:	.asciz "vmk-compat: loader failed "

	/* The test writes the address to load the image at (0: any) after
	 * this marker, and the command line as UTF-16 after the next. */
	.balign	8
	.ascii	"VMKADDR!"
load_address:
	.long	0
	.balign	8
	.ascii	"VMKOPTS!"
options:
	.fill	512, 2, 0

	.balign	0x1000
end:
