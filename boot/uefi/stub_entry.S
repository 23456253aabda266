/*
 * The UEFI ways into the image and the jump out of it.
 *
 *  efi_image_entry     PE entry point; 64-bit firmware, UEFI x64 convention
 *                      (rcx handle, rdx system table), and mixed_mode_resume64
 *  handover64_entry    64-bit hand-over, System V (rdi handle, rsi system
 *                      table, rdx zero page), at handover32_entry + 0x200
 *  pe32_entry          the .compat entry of 32-bit firmware, cdecl
 *                      (handle, system table)
 *  handover32_entry    32-bit hand-over, cdecl (handle, system table, zero
 *                      page), at _head + handover_offset
 *  mixed_mode_resume64 where the 32-bit head continues in 64-bit mode when
 *                      fw_native64 is 0
 *
 * The 32-bit code runs wherever the firmware loaded the image: it learns its
 * own address with a call and reaches everything as that address plus a
 * link-time distance (symbol - label in this section), which the assembler
 * turns into PC-relative relocations that the link resolves.
 */

/* Offsets in fw32_saved_state (struct fw32_state in efi_call.h). */
#define FW32_GDTR		0
#define FW32_IDTR		10
#define FW32_CS			20
#define FW32_DS			22
#define FW32_ESP		24
#define FW32_HANDLE		28
#define FW32_SYSTAB		32
#define FW32_BOOT_PARAMS	36

/* Fields of the temporary zero page that the 32-bit head reads. */
#define ZP_KERNEL_ALIGNMENT	0x230
#define ZP_INIT_SIZE		0x260
#define ENTRY_KERNEL_ALIGNMENT	0x1000
#define TEMP_ZERO_PAGE_SIZE	4096

#define EFI_UNSUPPORTED_32	0x80000003
#define CR0_PG_BIT		31

/*
 * The PE entry. On 64-bit firmware the zero-initialised data is cleared
 * before anything is stored; on the .compat path (fw_native64 0) the
 * firmware's loader has zero-filled it and the head's stack is in use.
 */
	.section .text.efi_image_entry, "ax"
	.code64
	.globl	efi_image_entry
	.type	efi_image_entry, @function
efi_image_entry:
	cld
	cmpb	$1, fw_native64(%rip)
	jne	1f
	movq	%rcx, %r8
	movq	%rdx, %r9
	leaq	_bss_start(%rip), %rdi
	leaq	_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	movq	%r8, %rcx
	movq	%r9, %rdx
1:	jmp	efi_pe_main
	.size	efi_image_entry, . - efi_image_entry

/*
 * The two hand-over entries, 0x200 bytes apart as the hand-over protocol
 * places them.
 */
	.section .text.efi_handover, "ax"
	.balign	16
	.code32
	.globl	handover32_entry
	.type	handover32_entry, @function
handover32_entry:
	cld
	call	1f
