#!/usr/bin/env python3
"""Make a faulty variant of the boot image for the failure-path boots.

  make_variant.py KIND IMAGE PAYLOAD_BIN CONSTANTS_H OUT [PM_ELF NM]

KIND:
  bad-elf-magic   the payload's ELF header does not start with 0x7f "ELF"
  site-beyond     the first entry of the 32-bit relocation list (the payload's
                  last word) names a site one byte above PAYLOAD_BSS_OFFSET
  span-at-map-end the image's payload_mem_size says 1 GiB - 16 MiB: at the
                  link base the needed size ends exactly at the end of the
                  kernel mapping (needs PM_ELF and NM to find the constant)
  span-beyond-map the same 2 MiB larger: one step beyond the mapping

For the payload kinds the changed payload is compressed again, as densely as
the packager compresses (libdeflate at level 12, through ctypes), into a
gzip member no longer than the original, and written over it in place; the rest of the member's room is zero-filled (the
unpacker stops at the end of the first deflate stream), so the image keeps
its layout and needs no new link. A changed payload may compress to a few
bytes more than the original; the trailer, which the unpacker never reads,
is then left out. The file checksum in the last four bytes is brought up to
date.
"""
import ctypes
import ctypes.util
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pylib'))
from vmktest.elf import nm_symbols  # noqa: E402
from vmktest.image import read_constants  # noqa: E402

KERNEL_LINK_LOW32 = 0x81000000  # low half of the kernel's link address of its first byte
KERNEL_LINK_BASE = 0x1000000    # the virtual base with randomisation off
KERNEL_MAP_SIZE = 0x40000000


def constant(constants, name):
    if name not in constants:
        raise SystemExit("make_variant: %s missing from the payload constants" % name)
    return constants[name]


GZIP_HEADER = bytes([0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0x02, 0x03])


def libdeflate_raw(raw):
    """Raw deflate data of raw at libdeflate's level 12."""
    name = ctypes.util.find_library("deflate")
    if not name:
        raise SystemExit("make_variant: libdeflate not found (tools/setup.sh installs it)")
    lib = ctypes.CDLL(name)
    lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
    lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
    lib.libdeflate_deflate_compress_bound.restype = ctypes.c_size_t
    lib.libdeflate_deflate_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    lib.libdeflate_deflate_compress.restype = ctypes.c_size_t
    lib.libdeflate_deflate_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                ctypes.c_void_p, ctypes.c_size_t]
    lib.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
    c = lib.libdeflate_alloc_compressor(12)
    if not c:
        raise SystemExit("make_variant: cannot set up libdeflate's compressor")
    room = lib.libdeflate_deflate_compress_bound(c, len(raw))
    out = ctypes.create_string_buffer(room)
    made = lib.libdeflate_deflate_compress(c, raw, len(raw), out, room)
    lib.libdeflate_free_compressor(c)
    if not made:
        raise SystemExit("make_variant: libdeflate could not compress the changed payload")
    return out.raw[:made]


def gzip_within(raw, limit):
    data = libdeflate_raw(raw)
    member = GZIP_HEADER + data + struct.pack("<II", zlib.crc32(raw), len(raw) & 0xffffffff)
    if len(member) <= limit:
        return member
    if len(GZIP_HEADER) + len(data) <= limit:
        return GZIP_HEADER + data
    raise SystemExit("make_variant: the changed payload does not fit the original member")


def main():
    if len(sys.argv) not in (6, 8):
        raise SystemExit(__doc__)
    kind, image_path, payload_path, constants_path, out_path = sys.argv[1:6]
    image = bytearray(open(image_path, "rb").read())
    raw = bytearray(open(payload_path, "rb").read())
    constants = read_constants(constants_path)

    setup_sects = image[0x1f1] or 4
    pm_offset = (setup_sects + 1) * 512
    payload_offset, payload_length = struct.unpack_from("<II", image, 0x248)
    start = pm_offset + payload_offset
    original = bytes(image[start:start + payload_length])
    if zlib.decompress(original, 31) != bytes(raw):
        raise SystemExit("make_variant: %s does not carry %s" % (image_path, payload_path))

    if kind in ("span-at-map-end", "span-beyond-map"):
        if len(sys.argv) != 8:
            raise SystemExit("make_variant: %s needs PM_ELF and NM" % kind)
        offset = pm_offset + symbol(sys.argv[6], sys.argv[7], "payload_mem_size")
        if struct.unpack_from("<Q", image, offset)[0] != constant(constants, "PAYLOAD_MEM_SIZE"):
            raise SystemExit("make_variant: payload_mem_size is not where the link says")
        span = KERNEL_MAP_SIZE - KERNEL_LINK_BASE
        struct.pack_into("<Q", image, offset, span if kind == "span-at-map-end" else span + 0x200000)
        write(image, out_path)
        return

    if kind == "bad-elf-magic":
        raw[1] ^= 0x20  # "ELF" -> "eLF"
    elif kind == "site-beyond":
        bss_offset = constant(constants, "PAYLOAD_BSS_OFFSET")
        first = struct.unpack_from("<I", raw, len(raw) - 4)[0]
        if first == 0:
            raise SystemExit("make_variant: the payload has no 32-bit relocation to move")
        struct.pack_into("<I", raw, len(raw) - 4, (KERNEL_LINK_LOW32 + bss_offset + 1) & 0xffffffff)
    else:
        raise SystemExit("make_variant: unknown kind %s" % kind)

    member = gzip_within(bytes(raw), payload_length)
    image[start:start + payload_length] = member + bytes(payload_length - len(member))
    write(image, out_path)


def write(image, out_path):
    crc = zlib.crc32(bytes(image[:-4])) ^ 0xffffffff
    struct.pack_into("<I", image, len(image) - 4, crc)
    assert zlib.crc32(bytes(image)) == 0xffffffff
    with open(out_path, "wb") as f:
        f.write(image)


def symbol(elf, nm, name):
    symbols = nm_symbols(nm, elf)
    if name not in symbols:
        raise SystemExit("make_variant: %s has no symbol %s" % (elf, name))
    return symbols[name]


if __name__ == "__main__":
    main()
