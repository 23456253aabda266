/*
 * A small image that runs the 64-to-32-bit firmware-call thunk on a real
 * processor (QEMU), entered by the multiboot test loader in 64-bit mode.
 * Besides the shared check-image head with its descriptor table laid out
 * like the image's (0x08 32-bit code, 0x10 64-bit code, 0x18 data), it
 * carries a separate "firmware" table with other selectors (0x20 32-bit
 * code, 0x28 data), 32-bit functions standing in for firmware services,
 * and a probe that calls the thunk with known values in the registers it
 * must keep.
 */
#define CHECK_MAIN thunk_check_main
#define CHECK_DATA_SELECTOR 0x18        /* nonzero data selectors, so that a restore shows */
#include "../../check_image/head.S"

/*
 * struct probe { u64 fn; u64 slots[8]; u64 result; u64 cs, ds, es, fs, gs,
 * ss, rflags; u64 regs_kept; }
 */
#define P_FN        0
#define P_SLOTS     8
#define P_RESULT    72
#define P_CS        80
#define P_DS        88
#define P_ES        96
#define P_FS        104
#define P_GS        112
#define P_SS        120
#define P_RFLAGS    128
#define P_KEPT      136

#define MAGIC_RBX   0x0b0b0b0b0b0b0b0b
#define MAGIC_RBP   0x0e0e0e0e0e0e0e0e
#define MAGIC_R12   0x1212121212121212
#define MAGIC_R13   0x1313131313131313
#define MAGIC_R14   0x1414141414141414
#define MAGIC_R15   0x1515151515151515

    .text
    .globl thunk_probe
    .type thunk_probe, @function
thunk_probe:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rdi
    movabsq $MAGIC_RBX, %rbx
    movabsq $MAGIC_RBP, %rbp
    movabsq $MAGIC_R12, %r12
    movabsq $MAGIC_R13, %r13
    movabsq $MAGIC_R14, %r14
    movabsq $MAGIC_R15, %r15
    movq %rdi, %rax
    subq $8, %rsp
    pushq P_SLOTS + 56(%rax)
    pushq P_SLOTS + 48(%rax)
    pushq P_SLOTS + 40(%rax)
    movq P_SLOTS + 0(%rax), %rsi
    movq P_SLOTS + 8(%rax), %rdx
    movq P_SLOTS + 16(%rax), %rcx
    movq P_SLOTS + 24(%rax), %r8
    movq P_SLOTS + 32(%rax), %r9
    movq P_FN(%rax), %rdi
    call fw32_call_thunk
    addq $32, %rsp

    xorl %ecx, %ecx
    movabsq $MAGIC_RBX, %rdx
    cmpq %rdx, %rbx
    jne 1f
    movabsq $MAGIC_RBP, %rdx
    cmpq %rdx, %rbp
    jne 1f
    movabsq $MAGIC_R12, %rdx
    cmpq %rdx, %r12
    jne 1f
    movabsq $MAGIC_R13, %rdx
    cmpq %rdx, %r13
    jne 1f
    movabsq $MAGIC_R14, %rdx
    cmpq %rdx, %r14
    jne 1f
    movabsq $MAGIC_R15, %rdx
    cmpq %rdx, %r15
    jne 1f
    movl $1, %ecx
1:  movq (%rsp), %rdi
    movq %rcx, P_KEPT(%rdi)
    movq %rax, P_RESULT(%rdi)
    xorl %eax, %eax
    movw %cs, %ax
    movq %rax, P_CS(%rdi)
    movw %ds, %ax
    movq %rax, P_DS(%rdi)
    movw %es, %ax
    movq %rax, P_ES(%rdi)
    movw %fs, %ax
    movq %rax, P_FS(%rdi)
    movw %gs, %ax
    movq %rax, P_GS(%rdi)
    movw %ss, %ax
    movq %rax, P_SS(%rdi)
    pushfq
    popq %rax
    movq %rax, P_RFLAGS(%rdi)
    popq %rdi
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size thunk_probe, . - thunk_probe

/*
 * The stand-in firmware services, 32-bit cdecl. fw32_record stores its
 * eight stack arguments, its segment selectors, CR0, EFER and its stack
 * pointer at FW32_RECORD, enables interrupts as some firmware does, wipes
 * the registers the convention lets it clobber, and returns its eighth
 * argument. Before that it passes through long mode and back, the way
 * firmware may for its own work, and leaves the upper halves of the
 * general registers zero there: what the processor manuals allow after a
 * switch out of long mode, and what a caller must not depend on.
 */
#define FW32_RECORD 0x7000
#define FW_CODE32   0x20
#define FW_CODE64   0x30

    .code32
    .type fw32_lose_upper_halves, @function
fw32_lose_upper_halves:
    movl $0xc0000080, %ecx
    rdmsr
    btsl $8, %eax
    wrmsr
    movl %cr0, %eax
    btsl $31, %eax
    movl %eax, %cr0                     /* long mode, still in 32-bit code */
    call 1f
1:  popl %eax
    addl $(2f - 1b), %eax
    pushl $FW_CODE64
    pushl %eax
    lret
    .code64
2:  movl %esp, %esp
    movl %ebx, %ebx
    movl %ebp, %ebp
    movl %r8d, %r8d
    movl %r9d, %r9d
    movl %r10d, %r10d
    movl %r11d, %r11d
    movl %r12d, %r12d
    movl %r13d, %r13d
    movl %r14d, %r14d
    movl %r15d, %r15d
    leaq 3f(%rip), %rax
    pushq $FW_CODE32
    pushq %rax
    lretq
    .code32
3:  movl %cr0, %eax
    btrl $31, %eax
    movl %eax, %cr0
    movl $0xc0000080, %ecx
    rdmsr
    btrl $8, %eax
    wrmsr
    ret
    .size fw32_lose_upper_halves, . - fw32_lose_upper_halves

    .globl fw32_record
    .type fw32_record, @function
fw32_record:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    call fw32_lose_upper_halves
    movl $FW32_RECORD, %edi
    movl $0, %ecx
1:  movl 8(%ebp, %ecx, 4), %eax
    movl %eax, (%edi, %ecx, 4)
    incl %ecx
    cmpl $8, %ecx
    jne 1b
    xorl %eax, %eax
    movw %cs, %ax
    movl %eax, 32(%edi)
    movw %ds, %ax
    movl %eax, 36(%edi)
    movw %es, %ax
    movl %eax, 40(%edi)
    movw %fs, %ax
    movl %eax, 44(%edi)
    movw %gs, %ax
    movl %eax, 48(%edi)
    movw %ss, %ax
    movl %eax, 52(%edi)
    movl %cr0, %eax
    movl %eax, 56(%edi)
    movl $0xc0000080, %ecx
    rdmsr
    movl %eax, 60(%edi)
    movl %esp, 64(%edi)
    sti
    movl 36(%ebp), %eax
    movl $0xdead0001, %ecx
    movl $0xdead0002, %edx
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size fw32_record, . - fw32_record

    .data
    .balign 16
    .globl fw_gdt, fw_gdt_end
fw_gdt:
    .quad 0
    .quad 0
    .quad 0x00cf92000000ffff            /* 0x10: data here: a return through it would fault */
    .quad 0
    .quad 0x00cf9a000000ffff            /* 0x20: 32-bit code */
    .quad 0x00cf92000000ffff            /* 0x28: data */
    .quad 0x00af9a000000ffff            /* 0x30: 64-bit code, for the firmware's own trip */
fw_gdt_end:
