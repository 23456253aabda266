/*
 * Test harness for the interrupt entry stubs: enters a stub the way the
 * processor delivers an exception in 64-bit mode (stack aligned to 16, then
 * SS, RSP, RFLAGS, CS, RIP and, for some vectors, an error code), with every
 * general register loaded from a table, and stores the registers found after
 * the stub's IRETQ back into the table. At user privilege an IRETQ to the
 * same privilege is allowed, so the stub runs unchanged.
 *
 * void stub_harness_run(void (*stub)(void), int push_error_code,
 *                       u64 error_code, u64 regs[15]);
 * regs order: rax rbx rcx rdx rsi rdi rbp r8 r9 r10 r11 r12 r13 r14 r15.
 * The stub is entered with the direction flag set, as code that a fault
 * interrupts may have it (the processor leaves it as it is).
 */
    .text
    .globl stub_harness_run
    .globl stub_harness_return_point
    .globl stub_harness_rflags_after
stub_harness_run:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, saved_rsp(%rip)
    movq %rdi, target(%rip)
    movq %rcx, regs(%rip)

    andq $-16, %rsp
    movq %rsp, %r8
    movl %ss, %eax
    pushq %rax
    pushq %r8
    std                         /* as interrupted code may have it */
    pushfq
    movl %cs, %eax
    pushq %rax
    leaq stub_harness_return_point(%rip), %rax
    pushq %rax
    testl %esi, %esi
    jz 1f
    pushq %rdx
1:
    movq regs(%rip), %rcx
    movq 0*8(%rcx), %rax
    movq 1*8(%rcx), %rbx
    movq 3*8(%rcx), %rdx
    movq 4*8(%rcx), %rsi
    movq 5*8(%rcx), %rdi
    movq 6*8(%rcx), %rbp
    movq 7*8(%rcx), %r8
    movq 8*8(%rcx), %r9
    movq 9*8(%rcx), %r10
    movq 10*8(%rcx), %r11
    movq 11*8(%rcx), %r12
    movq 12*8(%rcx), %r13
    movq 13*8(%rcx), %r14
    movq 14*8(%rcx), %r15
    movq 2*8(%rcx), %rcx
    jmp *target(%rip)

stub_harness_return_point:
    pushfq
    pushq %rcx
    movq regs(%rip), %rcx
    movq %rax, 0*8(%rcx)
    movq %rbx, 1*8(%rcx)
    movq %rdx, 3*8(%rcx)
    movq %rsi, 4*8(%rcx)
    movq %rdi, 5*8(%rcx)
    movq %rbp, 6*8(%rcx)
    movq %r8, 7*8(%rcx)
    movq %r9, 8*8(%rcx)
    movq %r10, 9*8(%rcx)
    movq %r11, 10*8(%rcx)
    movq %r12, 11*8(%rcx)
    movq %r13, 12*8(%rcx)
    movq %r14, 13*8(%rcx)
    movq %r15, 14*8(%rcx)
    popq %rax
    movq %rax, 2*8(%rcx)
    popq %rax
    movq %rax, stub_harness_rflags_after(%rip)
    cld
    movq saved_rsp(%rip), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret

    .data
    .balign 8
saved_rsp: .quad 0
target: .quad 0
regs: .quad 0
stub_harness_rflags_after: .quad 0

    .section .note.GNU-stack, "", @progbits
