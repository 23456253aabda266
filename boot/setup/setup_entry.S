/*
 * The real-mode setup's entry, reached through the setup header's short jump
 * at 0x200: one segment for code, data and stack, a check that the loader
 * loaded every setup sector, the cleared zero-initialised data, and the call
 * of setup_main. Also the halt loop, the heap pointers and the signature
 * that ends the setup's initialised data.
 */

#define SETUP_SIGNATURE	0x5a5aaa55
#define LOADFLAGS	0x211		/* in the setup header, by segment offset */
#define HEAP_END_PTR	0x224
#define CAN_USE_HEAP	0x80

	.code16
	.section .setup.entry, "ax"
	.globl	setup_entry
setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* The stack: the loader's when it already uses our segment, else the
	 * top of the heap (or of the zero-initialised data) plus 1 KiB. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f

	movw	$_setup_end, %dx
	testb	$CAN_USE_HEAP, LOADFLAGS
	jz	1f
	movw	HEAP_END_PTR, %dx
1:	addw	$0x400, %dx
	jnc	2f
	xorw	%dx, %dx		/* past the segment's end: wraps to 0 */
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS = DS from here on. */
	pushw	%ds
	pushw	$setup_entry_stack_set
	lretw
	.globl	setup_entry_stack_set	/* a stop for the boot tests */
setup_entry_stack_set:
	cmpl	$SETUP_SIGNATURE, setup_sig
	jne	setup_bad

	movw	$_setup_bss_start, %di
	movw	$_setup_end, %cx
	xorl	%eax, %eax
	subw	%di, %cx
	shrw	$2, %cx
	rep	stosl

	calll	setup_main
	jmp	setup_halt

	/* Not all of the setup was loaded: say so through the BIOS alone. */
setup_bad:
	movw	$setup_sig_msg, %si
7:	lodsb
	andb	%al, %al
	jz	setup_halt
	cmpb	$10, %al
	jne	8f
	movw	$0x0e0d, %ax
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	movb	$10, %al
8:	movb	$0x0e, %ah
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	jmp	7b

	.globl	setup_halt
	.type	setup_halt, @function
setup_halt:
1:	hlt
	jmp	1b
	.size	setup_halt, . - setup_halt

	.section .rodata.setup_sig_msg, "a"
setup_sig_msg:
	.byte	7
	.ascii	"No setup signature found...\n"
	.byte	0

	/* The heap starts empty: both ends at _setup_end. */
	.section .data.setup_heap, "aw"
	.balign	4
	.globl	setup_heap_next, setup_heap_end
setup_heap_next:
	.long	_setup_end
setup_heap_end:
	.long	_setup_end

	/* After all other initialised data of the setup. */
	.section .setup.tail, "a"
	.balign	4
	.globl	setup_sig
setup_sig:
	.long	SETUP_SIGNATURE

	.section .note.GNU-stack, "", @progbits
