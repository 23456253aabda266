/*
 * paging_level_trampoline: switches between 5-level and 4-level paging,
 * which can only be done with paging off. Called as a function of one
 * argument (rdi), the physical address of the new top-level table, from a
 * copy that lies below 4 GiB at identical linear and physical addresses,
 * with a 32-bit code segment at selector 0x08 and a 64-bit one at 0x10.
 * It leaves 64-bit mode for 32-bit compatibility mode, turns paging off,
 * loads CR3, toggles CR4.LA57 and turns paging on again, which re-enters
 * long mode, then far-jumps back into 64-bit code. In 32-bit mode it touches
 * no stack and no data-segment register. Clobbers rax, rcx and rdx.
 *
 * The code is position-independent except for the far jump's offset at
 * trampoline_patch_offset, which holds the return point relative to the
 * start; a copier adds the copy's own address to it.
 */

#define OFF(label) ((label) - paging_level_trampoline)

    .text
    .globl paging_level_trampoline
    .hidden paging_level_trampoline
    .type paging_level_trampoline, @object
    .globl trampoline_patch_offset
    .hidden trampoline_patch_offset
    .type trampoline_patch_offset, @object
    .balign 16

    .code64
paging_level_trampoline:
    pushq %r15
    pushq %r14
    pushq %r13
    pushq %r12
    pushq %rbp
    pushq %rbx

    /* 32-bit code cannot keep the high half of the stack pointer. */
.Lkeep_stack_high:
    movq %rsp, %rbx
    shrq $32, %rbx

    /* Far return into the 32-bit code segment. */
.Lenter_compat:
    pushq $0x08
    leaq .Lcompat(%rip), %rax
    pushq %rax
    lretq

    /* Back in 64-bit mode, through the far jump below. */
.Lreturn64:
    shlq $32, %rbx
    orq %rbx, %rsp
    popq %rbx
    popq %rbp
    popq %r12
    popq %r13
    popq %r14
    popq %r15
    retq

    .code32
.Lcompat:
    /* Paging off, which leaves long mode. */
    movl %cr0, %eax
    btrl $31, %eax
    movl %eax, %cr0

    movl %edi, %cr3

    /* EFER.LME on; the register is written only if the bit was clear. */
    movl $0xc0000080, %ecx
    rdmsr
    btsl $8, %eax
    /* jc .Lefer_done, spelt out so that its size is fixed and the layout
     * checks below see constant offsets */
    .byte 0x72, .Lefer_done - .Lefer_write
.Lefer_write:
    wrmsr
.Lefer_done:

    movl %cr4, %eax
    btcl $12, %eax
    movl %eax, %cr4

    /* Paging on: long mode again, with the new paging depth. */
    movl %cr0, %eax
    btsl $31, %eax
    movl %eax, %cr0

.Lfar_jump:
    .byte 0xea
.Lfar_jump_offset:
    .long OFF(.Lreturn64)
    .word 0x10

trampoline_patch_offset:
    .word OFF(.Lfar_jump_offset)
.Lcode_end:
    .fill 0xa0 - OFF(.) , 1, 0
    .size paging_level_trampoline, . - paging_level_trampoline
    .size trampoline_patch_offset, 2

    /* The layout that copiers and the fixed offsets rely on. */
    .if OFF(.Lkeep_stack_high) != 0x0a || OFF(.Lenter_compat) != 0x11 || OFF(.Lreturn64) != 0x1d
    .error "paging_level_trampoline: 64-bit code moved"
    .endif
    .if OFF(.Lcompat) != 0x2f || OFF(.Lfar_jump) != 0x5f || OFF(.Lfar_jump_offset) != 0x60
    .error "paging_level_trampoline: 32-bit code moved"
    .endif
    .if OFF(trampoline_patch_offset) != 0x66 || OFF(.Lcode_end) != 0x68
    .error "paging_level_trampoline: patch word moved"
    .endif

    .section .note.GNU-stack, "", @progbits
