/*
 * _head: the 32-bit protected-mode entry, the first byte of the protected-mode
 * part of the image. The real-mode setup, a 32-bit boot loader and the two
 * 32-bit UEFI entries jump here with paging off, flat 4 GiB segments and ESI
 * pointing at a zero page.
 *
 * It checks that the processor can run 64-bit code, builds page tables that
 * map [0, 4 GiB) one to one with 2 MiB pages, enables long mode and far-returns
 * to the 64-bit entry: head_entry64 at _head + 0x200 when fw_native64 is 1,
 * mixed_mode_resume64 otherwise (32-bit UEFI firmware).
 *
 * The code is position-independent: it learns its run-time address first and
 * reaches everything else as that address plus a link-time distance. The
 * distances are written as (symbol - _head); because _head is in this section,
 * the assembler turns each into a PC-relative relocation that the link
 * resolves, so the image needs no relocation at run time.
 *
 * The local labels head_after_check and lmc_* mark points in the processor
 * check where the QEMU boot tests stop the processor to watch it.
 */

#define rva(x)			((x) - _head)

#define ZP_SCRATCH_END		0x1e8	/* end of boot_params.scratch */
#define ZP_KERNEL_ALIGNMENT	0x230
#define ZP_INIT_SIZE		0x260

#define PAYLOAD_PHYS_BASE	0x1000000
#define IMAGE_KERNEL_ALIGNMENT	0x1000000	/* the header's own kernel_alignment */
#define SEL_CODE32		0x08
#define SEL_CODE64		0x10
#define SEL_DATA		0x18
#define SEL_TSS			0x20

#define CR4_PAE			0x20
#define CR0_LONG_MODE_ON	0x80050033	/* PG AM WP NE ET MP PE */
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define MSR_MISC_ENABLE		0x1a0

#define PGTABLE_PAGES_USED	6
#define PTE_TABLE		0x007		/* present, writable, user */
#define PTE_LARGE		0x183		/* present, writable, 2 MiB, global */

/* CPUID leaf 1 EDX bits required: fpu msr pae cx8 cmov fxsr sse sse2. */
#define REQUIRED_LEAF1_EDX	0x07008161

	.section .head.text, "ax"
	.code32
	.globl _head
	.type _head, @function
