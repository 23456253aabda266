/*
 * head_entry64: the 64-bit boot-protocol entry at _head + 0x200, and
 * head_after_copy, the first code that runs in the moved image.
 *
 * A 64-bit loader jumps to head_entry64 with rsi = the zero page; the 32-bit
 * entry reaches it by a far return once long mode is on. Either way the
 * active page tables map the running image, the window [output, output +
 * init_size) and the zero page one to one, and no interrupt gate exists yet.
 *
 * The entry computes the default output address and the move target (the
 * top of the init_size window, so that the payload can be inflated in place
 * from the window's start upward), trims CR4, lets the early environment
 * scrub the zero page and leave 5-level paging, and copies the image up to
 * its zero-initialised data backwards to the move target. The copy clears
 * its zero-initialised data, installs the page-fault and NMI gates, builds
 * its identity maps, runs the unpacker and jumps to the kernel proper.
 *
 * Everything is reached RIP-relative: the code runs at the loader's address
 * first and at the move target afterwards. An offset inside the image is
 * taken as (run-time address of the symbol - run-time _head), and added to
 * the move target to find the same symbol in the copy.
 *
 * Values kept in callee-saved registers across every call:
 *   r12  the zero page
 *   r13  output, the default physical output address
 *   r14  target, the move target
 *   rbp  base, the run-time address of _head before the move
 */

#define ZP_KERNEL_ALIGNMENT	0x230	/* u32 in the setup header */
#define ZP_INIT_SIZE		0x260	/* u32 in the setup header */

#define PAYLOAD_PHYS_BASE	0x1000000	/* lowest default output: 16 MiB */
#define IMAGE_KERNEL_ALIGNMENT	0x1000000	/* the header's own kernel_alignment */
#define SEL_CODE64		0x10
#define CR4_KEEP		0x1060	/* PAE, MCE, LA57 */

	.section .head64.text, "ax"
	.code64
	.globl head_entry64
	.type head_entry64, @function
head_entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	movq	%rsi, %r12
	leaq	_head(%rip), %rbp

	/* output = round_up(base, kernel_alignment), at least 16 MiB. The
	 * alignment is the zero page's: a loader may have lowered it. One of 0
	 * or not a power of two is taken as the image's own, as in _head. */
	movl	ZP_KERNEL_ALIGNMENT(%r12), %eax
	leal	-1(%rax), %ecx
	testl	%eax, %ecx
	jnz	3f
	testl	%eax, %eax
	jnz	4f
3:	movl	$IMAGE_KERNEL_ALIGNMENT, %eax
4:	decl	%eax
	leaq	(%rbp, %rax), %r13
	notq	%rax
	andq	%rax, %r13
	movl	$PAYLOAD_PHYS_BASE, %eax
	cmpq	%rax, %r13
	jae	1f
	movq	%rax, %r13
1:
	/* target = output + (init_size - image size), the difference in
	 * 32 bits: the copy then ends exactly at output + init_size. The image
	 * build makes init_size at least the image size, so target >= output
	 * >= base and the backward copy below never overwrites bytes it has
	 * still to read. */
	leaq	_image_end(%rip), %rcx
	subq	%rbp, %rcx
	movl	ZP_INIT_SIZE(%r12), %eax
	subl	%ecx, %eax
	leaq	(%r13, %rax), %r14

	/* The stack: the top of boot_stack in the copy, not yet written. */
	leaq	boot_stack_end(%rip), %rax
	subq	%rbp, %rax
	leaq	(%r14, %rax), %rsp

	/* The head's descriptor table: the stored base of boot_gdt_desc is
	 * the distance to boot_gdt; make it absolute, load it and continue in
	 * the 64-bit code segment. */
	leaq	boot_gdt_desc(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	leaq	2f(%rip), %rax
	pushq	$SEL_CODE64
	pushq	%rax
	lretq
2:
	call	idt_load_initial

	/* Keep PAE, MCE and LA57; SSE and every other feature stay off. */
	movq	%cr4, %rax
	andl	$CR4_KEEP, %eax
	movq	%rax, %cr4

	/* Scrub a stale zero page and leave 5-level paging; the final
	 * top-level table goes into the copy's last page. */
	movq	%r12, %rdi
	leaq	top_pgtable_page(%rip), %rsi
	subq	%rbp, %rsi
	addq	%r14, %rsi
	call	paging_mode_fixup

	pushq	$0
	popfq

	/* Move [_head, _bss_start) to target, last quadword first. */
	leaq	_bss_start(%rip), %rcx
	subq	%rbp, %rcx
	leaq	-8(%rbp, %rcx), %rsi
	leaq	-8(%r14, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	/* Point the copy's boot_gdt_desc at the copy's boot_gdt and reload. */
	leaq	boot_gdt(%rip), %rax
	subq	%rbp, %rax
	addq	%r14, %rax
	leaq	boot_gdt_desc(%rip), %rdx
	subq	%rbp, %rdx
	addq	%r14, %rdx
	movq	%rax, 2(%rdx)
	lgdt	(%rdx)

	/* Continue in the copy. */
	leaq	head_after_copy(%rip), %rax
	subq	%rbp, %rax
	addq	%r14, %rax
	jmp	*%rax
	.size head_entry64, . - head_entry64

/*
 * head_after_copy: runs in the moved image, on the copy's stack, with r12 =
 * the zero page and r13 = output.
 */
	.section .text.head_after_copy, "ax"
	.globl head_after_copy
	.type head_after_copy, @function
head_after_copy:
	/* Clear the copy's zero-initialised data (the stack included: nothing
	 * lives on it yet). */
	leaq	_bss_start(%rip), %rdi
	leaq	_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	idt_install_handlers
	movq	%r12, %rdi
	call	ident_maps_setup

	movq	%r12, %rdi
	movq	%r13, %rsi
	call	unpack_kernel

	/* The hand-over: a jump to the kernel proper with rsi = zero page. */
	movq	%r12, %rsi
	jmp	*%rax
	.size head_after_copy, . - head_after_copy

	.section .note.GNU-stack, "", @progbits
