"""The kcheck words: what a boot hands over, said on the kernel command line
so that the kernel proper checks what it finds against it (kernel/README.md
lists the words). Every boot script builds them here.

  kcheck.mem=BYTES         the RAM QEMU was given (-m)
  kcheck.ramdisk=SIZE,CRC  the initrd handed over: its size and CRC-32;
                           kcheck.ramdisk=0 when none was (the word holds
                           no "initrd=", which the UEFI stub would take for
                           a file to load)
  kcheck.records=N         the test loader's filler setup_data records
  kcheck.secure_boot=N     the Secure Boot state the UEFI boot ran in
  kcheck.window=BYTES      the window the unpacker needs at the output
  kcheck.end               always the last of the words: the line arrived whole
"""
import os
import re
import zlib

from .image import read_constants

# The zero page's secure_boot values.
SECURE_BOOT_DISABLED = 2
SECURE_BOOT_ENABLED = 3

INITRD_NAME = 'initrd.img'
INITRD_SIZE = 0x11234  # not a whole number of pages: the last bytes count too


def mem_bytes(mem):
    """QEMU's -m value (e.g. '512M', '2G,slots=2,maxmem=4G', '1024') in bytes."""
    m = re.match(r'(?:size=)?(\d+)([KMGT]?)', str(mem).split(',')[0].strip(), re.I)
    if not m:
        raise ValueError('not a memory size: %r' % mem)
    return int(m.group(1)) << {'': 20, 'K': 10, 'M': 20, 'G': 30, 'T': 40}[m.group(2).upper()]


def make_initrd(directory, size=INITRD_SIZE):
    """Writes DIRECTORY/initrd.img, SIZE bytes that differ from page to page
    and from byte to byte; returns (path, (size, crc32))."""
    data = bytearray(size)
    x = 0x12345678
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xffffffff
        data[i] = x >> 24
    path = os.path.join(directory, INITRD_NAME)
    with open(path, 'wb') as f:
        f.write(data)
    return path, (size, zlib.crc32(bytes(data)))


def unpack_window(constants):
    """The window the unpacker needs at the output, from the image's
    payload_constants.h: the larger of the unpacked kernel's file and memory
    sizes, in whole 2 MiB pages."""
    c = read_constants(constants)
    return (max(c['PAYLOAD_OUTPUT_SIZE'], c['PAYLOAD_MEM_SIZE']) + 0x1fffff) & ~0x1fffff


def words(mem=None, initrd=None, records=None, secure_boot=None, window=None):
    """The kcheck words for a boot: MEM as QEMU's -m value, INITRD the
    (size, crc32) make_initrd returned (0 when the boot hands none over),
    RECORDS the filler records the test loader adds, SECURE_BOOT the state
    of a UEFI boot, WINDOW the unpacker's window (unpack_window). A None
    leaves its word out. The words end with kcheck.end, so they go last
    on the line."""
    out = []
    if window is not None:
        out.append('kcheck.window=%#x' % window)
    if mem is not None:
        out.append('kcheck.mem=%#x' % mem_bytes(mem))
    if initrd is not None:
        out.append('kcheck.ramdisk=0' if not initrd else 'kcheck.ramdisk=%#x,%#x' % tuple(initrd))
    if records is not None:
        out.append('kcheck.records=%d' % records)
    if secure_boot is not None:
        out.append('kcheck.secure_boot=%d' % secure_boot)
    out.append('kcheck.end')
    return out
