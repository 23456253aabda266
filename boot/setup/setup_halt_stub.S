/*
 * Stand-in for the real-mode setup program: the setup header's jump at 0x200
 * lands here, right after the header. Booting through the 16-bit protocol is
 * not supported yet, so the processor stops with interrupts disabled.
 */
	.section .setup.entry, "ax"
	.code16
	.globl setup_entry
setup_entry:
	cli
1:	hlt
	jmp 1b