_head:
	cld
	cli

	/* The zero page's scratch field is a one-entry stack for the call
	 * that yields our own address. */
	leal	ZP_SCRATCH_END(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$rva(1b), %ebp			/* ebp = run-time _head */

	/* The head's descriptor table: slot 0 holds its own pseudo-descriptor. */
	leal	rva(boot_gdt)(%ebp), %eax
	movl	%eax, rva(boot_gdt + 2)(%ebp)
	lgdt	rva(boot_gdt)(%ebp)

	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	rva(boot_stack_end)(%ebp), %esp

	pushl	$SEL_CODE32
	leal	rva(1f)(%ebp), %eax
	pushl	%eax
	lret
1:
	call	cpu_long_mode_check
head_after_check:
	testl	%eax, %eax
	jnz	head_hang

	/* output = max(round_up(_head, kernel_alignment), 16 MiB). An
	 * alignment of 0 or not a power of two is taken as the image's own:
	 * the 64-bit entry does the same and must arrive at the same output. */
	movl	ZP_KERNEL_ALIGNMENT(%esi), %eax
	leal	-1(%eax), %ecx
	testl	%eax, %ecx
	jnz	4f
	testl	%eax, %eax
	jnz	5f
4:	movl	$IMAGE_KERNEL_ALIGNMENT, %eax
5:	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$PAYLOAD_PHYS_BASE, %ebx
	jae	2f
	movl	$PAYLOAD_PHYS_BASE, %ebx
2:
	/* move target = output + init_size - (_image_end - _head): where the
	 * 64-bit entry will move the image. */
	addl	ZP_INIT_SIZE(%esi), %ebx
	subl	$rva(_image_end), %ebx

	/* On 32-bit UEFI firmware the image never moves and only the image
	 * itself is ours to write: build the tables in its own page-table area,
	 * wherever the firmware loaded it. */
	cmpb	$1, rva(fw_native64)(%ebp)
	je	3f
	movl	%ebp, %ebx
3:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* Clear the six table pages in the move target's page-table area. */
	leal	rva(pgtable_area)(%ebx), %edi
	xorl	%eax, %eax
	movl	$(PGTABLE_PAGES_USED * 4096 / 4), %ecx
	rep stosl

	/* Page 0, top level: entry 0 -> page 1. */
	leal	rva(pgtable_area)(%ebx), %edi
	leal	(0x1000 + PTE_TABLE)(%edi), %eax
	movl	%eax, 0(%edi)

	/* Page 1, third level: entries 0-3 -> pages 2-5. */
	leal	rva(pgtable_area + 0x1000)(%ebx), %edi
	leal	(0x1000 + PTE_TABLE)(%edi), %eax
	movl	$4, %ecx
1:	movl	%eax, 0(%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	1b

	/* Pages 2-5, second level: 2048 entries of 2 MiB, 0 to 4 GiB. */
	leal	rva(pgtable_area + 0x2000)(%ebx), %edi
	movl	$PTE_LARGE, %eax
	movl	$2048, %ecx
1:	movl	%eax, 0(%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	decl	%ecx
	jnz	1b

	leal	rva(pgtable_area)(%ebx), %eax
	movl	%eax, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	leal	0x200(%ebp), %eax		/* head_entry64 */
	cmpb	$1, rva(fw_native64)(%ebp)
	je	4f
	leal	rva(mixed_mode_resume64)(%ebp), %eax
4:
	pushl	$SEL_CODE64
	pushl	%eax
	movl	$CR0_LONG_MODE_ON, %eax
	movl	%eax, %cr0
	lret
	.size _head, . - _head

/*
 * head_hang: where an unfit processor stops. There is no console yet, so it
 * stops without a message.
 */
	.globl head_hang
	.type head_hang, @function
head_hang:
	cli
	hlt
	jmp	head_hang
	.size head_hang, . - head_hang

/*
 * cpu_long_mode_check() -> eax: 0 when the processor can run the kernel,
 * 1 when it cannot. Changes only EAX, EBX, ECX, EDX and EDI; EFLAGS is
 * cleared during the check and restored on return. Also called by the
 * .compat UEFI entry, so it stands on its own.
 */
	.globl cpu_long_mode_check
	.type cpu_long_mode_check, @function
cpu_long_mode_check:
	pushfl
	pushl	$0
	popfl
lmc_flags_cleared:

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lunfit

	/* "GenuineIntel" */
	cmpl	$0x756e6547, %ebx
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx
	jne	.Lfeatures

	/* Family 6 model 0xd and later may hide CPUID leaves behind
	 * IA32_MISC_ENABLE bit 34; clear it when it is set. */
	movl	$1, %eax
	cpuid
	movl	%eax, %edi
	andl	$0x0ff00f00, %edi
	shrl	$8, %edi			/* family, extended family */
	andl	$0x000f00f0, %eax
	shrl	$4, %eax			/* model, extended model */
	cmpl	$6, %edi
	ja	.Lmisc_enable
	jb	.Lfeatures
	cmpl	$0xd, %eax
	jb	.Lfeatures
.Lmisc_enable:
	movl	$MSR_MISC_ENABLE, %ecx
	rdmsr
lmc_misc_test:
	btrl	$2, %edx			/* bit 34 */
	jnc	.Lfeatures
lmc_misc_write:
	wrmsr

.Lfeatures:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_LEAF1_EDX, %edx
	cmpl	$REQUIRED_LEAF1_EDX, %edx
	jne	.Lunfit

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lunfit

	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx			/* long mode */
	jnc	.Lunfit

	xorl	%eax, %eax
	popfl
	ret
.Lunfit:
	movl	$1, %eax
	popfl
	ret
	.size cpu_long_mode_check, . - cpu_long_mode_check

/*
 * The head's descriptor tables. boot_gdt_desc is the 10-byte pseudo-
 * descriptor the 64-bit entry reloads the table through; its stored base is
 * the distance to boot_gdt, made absolute at run time. Slot 0 of boot_gdt is
 * never a descriptor and holds the 32-bit pseudo-descriptor used above.
 */
	.section .data.boot_gdt, "aw"
	.balign 16
	.globl boot_gdt_desc
boot_gdt_desc:
	.word	0x2f
	.quad	boot_gdt - boot_gdt_desc
	.balign 16
	.globl boot_gdt
boot_gdt:
	.word	0x2f				/* 0x00: limit */
	.long	0				/*       base, set at run time */
	.word	0
	.quad	0x00cf9a000000ffff		/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff		/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18: data */
	.quad	0x0080890000000000		/* 0x20: task state, low half */
	.quad	0				/* 0x28: task state, high half */
boot_gdt_end:

/* The head's stack, at the start of the zero-initialised data. */
	.section .bss.boot_stack, "aw", @nobits
	.balign 16
	.globl boot_stack, boot_stack_end
boot_stack:
	.skip	0x4000
boot_stack_end:

	.section .note.GNU-stack, "", @progbits
