/*
 * Calls into 32-bit UEFI firmware from the stub's 64-bit code, and the
 * state those calls need.
 *
 * fw32_call_thunk(function, a1, ..., a8) is called with the System V
 * convention: function in rdi, a1..a5 in rsi, rdx, rcx, r8, r9, a6..a8 on the
 * stack. It builds a frame of eight 32-bit argument slots with the current
 * GDTR and IDTR above them, switches to the firmware's descriptor tables,
 * leaves long mode in fw32_call_leg, calls the function with the slots as its
 * cdecl stack arguments, and comes back into 64-bit code through selector
 * 0x10 of the descriptor table it found. The callee's 32-bit result is
 * returned in eax. rbx, rbp, r12-r15, DS, ES and SS are preserved, FS and GS
 * are 0 on return, and interrupts are off. r12-r15 are saved although 32-bit
 * code cannot name them: their upper halves are not defined after the trip
 * out of long mode, and callers keep 64-bit values in them.
 *
 * Everything here runs on 32-bit firmware only, where the image, its stack
 * and its descriptor tables lie below 4 GiB and are identity-mapped.
 */

/* Offsets in fw32_saved_state (struct fw32_state in efi_call.h). */
#define FW32_GDTR	0
#define FW32_IDTR	10
#define FW32_CS		20
#define FW32_DS		22
#define FW32_STATE_SIZE	40

/* The thunk's frame: argument slots, then the saved 64-bit GDTR and IDTR. */
#define FRAME_SLOTS	0
#define FRAME_GDTR	32
#define FRAME_IDTR	48
#define FRAME_SIZE	64
/* Bytes pushed between the return address and the frame. */
#define SAVED_REGS	72

#define MSR_EFER	0xc0000080
#define EFER_LME_BIT	8
#define CR0_PG_BIT	31
#define CR4_PAE_BIT	5
#define HEAD_CODE64_SEL	0x10

	.section .text.fw32_call_thunk, "ax"
	.code64
	.globl	fw32_call_thunk
	.hidden	fw32_call_thunk
	.type	fw32_call_thunk, @function
fw32_call_thunk:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%ds, %eax
	pushq	%rax
	movl	%es, %eax
	pushq	%rax
	movl	%ss, %eax
	pushq	%rax
	subq	$FRAME_SIZE, %rsp

	/* The eight slots, low 32 bits of each argument. */
	movl	%esi, FRAME_SLOTS + 0(%rsp)
	movl	%edx, FRAME_SLOTS + 4(%rsp)
	movl	%ecx, FRAME_SLOTS + 8(%rsp)
	movl	%r8d, FRAME_SLOTS + 12(%rsp)
	movl	%r9d, FRAME_SLOTS + 16(%rsp)
	movl	FRAME_SIZE + SAVED_REGS + 8(%rsp), %eax
	movl	%eax, FRAME_SLOTS + 20(%rsp)
	movl	FRAME_SIZE + SAVED_REGS + 16(%rsp), %eax
	movl	%eax, FRAME_SLOTS + 24(%rsp)
	movl	FRAME_SIZE + SAVED_REGS + 24(%rsp), %eax
	movl	%eax, FRAME_SLOTS + 28(%rsp)

	sgdt	FRAME_GDTR(%rsp)
	sidt	FRAME_IDTR(%rsp)

	/* The firmware keeps ebx and ebp: the frame and the way back. */
	movq	%rsp, %rbx
	leaq	.Lback_in_long_mode(%rip), %rbp

	lidt	fw32_saved_state + FW32_IDTR(%rip)
	lgdt	fw32_saved_state + FW32_GDTR(%rip)
	movzwl	fw32_saved_state + FW32_DS(%rip), %edx
	movzwl	fw32_saved_state + FW32_CS(%rip), %eax
	pushq	%rax
	leaq	fw32_call_leg(%rip), %rax
	pushq	%rax
	/* Into the firmware's code segment: compatibility mode. */
	lretq

.Lback_in_long_mode:
	/*
	 * 64-bit mode again. Register upper halves are not defined after the
	 * trip through 32-bit mode; the frame lies below 4 GiB.
	 */
	movl	%ebx, %esp
	addq	$FRAME_SIZE, %rsp
	movl	%edi, %eax
	popq	%rcx
	movl	%ecx, %ss
	popq	%rcx
	movl	%ecx, %es
	popq	%rcx
	movl	%ecx, %ds
	xorl	%ecx, %ecx
	movl	%ecx, %fs
	movl	%ecx, %gs
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size	fw32_call_thunk, . - fw32_call_thunk

	/*
	 * The 32-bit half, entered only from the thunk by its far return, with
	 * the function in edi, the firmware's data selector in edx, the frame
	 * in ebx and the 64-bit return point in ebp.
	 */
	.code32
	.type	fw32_call_leg, @function
fw32_call_leg:
	movl	%edx, %ds
	movl	%edx, %es
	movl	%edx, %fs
	movl	%edx, %gs
	movl	%edx, %ss

	/* Flush the TLB, then leave long mode: paging off, then EFER.LME. */
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	btrl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME_BIT, %eax
	wrmsr

	/* The slots at esp are the callee's arguments. */
	call	*%edi

	movl	%eax, %edi
	/* The firmware may have enabled interrupts; none may arrive from here. */
	cli

	lidtl	FRAME_IDTR(%ebx)
	lgdtl	FRAME_GDTR(%ebx)
	movl	%cr4, %eax
	btsl	$CR4_PAE_BIT, %eax
	movl	%eax, %cr4
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax

	pushl	$HEAD_CODE64_SEL
	pushl	%ebp
	/* Paging on activates long mode; the far return enters 64-bit code. */
	movl	%cr0, %eax
	btsl	$CR0_PG_BIT, %eax
	movl	%eax, %cr0
	lret
	.size	fw32_call_leg, . - fw32_call_leg

	/*
	 * The firmware-bitness byte follows the saved 32-bit state directly.
	 * Both are initialised data, so clearing the zero-initialised data
	 * touches neither.
	 */
	.section .data.fw32_saved_state, "aw"
	.balign	8
	.globl	fw32_saved_state
	.hidden	fw32_saved_state
	.type	fw32_saved_state, @object
fw32_saved_state:
	.fill	FW32_STATE_SIZE, 1, 0
	.size	fw32_saved_state, FW32_STATE_SIZE
	.globl	fw_native64
	.hidden	fw_native64
	.type	fw_native64, @object
fw_native64:
	.byte	1
	.size	fw_native64, 1
