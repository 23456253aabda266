/* Test loader entry. A multiboot loader (QEMU -kernel) enters here in 32-bit
 * protected mode with the multiboot information in ebx. The loader maps the
 * first 4 GiB one to one with 2 MiB pages, enters long mode, lets
 * loader_main place and relocate the kernel proper, and hands over in the
 * boot-protocol state: flags 0, CS 0x10, data segments 0, an interrupt
 * descriptor table of limit 0, CR4 = PAE, rsi = zero page. */

    .section .multiboot, "a"
    .balign 4
    .long 0x1badb002
    .long 0x00000003
    .long -(0x1badb002 + 0x00000003)

    .text
    .code32
    .globl loader_start
loader_start:
    cli
    cld
    mov $stack_top, %esp
    mov %ebx, mbi_addr

    /* Page tables: pml4[0] -> pdpt, pdpt[0..3] -> pd[0..3], 2 MiB pages. */
    mov $pdpt, %eax
    or $3, %eax
    mov %eax, pml4
    mov $pds, %eax
    or $3, %eax
    mov $pdpt, %edi
    mov $4, %ecx
1:  mov %eax, (%edi)
    add $4096, %eax
    add $8, %edi
    loop 1b
    mov $pds, %edi
    xor %eax, %eax
    xor %edx, %edx
    mov $2048, %ecx
2:  mov %eax, %ebx
    or $0x83, %ebx
    mov %ebx, (%edi)
    mov %edx, 4(%edi)
    add $0x200000, %eax
    adc $0, %edx
    add $8, %edi
    loop 2b

    lgdt gdt_desc
    mov $0x20, %eax             /* PAE only */
    mov %eax, %cr4
    mov $pml4, %eax
    mov %eax, %cr3
    mov $0xc0000080, %ecx
    rdmsr
    or $0x100, %eax
    wrmsr
    mov %cr0, %eax
    or $0x80000001, %eax
    mov %eax, %cr0
    ljmp $0x10, $long_mode

    .code64
long_mode:
    xor %eax, %eax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov %ax, %fs
    mov %ax, %gs
    mov $stack_top, %rsp
    mov mbi_addr, %edi
    call loader_main            /* returns the entry address; zero page in handover_rsi */
    mov %rax, %rbx
    mov handover_cr4, %rax
    mov %rax, %cr4
    mov handover_idt_limit, %ax
    mov %ax, idt_zero
    lidt idt_zero
    mov handover_rsi, %rsi
    xor %ebp, %ebp
    pushq $0
    popfq
    jmp *%rbx

    .data
    .balign 8
gdt:
    .quad 0
    .quad 0x00cf9a000000ffff    /* 0x08: 32-bit code */
    .quad 0x00af9a000000ffff    /* 0x10: 64-bit code */
    .quad 0x00cf92000000ffff    /* 0x18: data */
gdt_end:
gdt_desc:
    .word gdt_end - gdt - 1
    .long gdt
idt_zero:
    .word 0
    .quad 0
mbi_addr:
    .long 0

    .bss
    .balign 4096
pml4: .fill 4096, 1, 0
pdpt: .fill 4096, 1, 0
pds:  .fill 4 * 4096, 1, 0
stack: .fill 16384, 1, 0
stack_top:

    .section .note.GNU-stack, "", @progbits
