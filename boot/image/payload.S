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

	.section .note.GNU-stack, "", @progbits
