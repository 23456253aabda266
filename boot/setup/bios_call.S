/*
 * bios_call(intno, in, out): issues one BIOS software interrupt with the
 * registers of the block at in and, when out is not null, stores the
 * registers and flags as the BIOS left them there. The caller's general
 * registers, FS, GS and flags are kept; DS and ES come back as the setup
 * segment. The interrupt number is patched into the INT instruction, only
 * when it changes, so the routine is not re-entrant.
 *
 * Register arguments (-mregparm=3): intno in AL, in in EDX, out in ECX;
 * 4-byte return address.
 */
	.code16
	.section .text.bios_call, "ax"
	.globl	bios_call
	.type	bios_call, @function
bios_call:
	cmpb	%al, bios_call_int+1
	je	1f
	.globl	bios_call_rewrite	/* a stop for the boot tests */
bios_call_rewrite:
	movb	%al, bios_call_int+1
	jmp	1f			/* past the prefetched old operand */
1:
	/* What the caller keeps: 40 bytes. */
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* Copy the in block onto the stack and load it. */
	subw	$44, %sp
	movw	%sp, %di
	movw	%dx, %si
	movw	$11, %cx
	rep	movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.globl	bios_call_int		/* a stop for the boot tests */
bios_call_int:
	int	$0

	/* Capture the result in the same layout. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	cld
	movzwl	%sp, %esp
	movw	%ss, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movl	44+24(%esp), %edi	/* the caller's ECX, saved by pushal */
	andw	%di, %di
	jz	4f
	movw	%sp, %si
	movw	$11, %cx
	rep	movsl
4:	addw	$44, %sp

	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	bios_call, . - bios_call

	.section .note.GNU-stack, "", @progbits
