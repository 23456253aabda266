/* The large kernel proper's generated data, in its data segment. */
    .section .data.large, "aw"
    .balign 64
    .globl kproper_large_data, kproper_large_data_end
kproper_large_data:
    .incbin KPROPER_LARGE_DATA_FILE
kproper_large_data_end:

    .section .note.GNU-stack, "", @progbits
