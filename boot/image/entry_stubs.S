/*
 * Stand-ins for entries whose code is not part of the image yet. Each is a
 * weak symbol in a section of its own: once the real entry is linked, its
 * strong definition wins and the link's section collection drops the
 * stand-in. They fail cleanly:
 *  - head_entry64, at _head + 0x200, stops the processor;
 *  - mixed_mode_resume64 stops the processor (no 32-bit UEFI entry reaches it
 *    while pe32_entry below refuses the start);
 *  - the PE entry and the two hand-over entries return EFI_UNSUPPORTED to
 *    their caller, pe32_entry in its 32-bit form;
 *  - fw_native64, the firmware-bitness byte, is 1 as at load.
 */

#define EFI_UNSUPPORTED_64	0x8000000000000003
#define EFI_UNSUPPORTED_32	0x80000003

	.section .head64.stub, "ax"
	.code64
	.weak head_entry64
	.type head_entry64, @function
head_entry64:
	cli
1:	hlt
	jmp	1b
	.size head_entry64, . - head_entry64

	.section .text.stub.mixed_mode_resume64, "ax"
	.code64
	.weak mixed_mode_resume64
	.type mixed_mode_resume64, @function
mixed_mode_resume64:
	cli
1:	hlt
	jmp	1b
	.size mixed_mode_resume64, . - mixed_mode_resume64

	.section .text.stub.efi_image_entry, "ax"
	.code64
	.weak efi_image_entry
	.type efi_image_entry, @function
efi_image_entry:
	movabsq	$EFI_UNSUPPORTED_64, %rax
	ret
	.size efi_image_entry, . - efi_image_entry

	.section .text.stub.pe32_entry, "ax"
	.code32
	.weak pe32_entry
	.type pe32_entry, @function
pe32_entry:
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size pe32_entry, . - pe32_entry

	/* The 64-bit hand-over entry lies 0x200 bytes after the 32-bit one. */
	.section .text.stub.handover, "ax"
	.balign 16
	.code32
	.weak handover32_entry
	.type handover32_entry, @function
handover32_entry:
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size handover32_entry, . - handover32_entry
	.org	handover32_entry + 0x200, 0xcc
	.code64
	.weak handover64_entry
	.type handover64_entry, @function
handover64_entry:
	movabsq	$EFI_UNSUPPORTED_64, %rax
	ret
	.size handover64_entry, . - handover64_entry

	.section .data.stub.fw_native64, "aw"
	.weak fw_native64
	.type fw_native64, @object
fw_native64:
	.byte	1
	.size fw_native64, 1

	.section .note.GNU-stack, "", @progbits
