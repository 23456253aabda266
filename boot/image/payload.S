/*
 * The payload: the compressed kernel proper, one gzip member, carried right
 * after the 64-bit entry. The setup header's payload_offset and
 * payload_length frame it.
 */
	.section .payload, "a"
	.globl payload_data, payload_data_end
payload_data:
	.incbin	VMK_PAYLOAD_FILE
payload_data_end:


/*
 * The payload constants, in this order: u64 payload_mem_size, u64
 * payload_text_size, u32 payload_input_size, u32 payload_output_size. The
 * image tool fills them from the payload build's constants after checking
 * them against the member itself.
 */
	.section .rodata.payload_constants, "a"
	.balign 8
	.globl payload_mem_size, payload_text_size, payload_input_size, payload_output_size
payload_mem_size:
	.quad	0
payload_text_size:
	.quad	0
payload_input_size:
	.long	0
payload_output_size:
	.long	0

	.section .note.GNU-stack, "", @progbits
