/* The kernel proper's note: owner "VMK", type 1, the text below. */
    .section .note.kproper, "a", @note
    .balign 4
    .long 4f - 3f            /* name size */
    .long 6f - 5f            /* descriptor size */
    .long 1                  /* type */
3:  .asciz "VMK"
4:  .balign 4
5:  .asciz "kernel proper: hand-over self-checks"
6:  .balign 4

    .section .note.GNU-stack, "", @progbits
