#!/usr/bin/env python3
"""Build-time check: the image's init_size covers the image itself.

  check_init_size.py IMAGE PM_ELF NM

The 64-bit entry moves the image to output + init_size - (_image_end -
_head); that target is never below the image only if init_size is at least
the image's size in memory. Fails the build otherwise.
"""
import struct
import subprocess
import sys


def main():
    image_path, elf_path, nm = sys.argv[1:4]
    with open(image_path, "rb") as f:
        header = f.read(0x270)
    init_size = struct.unpack_from("<I", header, 0x260)[0]
    symbols = {}
    out = subprocess.run([nm, elf_path], check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    span = symbols["_image_end"] - symbols["_head"]
    if init_size < span:
        sys.exit("%s: init_size %#x is below the image's size %#x: the move target would lie "
                 "below the image" % (image_path, init_size, span))
    print("init_size %#x covers the image (%#x bytes)" % (init_size, span))


if __name__ == "__main__":
    main()
