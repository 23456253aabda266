/* Entry of the kernel proper.
 *
 * The image is entered at its physical address through the loader's identity
 * maps, not at its link address, with the zero page in rsi. Until it has
 * switched to its own page tables this code uses only RIP-relative
 * addressing. It records the machine state it was handed, derives the
 * virtual base from the relocated anchor sites at the start of the image,
 * maps the image at KPROPER_MAP_BASE + virtual base, continues there and calls
 * kernel_main. Conditions that make that impossible are reported on COM1 from
 * here, followed by the closing line and a failing exit.
 */
#include "kernel_layout.h"
#include "handover_state.h"

#define COM1 0x3f8

    .section .head.text, "ax"
    .code64
    /* Offset 0: the first byte of the image is a 64-bit relocation site
     * holding the image's own link address. After relocation it reads
     * KPROPER_MAP_BASE + virtual base. */
    .globl kcheck_anchor64
kcheck_anchor64:
    .quad _text
    .long KCHECK_CANARY_POST
    .long KCHECK_CANARY_PRE
    /* The same address through a sign-extended 32-bit site. */
    .globl kcheck_anchor32
kcheck_anchor32:
    .reloc ., R_X86_64_32S, _text
    .long 0
    .long KCHECK_CANARY_POST

    .org KERNEL_ENTRY_OFFSET, 0xcc
    .globl kproper_entry
kproper_entry:
    lea boot_stack_top(%rip), %rsp
    pushfq
    popq %rax
    cli
    cld
    lea handover(%rip), %rdi
    mov %rax, HO_RFLAGS(%rdi)
    rdtsc
    mov %eax, HO_ENTRY_TSC(%rdi)
    mov %edx, HO_ENTRY_TSC+4(%rdi)
    mov %rsi, HO_RSI(%rdi)
    mov %cr0, %rax
    mov %rax, HO_CR0(%rdi)
    mov %cr3, %rax
    mov %rax, HO_CR3(%rdi)
    mov %cr4, %rax
    mov %rax, HO_CR4(%rdi)
    mov $0xc0000080, %ecx
    rdmsr
    shl $32, %rdx
    or %rdx, %rax
    mov %rax, HO_EFER(%rdi)
    sidt HO_IDTR(%rdi)
    sgdt HO_GDTR(%rdi)
    mov %cs, %ax
    mov %ax, HO_CS(%rdi)
    mov %ds, %ax
    mov %ax, HO_DS(%rdi)
    mov %es, %ax
    mov %ax, HO_ES(%rdi)
    mov %ss, %ax
    mov %ax, HO_SS(%rdi)
    mov %fs, %ax
    mov %ax, HO_FS(%rdi)
    mov %gs, %ax
    mov %ax, HO_GS(%rdi)

    /* rbx = physical address of the image, r12 = virtual base. */
    lea _text(%rip), %rbx
    mov %rbx, HO_LOAD_PHYS(%rdi)
    lea kproper_entry(%rip), %rax
    mov %rax, HO_ENTRY_PHYS(%rdi)
    mov kcheck_anchor64(%rip), %rax
    mov %rax, HO_ANCHOR64(%rdi)
    movslq kcheck_anchor32(%rip), %rdx
    mov %rdx, HO_ANCHOR32(%rdi)
    movabs $KPROPER_MAP_BASE, %rcx
    mov %rax, %r12
    sub %rcx, %r12
    mov %r12, HO_VIRT(%rdi)

    lea msg_la57(%rip), %r13
    testl $0x1000, HO_CR4(%rdi)
    jnz early_fail
    lea msg_anchors(%rip), %r13
    cmp %rax, %rdx
    jne early_fail
    lea msg_virt_align(%rip), %r13
    test $(KERNEL_SEGMENT_ALIGN - 1), %r12d
    jnz early_fail
    lea msg_virt_range(%rip), %r13
    lea _end(%rip), %r14
    sub %rbx, %r14              /* r14 = memory span */
    mov %r12, %rax
    add %r14, %rax
    jc early_fail
    cmp $KPROPER_MAP_SIZE, %rax
    ja early_fail
    lea msg_phys_align(%rip), %r13
    test $(KERNEL_SEGMENT_ALIGN - 1), %ebx
    jnz early_fail

    /* Top-level table: the loader's entries 0..510 (its identity maps stay
     * usable for the zero page and the command line), entry 511 for the
     * kernel mapping. */
    mov HO_CR3(%rdi), %rsi
    movabs $0x000ffffffffff000, %rax
    and %rax, %rsi
    lea kpgt_pml4(%rip), %rdi
    mov $511, %ecx
    rep movsq
    lea kpgt_pdpt(%rip), %rax
    or $3, %rax
    mov %rax, (%rdi)
    lea kpgt_pd(%rip), %rax
    or $3, %rax
    lea kpgt_pdpt(%rip), %rdx
    mov %rax, 510*8(%rdx)
    /* 2 MiB pages: KPROPER_MAP_BASE + virt + n * 2 MiB -> load + n * 2 MiB. */
    lea kpgt_pd(%rip), %rdx
    mov %r12, %rcx
    shr $21, %rcx
    lea (KERNEL_SEGMENT_ALIGN - 1)(%r14), %r8
    shr $21, %r8
    mov %rbx, %rax
    or $0x83, %rax
