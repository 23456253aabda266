#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (tests/fuzz/corpus/<target>/):
typical command lines, tables, load options, logs and rings in each target's
input layout. The module target's seeds are the built module files, copied
by the build (fuzz_seeds)."""
import os
import struct
import sys

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def csum(b):
    return (-sum(b)) & 0xFF


# cmdline: layout byte, then the line.
for i, line in enumerate([
        b"console=ttyS0,115200 mem=4G memmap=1G$2G nokaslr acpi_rsdp=0xf0000",
        b"root=/dev/sda1 ro quiet memmap=exactmap,640K@0,1G@1M hugepagesz=1G hugepages=2 -- init=/bin/sh",
        b'"quoted arg" x="a b" efi_fake_mem=2G@4G:0x40000 video=efifb:1024x768 isolcpus=1-3,5',
]):
    put("cmdline", "line%d" % i, bytes([i * 5 & 0x1F]) + line)
# Through the zero page at the top of what may be followed: a window that
# ends at the limit with no NUL in it, and one that runs 16 bytes past.
put("cmdline", "limit_unterminated", bytes([0x20 | 0x10 | 3]) + b"nokaslr mem=1G")
put("cmdline", "limit_past", bytes([0x20 | 0x40 | 15]) + b"console=ttyS0 mem=1G")

# placement: flags, initrd, first setup_data offset, command line, records
# area (4 KiB), memory entries.
def placement(efi, cmd, entries, first=0xFFFF, records=b""):
    b = bytes([efi]) + struct.pack("<QQH", 0x7000000, 0x800000, first)
    b += struct.pack("<H", len(cmd)) + cmd
    b += records.ljust(4096, b"\0")
    for e in entries:
        b += e
    return b

e820 = [struct.pack("<QQB", 0, 0x9F000, 1), struct.pack("<QQB", 0x100000, 0x7FF00000, 1),
        struct.pack("<QQB", 0xFEC00000, 0x1000, 0), struct.pack("<QQB", 0x100000000, 0x180000000, 1)]
put("placement", "e820", placement(0, b"mem=6G memmap=64M$0x20000000", e820))
# Two setup_data nodes, the second indirect.
node2 = 0x7F000 + 0x40
rec = struct.pack("<QII", node2, 1, 16) + b"\x11" * 16
rec = rec.ljust(0x40, b"\0") + struct.pack("<QII", 0, 0x10000000, 24) + struct.pack("<IIQQ", 1, 0, 0x1000000, 0x30000000)
put("placement", "setup_data", placement(0, b"hugepagesz=1G hugepages=1", e820, first=0, records=rec))
efi = [bytes([7]) + struct.pack("<QQ", 0x100000, 0x7FF00) + b"\0\0",
       bytes([7]) + struct.pack("<QQ", 0x100000000, 0x80000) + b"\1\0",
       bytes([3]) + struct.pack("<QQ", 0x80000000, 0x100) + b"\0\0"]
put("placement", "efi_map", placement(1, b"efi_fake_mem=1G@4G:0x40000", efi))

# acpi: flags, EBDA segment, table offset, command line, tables at 0xf0000.
def acpi_seed(flags, cmd, xsdt=False):
    base = 0xF0000
    rsdt_at, srat_at = base + 0x40, base + 0x100
    rsdp = bytearray(b"RSD PTR " + b"\0" + b"VMKOVR" + bytes([2 if xsdt else 0]) + struct.pack("<I", rsdt_at))
    rsdp[8] = csum(rsdp)
    if xsdt:
        rsdp += struct.pack("<IQ", 36, 0) + b"\0\0\0\0"
        rsdp[32] = csum(rsdp)
    hdr = lambda sig, length: sig + struct.pack("<IBB", length, 1, 0) + b"VMKOVR" + b"VMKTABLE" + struct.pack("<III", 1, 0, 0)
    rsdt = hdr(b"RSDT", 36 + 8) + struct.pack("<II", base + 0x80, srat_at)
    mem = lambda basea, length, flags: struct.pack("<BBIHQQIIQ", 1, 40, 0, 0, basea, length, 0, flags, 0)
    subs = struct.pack("<BB", 0, 16) + b"\0" * 14 + mem(0, 0x80000000, 1) + mem(0x100000000, 0x100000000, 3)
    srat = hdr(b"SRAT", 48 + len(subs)) + struct.pack("<I", 1) + b"\0" * 8 + subs
    t = bytearray(0x200)
    t[0:len(rsdp)] = rsdp
    t[0x40:0x40 + len(rsdt)] = rsdt
    t[0x80:0x84] = b"FACP"
    t[0x100:0x100 + len(srat)] = srat
    return bytes([flags]) + struct.pack("<HHHH", 0x9FC0, 0, 0x300, 0x380) + bytes([len(cmd)]) + cmd + bytes(t)

put("acpi", "rsdt_srat", acpi_seed(1, b""))
put("acpi", "acpi_rsdp", acpi_seed(0, b"acpi_rsdp=0xf0000"))
put("acpi", "acpi_rsdt", acpi_seed(1, b"acpi=rsdt"))
# 64-bit UEFI: a system table (at +0x300) whose configuration table lists
# the ACPI 1.0 GUID with the root pointer.
t = bytearray(acpi_seed(1 | 4, b""))
head = 1 + 8 + 1
st = bytearray(120)
st[0:8] = b"IBI SYST"
struct.pack_into("<QQ", st, 104, 1, 0xF0000 + 0x3A0)
acpi_guid = bytes.fromhex("30 2d 9d eb 88 2d d3 11 9a 16 00 90 27 3f c1 4d".replace(" ", ""))
cfg = acpi_guid + struct.pack("<Q", 0xF0000)
t[head + 0x300:head + 0x300 + len(st)] = st
t[head + 0x3A0:head + 0x3A0 + len(cfg)] = cfg
put("acpi", "uefi64", bytes(t))

# efi_load_options: layout byte, then the options as UTF-16.
u16 = lambda s: s.encode("utf-16-le")
put("efi_load_options", "plain", b"\0" + u16("root=/dev/sda1 initrd=\\boot\\initrd.img quiet\0"))
put("efi_load_options", "mixed32", b"\1" + u16('initrd=a.img initrd=b.img "x y" \u00e9\U0001F600'))
# The first and last code points of each UTF-8 length, pairs at both ends,
# and a high surrogate as the options' last unit.
put("efi_load_options", "utf8_bounds", b"\0" + u16("x=\x7f\x80 y=\u07ff\u0800 \ud7ff\ue000\uffff \U00010000\U0010FFFF ")
    + struct.pack("<H", 0xD800))
# An EFI_LOAD_OPTION record: attributes, path-list length, description,
# device path (end node), optional data.
path = bytes([0x7F, 0xFF, 4, 0])
rec = struct.pack("<IH", 1, len(path)) + u16("Boot\0") + path + u16("console=ttyS0")
put("efi_load_options", "load_option_record", b"\0" + rec)

# efi_options: the command line.
put("efi_options", "words", b"efi=nochunk,nosoftreserve,disable_early_pci_dma nokaslr noinitrd quiet loglevel=7 mem_encrypt=on")
put("efi_options", "video", b"video=efifb:1024x768,bgr video=efifb:mode=2 video=efifb:list,auto")

# stub_format: buffer size, then conversions (spec, flags, width/prec, value).
fmt = struct.pack("<H", 120)
fmt += bytes([0, 0x10, 0x80]) + struct.pack("<q", -42)          # %08d
fmt += bytes([4 + 9 * 4, 0x48, 0x44]) + struct.pack("<Q", 0xDEADBEEF)  # %#4.4llx
fmt += bytes([8, 0x40, 0x05]) + bytes([5]) + b"hello"            # %.5s
fmt += bytes([8 + 9 * 3, 0, 0]) + bytes([6]) + u16("\u00e9t\u00e9")  # %ls
fmt += bytes([7 + 9 * 3, 0, 0]) + struct.pack("<Q", 0x263A)     # %lc
put("stub_format", "mixed", fmt)
put("stub_format", "small_buffer", struct.pack("<H", 5) + fmt[2:])
# The last and first code points of each UTF-8 length, and the surrogate
# pairs at both ends; %ls whole and cut by precisions, then %lc.
bounds = struct.pack("<13H", 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF,
                     0xD800, 0xDC00, 0xDBFF, 0xDFFF, 0x7F, 0x41)
fmt = struct.pack("<H", 200)
fmt += bytes([8 + 9 * 3, 0, 0]) + bytes([len(bounds)]) + bounds         # %ls
fmt += bytes([8 + 9 * 3, 0x40, 0x02]) + bytes([len(bounds)]) + bounds   # %.2ls
fmt += bytes([8 + 9 * 3, 0x40, 0x05]) + bytes([len(bounds)]) + bounds   # %.5ls
for c in (0x7F, 0x80, 0x7FF, 0x800, 0xFFFF):
    fmt += bytes([7 + 9 * 3, 0, 0]) + struct.pack("<Q", c)               # %lc
put("stub_format", "utf8_bounds", fmt)

# tpm_log: flags, last event offset, final-events part, the log.
def spec_id(algs):
    body = b"Spec ID Event03\0" + struct.pack("<I", 0) + bytes([0, 2, 0, 2]) + struct.pack("<I", len(algs))
    for a, sz in algs:
        body += struct.pack("<HH", a, sz)
    body += b"\0"
    return struct.pack("<II", 0, 3) + b"\0" * 20 + struct.pack("<I", len(body)) + body

def event2(algs, data):
    b = struct.pack("<III", 7, 1, len(algs))
    for a, sz in algs:
        b += struct.pack("<H", a) + b"\xab" * sz
    return b + struct.pack("<I", len(data)) + data

algs = [(4, 20), (0xB, 32)]
log = spec_id(algs)
e1 = event2(algs, b"\xcd" * 10)
last = len(log) + len(e1)
log += e1 + event2(algs, b"\xee" * 33)
final = struct.pack("<QQ", 1, 1) + event2(algs, b"\x42" * 4)
put("tpm_log", "agile", bytes([2]) + struct.pack("<IH", last, len(final)) + final + log)
sha1 = struct.pack("<II", 7, 13) + b"\x11" * 20 + struct.pack("<I", 8) + b"\x22" * 8
put("tpm_log", "sha1", bytes([1]) + struct.pack("<IH", len(sha1), 0) + sha1 + sha1)
# Spec ID events listing as many algorithms as a log may (16), and one more;
# every event names them in the reverse order of the list.
for n in (16, 17):
    algs = [(0x100 + i, i % 3) for i in range(n)]
    log = spec_id(algs)
    last = len(log)
    log += event2(algs[::-1], b"\xcd" * 5)
    final = struct.pack("<QQ", 1, 3) + b"".join(event2(algs[::-1], b"\x42" * k) for k in (1, 2, 3))
    put("tpm_log", "algorithms_%d" % n, bytes([2]) + struct.pack("<IH", last, len(final)) + final + log)

# efi_memmap: layout, stride byte, size, align, seed, bounds, descriptors.
def memmap(layout, descs):
    b = bytes([layout, 1]) + struct.pack("<IBIQQ", 0x1000, 9, 0x80000000, 0x1000000, 0xFFFFFFFFFFFFFFFF)
    for t, attr, addr, pages in descs:
        b += bytes([t, attr]) + struct.pack("<QQ", addr, pages)
    return b

descs = [(7, 8, 0, 0x9F), (2, 8, 0x100000, 0x100), (7, 8, 0x200000, 0x7FE00), (7, 9, 0x100000000, 0x40000),
         (7, 10, 0x140000000, 0x1000), (0, 0, 0xFEC00000, 1), (9, 8, 0x7FFF0000, 0x10)]
put("efi_memmap", "typical", memmap(0, descs))
put("efi_memmap", "mixed32", memmap(1, descs[:4]))

# ns5937_rx, card memory: mode 0, CURR, first page offset, the ring from
# its first page; two good frames starting at the ring's first page.
def rx_frame(page, size, fill):
    pages = (size + 4 + 255) // 256
    return bytes([1, page + pages]) + struct.pack("<H", size + 4) + bytes([0x02, 0x59, 0x37, 0, 0, 1]) + bytes([fill]) * (size - 6), pages

f1, p1 = rx_frame(0x4C, 100, 0x33)
f1 = f1.ljust(p1 * 256, b"\0")
f2, p2 = rx_frame(0x4C + p1, 600, 0x44)
f2 = f2.ljust(p2 * 256, b"\0")
put("ns5937_rx", "two_frames", bytes([0, 0x4C + p1 + p2, 0]) + f1 + f2)
put("ns5937_rx", "empty", bytes([0, 0x4C, 0]))


# ns5937_rx, frames: mode 1, first page offset, then operations: a frame
# arrives (0, length - 60), it arrives with a damaged header (1, length -
# 60, status, next page, size), the interrupt (2), a failed allocation (3).
def rx_arrive(length):
    return bytes([0]) + struct.pack("<H", length - 60)


def rx_damaged(length, status, nxpg, size):
    return bytes([1]) + struct.pack("<HBBH", length - 60, status, nxpg, size)


def rx_batches(n, length=60):
    b = b""
    for i in range(n):
        b += rx_arrive(length)
        if i % 8 == 7 or i == n - 1:
            b += bytes([2])
    return b


put("ns5937_rx", "frames_wrap", bytes([1, 0]) + rx_batches(30, 400) + rx_arrive(700) + bytes([3, 2, 2])
    + rx_batches(12, 1518))
# A header at 0x4f whose next page passes as next - ring size, and one whose
# next page lies past CURR after the ring went once round.
put("ns5937_rx", "frames_below_ring", bytes([1, 0]) + rx_batches(3) + rx_damaged(60, 1, 0x1C, 100) + bytes([2])
    + rx_batches(2))
put("ns5937_rx", "frames_past_curr", bytes([1, 0]) + rx_batches(55) + rx_damaged(60, 1, 0x54, 1000) + bytes([2])
    + rx_batches(2))

# env, identity maps: mode 0, flags, width, command line, first record,
# window count, then windows (address, 256 bytes of records).
def env_maps(flags, width, cmdline, first, windows):
    b = bytes([0, flags, width]) + struct.pack("<QQB", cmdline, first, len(windows) - 1)
    for base, recs in windows:
        b += struct.pack("<Q", base) + recs.ljust(256, b"\0")
    return b

w0, w1 = 0x7777700000, 0x77777FFFE0  # the second straddles a 2 MiB boundary
chain = struct.pack("<QII", w1, 1, 16) + b"\x11" * 16
chain = chain.ljust(0x40, b"\0") + struct.pack("<QII", w0, 9, 8) + b"\x22" * 8  # loops back
put("env", "maps_loop", env_maps(4, 40, 0x2345678000, w0, [(w0, chain), (w1, struct.pack("<QII", w0 + 0x40, 1, 0x20))]))
put("env", "maps_entry32", env_maps(2, 0, 0x90000, 0x100000, [(0x100000, struct.pack("<QII", 0, 2, 32))]))
# Chains that end at a link that may not be followed (40 address bits): a
# non-canonical next, and a record whose data runs one byte past 2^40, with
# the command line 16 bytes below it.
top = 1 << 40
put("env", "maps_refused_next", env_maps(4, 40, 0x2345678000, w0, [(w0, struct.pack("<QII", 0x4141414141414141, 1, 16))]))
put("env", "maps_record_past_limit", env_maps(4, 40, top - 16, w0, [(w0, struct.pack("<QII", top - 0x100, 1, 16)),
                                                                      (top - 0x100, struct.pack("<QII", 0, 1, 0x100 - 15))]))

# env, trampoline window: mode 1, signature, base memory (KiB), EBDA
# segment, e820 count, entries (address, size, type byte).
def env_window(sig, base_kb, ebda, entries, count=None):
    b = bytes([1, sig]) + struct.pack("<HHB", base_kb, ebda, len(entries) if count is None else count)
    for addr, size, t in entries:
        b += struct.pack("<QQB", addr, size, t)
    return b

put("env", "window_bios", env_window(0, 639, 0x9FC0, [(0, 0x9FC00, 1), (0x9FC00, 0x400, 0), (0x100000, 0x7FF00000, 1)]))
put("env", "window_uefi", env_window(2, 0, 0, [(0x1000, 0x1800, 1), (0x10000, 0x20000, 1)], count=200))
