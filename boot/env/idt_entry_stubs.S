// Entry stubs of the page-fault and NMI gates. Each builds an int_frame on
// the current stack (the fifteen general registers below the error code and
// the processor's own frame), calls its handler with the frame's address and
// the error code, and returns from the interrupt with every register as it
// was. A page fault returns to the faulting instruction, which then runs
// again.

    .code64
    .text

.macro ENTRY_STUB name, handler, no_error_code=0
    .globl \name
    .hidden \name
    .type \name, @function
    .balign 16
\name:
    .if \no_error_code
    pushq $0                    // in place of an error code
    .endif
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rdi             // the int_frame
    movq 15*8(%rsp), %rsi       // its error-code slot
    cld                         // the C++ code expects a clear direction flag
    movq %rsp, %rbx             // rbx survives the call
    andq $-16, %rsp             // the call's stack alignment
    call \handler
    movq %rbx, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rax
    popq %rcx
    popq %rdx
    popq %rsi
    popq %rdi
    addq $8, %rsp               // the error code
    iretq
    .size \name, . - \name
.endm

// Vector 14: the processor has pushed an error code.
ENTRY_STUB pf_entry_stub, boot_pf_handler

// Vector 2: the processor pushes no error code.
ENTRY_STUB nmi_entry_stub, boot_nmi_handler, 1

    .section .note.GNU-stack, "", @progbits