1:  mov %rax, (%rdx,%rcx,8)
    add $KERNEL_SEGMENT_ALIGN, %rax
    inc %rcx
    dec %r8
    jnz 1b
    lea kpgt_pml4(%rip), %rax
    mov %rax, %cr3

    /* Continue at the same code through the kernel mapping. */
    lea 2f(%rip), %rax
    sub %rbx, %rax
    add %r12, %rax
    movabs $KPROPER_MAP_BASE, %rcx
    add %rcx, %rax
    jmp *%rax
2:
    lea boot_stack_top(%rip), %rsp
    lea __bss_clear_start(%rip), %rdi
    lea _end(%rip), %rcx
    sub %rdi, %rcx
    shr $3, %rcx
    xor %eax, %eax
    rep stosq
    lea handover(%rip), %rdi
    call kernel_main
3:  cli
    hlt
    jmp 3b

/* Report the message at r13 and leave with a failure. */
early_fail:
    mov $COM1 + 1, %dx          /* no interrupts */
    xor %al, %al
    out %al, %dx
    mov $COM1 + 3, %dx          /* divisor latch */
    mov $0x80, %al
    out %al, %dx
    mov $COM1, %dx              /* 115200 baud */
    mov $1, %al
    out %al, %dx
    mov $COM1 + 1, %dx
    xor %al, %al
    out %al, %dx
    mov $COM1 + 3, %dx          /* 8n1 */
    mov $3, %al
    out %al, %dx
    mov $COM1 + 2, %dx          /* FIFOs on and cleared */
    mov $0xc7, %al
    out %al, %dx
    mov $COM1 + 4, %dx
    mov $3, %al
    out %al, %dx
    lea msg_early(%rip), %rsi
    call early_puts
    mov %r13, %rsi
    call early_puts
    lea msg_summary(%rip), %rsi
    call early_puts
    mov $KCHECK_EXIT_PORT, %dx
    mov $KCHECK_EXIT_FAIL, %al
    out %al, %dx
4:  cli
    hlt
    jmp 4b

/* Write the NUL-terminated string at rsi to COM1. */
early_puts:
1:  lodsb
    test %al, %al
    jz 3f
    mov %al, %ah
    mov $COM1 + 5, %dx
2:  in %dx, %al
    test $0x20, %al
    jz 2b
    mov $COM1, %dx
    mov %ah, %al
    out %al, %dx
    jmp 1b
3:  ret

msg_early:      .asciz "kcheck: FAIL early start: "
msg_la57:       .asciz "5-level paging is active at the hand-over\n"
msg_anchors:    .asciz "the 64-bit and 32-bit anchor relocations disagree\n"
msg_virt_align: .asciz "virtual base not 2 MiB aligned\n"
msg_virt_range: .asciz "virtual base plus memory span beyond the kernel mapping\n"
msg_phys_align: .asciz "physical address not 2 MiB aligned\n"
msg_summary:    .asciz "0 passed, 1 failed\n"

    .section .data.page_aligned, "aw"
    .balign 4096
kpgt_pml4:  .fill 512, 8, 0
kpgt_pdpt:  .fill 512, 8, 0
kpgt_pd:    .fill 512, 8, 0
boot_stack: .fill 16384, 1, 0
boot_stack_top:
    .globl handover
    .balign 16
handover:   .fill HO_SIZE, 1, 0

    .section .note.GNU-stack, "", @progbits
