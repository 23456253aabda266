// The two calling primitives of the TDX module: TDCALL with its own leaves,
// and the TDG.VP.VMCALL leaf that passes a request to the host.

#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc

// Offsets in struct tdcall_args.
#define TDCALL_RCX 0
#define TDCALL_RDX 8
#define TDCALL_R8  16
#define TDCALL_R9  24
#define TDCALL_R10 32
#define TDCALL_R11 40

// Offsets in struct tdvmcall_args.
#define VMCALL_R8  0
#define VMCALL_R9  8
#define VMCALL_R10 16
#define VMCALL_R11 24
#define VMCALL_R12 32
#define VMCALL_R13 40
#define VMCALL_R14 48
#define VMCALL_R15 56
#define VMCALL_RDI 64
#define VMCALL_RSI 72
#define VMCALL_RBX 80
#define VMCALL_RDX 88

#define TDVMCALL_EXPOSE_REGS_MASK 0xffcc

    .text

// u64 tdcall_plain(u64 leaf, struct tdcall_args *args)
    .globl tdcall_plain
    .hidden tdcall_plain
    .type tdcall_plain, @function
tdcall_plain:
    mov %rdi, %rax
    mov TDCALL_RCX(%rsi), %rcx
    mov TDCALL_RDX(%rsi), %rdx
    mov TDCALL_R8(%rsi), %r8
    mov TDCALL_R9(%rsi), %r9
    mov TDCALL_R10(%rsi), %r10
    mov TDCALL_R11(%rsi), %r11
    TDCALL
    ret
    .size tdcall_plain, . - tdcall_plain

// The body of both TDG.VP.VMCALL wrappers; args in rdi. With store = 1 all
// twelve registers go back into the block before the scratch registers are
// cleared.
.macro TDVMCALL_BODY store
    push %rbp
    push %rbx
    push %r12
    push %r13
    push %r14
    push %r15
    push %rdi                       // the block, for the way back

    mov VMCALL_R8(%rdi), %r8
    mov VMCALL_R9(%rdi), %r9
    mov VMCALL_R10(%rdi), %r10
    mov VMCALL_R11(%rdi), %r11
    mov VMCALL_R12(%rdi), %r12
    mov VMCALL_R13(%rdi), %r13
    mov VMCALL_R14(%rdi), %r14
    mov VMCALL_R15(%rdi), %r15
    mov VMCALL_RSI(%rdi), %rsi
    mov VMCALL_RBX(%rdi), %rbx
    mov VMCALL_RDX(%rdi), %rdx
    mov VMCALL_RDI(%rdi), %rdi

    xor %eax, %eax                  // leaf 0: TDG.VP.VMCALL
    mov $TDVMCALL_EXPOSE_REGS_MASK, %ecx
    TDCALL

    test %rax, %rax
    jnz 9f

.if \store
    xchg (%rsp), %rdi               // rdi = block, the returned rdi on the stack
    mov %r8, VMCALL_R8(%rdi)
    mov %r9, VMCALL_R9(%rdi)
    mov %r10, VMCALL_R10(%rdi)
    mov %r11, VMCALL_R11(%rdi)
    mov %r12, VMCALL_R12(%rdi)
    mov %r13, VMCALL_R13(%rdi)
    mov %r14, VMCALL_R14(%rdi)
    mov %r15, VMCALL_R15(%rdi)
    mov %rsi, VMCALL_RSI(%rdi)
    mov %rbx, VMCALL_RBX(%rdi)
    mov %rdx, VMCALL_RDX(%rdi)
    mov (%rsp), %rax
    mov %rax, VMCALL_RDI(%rdi)
.endif

    mov %r10, %rax                  // the host's status
    xor %r8d, %r8d
    xor %r9d, %r9d
    xor %r10d, %r10d
    xor %r11d, %r11d
    xor %edi, %edi
    xor %esi, %esi
    xor %edx, %edx

    add $8, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    pop %rbp
    ret
9:
    // The TDCALL itself failed: the stack is 16-byte aligned here.
    call tdx_vmcall_fault_stop
    ud2
.endm

// u64 tdvmcall_plain(struct tdvmcall_args *args)
    .globl tdvmcall_plain
    .hidden tdvmcall_plain
    .type tdvmcall_plain, @function
tdvmcall_plain:
    TDVMCALL_BODY 0
    .size tdvmcall_plain, . - tdvmcall_plain

// u64 tdvmcall_with_output(struct tdvmcall_args *args)
    .globl tdvmcall_with_output
    .hidden tdvmcall_with_output
    .type tdvmcall_with_output, @function
tdvmcall_with_output:
    TDVMCALL_BODY 1
    .size tdvmcall_with_output, . - tdvmcall_with_output

    .section .note.GNU-stack, "", @progbits
