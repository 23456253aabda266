"""Reading the boot image's header fields and the build's payload constants."""
import re


def u(data, off, width):
    """The little-endian number of WIDTH bytes at OFF."""
    return int.from_bytes(data[off:off + width], 'little')


def round_up(v, a):
    return (v + a - 1) // a * a


def head_offset(setup):
    """File offset of _head: the setup region (the setup ELF's
    _setup_file_end) rounded up to a page."""
    return round_up(setup.sym('_setup_file_end'), 0x1000)


def read_constants(path):
    """The numeric #defines of a generated header (payload_constants.h)."""
    out = {}
    for line in open(path):
        m = re.match(r'\s*#define\s+(\w+)\s+\(?(0[xX][0-9a-fA-F]+|\d+)[uUlL]*\)?\s*$', line)
        if m:
            out[m.group(1)] = int(m.group(2), 0)
    return out
