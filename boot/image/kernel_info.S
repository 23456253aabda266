/*
 * kernel_info: a record for boot loaders, found through the setup header's
 * kernel_info_offset. The image itself never reads it.
 */
	.section .rodata.kernel_info, "a"
	.balign 4
	.globl kernel_info
kernel_info:
	.ascii	"KvIn"
	.long	kernel_info_var_start - kernel_info	/* size of the fixed part */
	.long	kernel_info_end - kernel_info		/* size_total */
	.long	0x80000009				/* setup_type_max */
kernel_info_var_start:
	/* no variable data */
kernel_info_end:

	.section .note.GNU-stack, "", @progbits
