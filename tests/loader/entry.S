/*
 * Test loader: a multiboot image that QEMU's -kernel starts in 32-bit
 * protected mode. loader_main fills a zero page and page tables and copies
 * the image's protected-mode part to its load address; this file then
 * enables long mode (4- or 5-level paging) and jumps to the image's 64-bit
 * entry with rsi = the zero page, recording the time-stamp counter just
 * before the jump. With the entry32 option it jumps to the image's 32-bit
 * entry instead, paging off, flat segments and esi = the zero page.
 */
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x00000003 /* page-aligned modules, memory map */

	.section .multiboot, "a"
	.balign 4
	.long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

	.text
	.code32
	.globl _start
_start:
	cli
	cld
	movl $loader_stack_top, %esp
	pushl %ebx
	pushl %eax
	call loader_main
	addl $8, %esp
	cmpl $0, loader_entry32
	jne enter32

	movl %cr4, %eax
	orl $0x20, %eax                 /* PAE */
	cmpb $0, loader_la57
	je 1f
	orl $0x1000, %eax               /* LA57: 5-level paging once enabled */
1:	movl %eax, %cr4
	movl loader_cr3, %eax
	movl %eax, %cr3
	movl $0xc0000080, %ecx          /* EFER.LME */
	rdmsr
	orl $0x100, %eax
	wrmsr
	movl %cr0, %eax
	orl $0x80000001, %eax           /* PG | PE */
	movl %eax, %cr0
	lgdt loader_gdt_desc
	/* Carry the hand-over values in registers across the mode switch. */
	movl loader_zero_page, %esi
	movl loader_tsc_slot, %edi
	movl loader_entry64, %ebx
	movl loader_entry64 + 4, %ebp
	ljmp $0x08, $long_entry

	.code64
long_entry:
	movl $0x10, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %esi, %esi                 /* zero-extend to 64 bits */
	movl %edi, %edi
	movl %ebx, %ebx
	shlq $32, %rbp
	orq %rbp, %rbx
	testl %edi, %edi
	jz 2f
	rdtsc
	movl %eax, (%rdi)
	movl %edx, 4(%rdi)
2:	jmp *%rbx

	.code32
enter32:
	lgdt loader_gdt_desc
	ljmp $0x18, $1f
1:	movl $0x10, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	movl loader_zero_page, %esi
	jmp *loader_entry32

	.data
	.balign 16
loader_gdt:
	.quad 0
	.quad 0x00af9a000000ffff        /* 0x08: 64-bit code */
	.quad 0x00cf92000000ffff        /* 0x10: data */
	.quad 0x00cf9a000000ffff        /* 0x18: 32-bit code */
loader_gdt_desc:
	.word loader_gdt_desc - loader_gdt - 1
	.long loader_gdt

	.bss
	.balign 16
	.skip 16384
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
