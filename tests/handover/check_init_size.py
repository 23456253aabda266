#!/usr/bin/env python3
"""Build-time check: the image's init_size covers the image itself.

  check_init_size.py IMAGE PM_ELF NM

The 64-bit entry moves the image to output + init_size - (_image_end -
_head); that target is never below the image only if init_size is at least
the image's size in memory. Fails the build otherwise.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pylib'))
from vmktest.elf import nm_symbols  # noqa: E402


def main():
    image_path, elf_path, nm = sys.argv[1:4]
    with open(image_path, "rb") as f:
        header = f.read(0x270)
    init_size = struct.unpack_from("<I", header, 0x260)[0]
    symbols = nm_symbols(nm, elf_path)
    span = symbols["_image_end"] - symbols["_head"]
    if init_size < span:
        sys.exit("%s: init_size %#x is below the image's size %#x: the move target would lie "
                 "below the image" % (image_path, init_size, span))
    print("init_size %#x covers the image (%#x bytes)" % (init_size, span))


if __name__ == "__main__":
    main()
