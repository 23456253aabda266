/*
 * pm_switch_jump(entry, zero_page): the switch into 32-bit protected mode
 * once the descriptor tables are loaded. The far jump's offset is made
 * linear by adding CS * 16 to it, then PE is set and the jump reloads CS
 * with the flat code selector. pm32_landing loads the flat data segments,
 * makes the stack pointer linear, loads the task register and jumps to
 * entry with ESI = the zero page.
 */
#define SETUP_CS	0x10
#define SETUP_DS	0x18
#define SETUP_TSS	0x20

	.code16
	.section .text.pm_switch_jump, "ax"
	.globl	pm_switch_jump
	.type	pm_switch_jump, @function
pm_switch_jump:
	/* Register arguments (-mregparm=3): entry in EAX, zero page in EDX. */
	movl	%edx, %esi

	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f
	jmp	1f			/* past the prefetched old offset */
1:
	movw	$SETUP_DS, %cx
	movw	$SETUP_TSS, %di

	movl	%cr0, %edx
	orb	$1, %dl			/* PE */
	movl	%edx, %cr0

	.byte	0x66, 0xea		/* ljmpl $SETUP_CS, $pm32_landing */
2:	.long	pm32_landing
	.word	SETUP_CS
	.size	pm_switch_jump, . - pm_switch_jump

	.code32
	.type	pm32_landing, @function
pm32_landing:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp		/* the same stack, addressed linearly */

	ltr	%di

	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx

	jmpl	*%eax
	.size	pm32_landing, . - pm32_landing

	.section .note.GNU-stack, "", @progbits
