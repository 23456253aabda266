"""Lines of the gdb scripts that drive QEMU's gdb stub."""


def attach(sock):
    """The opening lines of a script: no paging or questions, attach to the
    stub at the unix socket SOCK."""
    return ['set pagination off', 'set confirm off', 'target remote ' + sock]


def break_on_code(addr, word):
    """A hardware breakpoint at ADDR that stops only once the 32-bit WORD
    stands there: loaders and firmware run code of their own at the same
    addresses before the image's bytes arrive."""
    return 'hbreak *0x%x if *(unsigned int *)0x%x == 0x%x' % (addr, addr, word)