1:	popl	%ebx

	/* Clear the zero-initialised data before the head uses its stack. */
	leal	(_bss_start - 1b)(%ebx), %edi
	leal	(_bss_end - 1b)(%ebx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl

	/* This entry never returns: drop the return address, take the
	 * arguments. */
	popl	%eax
	popl	%ecx				/* handle */
	popl	%edx				/* system table */
	popl	%eax				/* zero page */
	movl	%eax, (fw32_saved_state + FW32_BOOT_PARAMS - 1b)(%ebx)
	jmp	fw32_entry_common
	.size	handover32_entry, . - handover32_entry

	.org	handover32_entry + 0x200, 0xcc
	.code64
	.globl	handover64_entry
	.type	handover64_entry, @function
handover64_entry:
	cld
	movq	%rdi, %r8
	leaq	_bss_start(%rip), %rdi
	leaq	_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	movq	%r8, %rdi
	jmp	efi_stub_entry
	.size	handover64_entry, . - handover64_entry

/*
 * The .compat entry: refuses a processor without long mode with the status
 * its caller can read, before anything is changed.
 */
	.section .text.pe32_entry, "ax"
	.code32
	.globl	pe32_entry
	.type	pe32_entry, @function
pe32_entry:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%edi
	call	cpu_long_mode_check
	testl	%eax, %eax
	jz	1f
	movl	$EFI_UNSUPPORTED_32, %eax
	popl	%edi
	popl	%ebx
	popl	%ebp
	ret
1:	movl	8(%ebp), %ecx			/* handle */
	movl	12(%ebp), %edx			/* system table */
	jmp	fw32_entry_common
	.size	pe32_entry, . - pe32_entry

/*
 * fw32_entry_common: ecx = handle, edx = system table, paging as the
 * firmware runs. Saves what the thunk needs to call the firmware again,
 * marks the firmware 32-bit and runs the 32-bit head on a temporary zero
 * page below the firmware's stack pointer. The head comes back at
 * mixed_mode_resume64.
 */
	.type	fw32_entry_common, @function
fw32_entry_common:
	cli
	call	1f
1:	popl	%ebx
	leal	(fw32_saved_state - 1b)(%ebx), %edi
	sgdtl	FW32_GDTR(%edi)
	sidtl	FW32_IDTR(%edi)
	movw	%cs, FW32_CS(%edi)
	movw	%ds, FW32_DS(%edi)
	movl	%esp, FW32_ESP(%edi)
	movl	%ecx, FW32_HANDLE(%edi)
	movl	%edx, FW32_SYSTAB(%edi)
	movb	$0, (fw_native64 - 1b)(%ebx)

	/* Only kernel_alignment and init_size are set: the head then takes
	 * the image itself as its move target. */
	subl	$TEMP_ZERO_PAGE_SIZE, %esp
	movl	%esp, %esi
	movl	$ENTRY_KERNEL_ALIGNMENT, ZP_KERNEL_ALIGNMENT(%esi)
	leal	(_image_end - 1b)(%ebx), %eax
	leal	(_head - 1b)(%ebx), %ecx
	subl	%ecx, %eax
	movl	%eax, ZP_INIT_SIZE(%esi)

	/* The firmware maps memory one to one, so the next fetch after
	 * paging goes off comes from the same place. */
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	jmp	*%ecx
	.size	fw32_entry_common, . - fw32_entry_common

/*
 * mixed_mode_resume64: 64-bit mode on the head's identity map of the first
 * 4 GiB, interrupts off. Back on the firmware's stack, then into the main
 * sequence when a loader handed over a zero page, into the PE entry
 * otherwise. The stack is aligned as after a call: rsp + 8 a multiple of 16.
 */
	.section .text.mixed_mode_resume64, "ax"
	.code64
	.globl	mixed_mode_resume64
	.type	mixed_mode_resume64, @function
mixed_mode_resume64:
	movl	fw32_saved_state + FW32_ESP(%rip), %esp
	andq	$-16, %rsp
	movl	fw32_saved_state + FW32_BOOT_PARAMS(%rip), %edx
	testl	%edx, %edx
	jz	1f
	movl	fw32_saved_state + FW32_HANDLE(%rip), %edi
	movl	fw32_saved_state + FW32_SYSTAB(%rip), %esi
	subq	$8, %rsp
	jmp	efi_stub_entry
1:	/* The x64 convention's 32-byte home area and a return-address slot. */
	movl	fw32_saved_state + FW32_HANDLE(%rip), %ecx
	movl	fw32_saved_state + FW32_SYSTAB(%rip), %edx
	subq	$40, %rsp
	jmp	efi_image_entry
	.size	mixed_mode_resume64, . - mixed_mode_resume64

/* efi_stub_jump_to_kernel(entry, boot_params): rsi already holds the zero
 * page, as the kernel proper expects it. */
	.section .text.efi_stub_jump_to_kernel, "ax"
	.globl	efi_stub_jump_to_kernel
	.type	efi_stub_jump_to_kernel, @function
efi_stub_jump_to_kernel:
	jmp	*%rdi
	.size	efi_stub_jump_to_kernel, . - efi_stub_jump_to_kernel

	.section .note.GNU-stack, "", @progbits
