/*
 * The head shared by the small check images that the multiboot test loader
 * enters on QEMU's processor (tests/unit/<dir>/qemu/head.S includes it): a
 * boot sector with just enough of the setup header for the test loader,
 * then the protected-mode part with the 64-bit entry at _head + 0x200. The
 * entry clears the zero-initialised data, loads a descriptor table laid out
 * like the image's own (0x08 32-bit code, 0x10 64-bit code, 0x18 data),
 * loads CHECK_DATA_SELECTOR into the data segment registers and calls
 * CHECK_MAIN with the zero page. The including file defines both.
 */
#ifndef CHECK_MAIN
#error "define CHECK_MAIN, the routine the entry calls"
#endif
#ifndef CHECK_DATA_SELECTOR
#error "define CHECK_DATA_SELECTOR, the data selector the entry loads"
#endif

    .section .header, "a"
    .org 0x1ef
    .byte 0xff                          /* sentinel */
    .org 0x1f1
    .byte 7                             /* setup_sects: the protected-mode part at 0x1000 */
    .org 0x1fe
    .word 0xaa55
    .byte 0xeb, 0x6a                    /* jump over the header, which ends at 0x26c */
    .ascii "HdrS"
    .word 0x020f
    .org 0x230
    .long 0x200000                      /* kernel_alignment */
    .org 0x1000

    .section .head, "ax"
    .code64
    .globl _head
_head:
    .org 0x200
head_entry64:
    cli
    cld
    leaq _bss_start(%rip), %rdi
    leaq _bss_end(%rip), %rcx
    subq %rdi, %rcx
    shrq $3, %rcx
    xorl %eax, %eax
    rep stosq
    leaq check_stack_top(%rip), %rsp
    movq %rsi, %r12

    leaq check_gdt(%rip), %rax
    movq %rax, check_gdt_desc + 2(%rip)
    lgdt check_gdt_desc(%rip)
    leaq 1f(%rip), %rax
    pushq $0x10
    pushq %rax
    lretq
1:
#if CHECK_DATA_SELECTOR == 0
    xorl %eax, %eax
#else
    movl $CHECK_DATA_SELECTOR, %eax
#endif
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    movq %r12, %rdi
    call CHECK_MAIN
2:  hlt
    jmp 2b

    .data
    .balign 16
check_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff            /* 0x08: 32-bit code */
    .quad 0x00af9a000000ffff            /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff            /* 0x18: data */
check_gdt_desc:
    .word check_gdt_desc - check_gdt - 1
    .quad 0

    .bss
    .balign 16
    .skip 16384
check_stack_top:

    .section .note.GNU-stack, "", @progbits
