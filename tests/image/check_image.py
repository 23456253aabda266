#!/usr/bin/env python3
"""Re-derives every loader-facing field of the built image from the file and
the two links, the way each kind of loader reads it: a BIOS loader (boot
sector, setup header), a PE loader (DOS and PE32+ headers, section table,
.compat table) and a boot-protocol loader (payload framing, kernel_info,
init_size). Prints one line per group and a closing tally; exits 1 on any
failure.

usage: check_image.py IMAGE PM_ELF SETUP_ELF PAYLOAD_CONSTANTS"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pylib'))
from vmktest.checks import Tally  # noqa: E402
from vmktest.elf import Elf  # noqa: E402
from vmktest.image import head_offset, read_constants, round_up, u  # noqa: E402

tally = Tally()
check = tally.check


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    img = open(sys.argv[1], 'rb').read()
    pm = Elf(sys.argv[2])
    setup = Elf(sys.argv[3])
    consts = read_constants(sys.argv[4])

    # Layout from the links.
    setup_size = head_offset(setup)
    head = setup_size  # file offset of _head
    S = pm.sym('_image_end') - pm.sym('_head')
    edata = pm.sym('_edata')
    data = pm.sym('_data')

    # --- boot sector ---------------------------------------------------------
    check(len(img) >= 0x1000, 'file holds at least the headers')
    check(img[510:512] == b'\x55\xaa', 'first sector ends in 55 aa')
    check(img[0x1ef] == 0xff, 'sentinel byte at 0x1ef is 0xff')
    check(all(b == 0xff for b in img[0x198:0x1f1]), '0xff fill from 0x198 to 0x1f1')
    check(img[0:2] == b'MZ', 'DOS signature')
    check(u(img, 0x38, 4) == 0x818223cd, 'u32 at 0x38')
    check(u(img, 0x3c, 4) == 0x40, 'e_lfanew 0x40')
    check(all(b == 0 for b in img[2:0x38]), 'DOS header bytes otherwise zero')

    # --- setup header ----------------------------------------------------------
    setup_sects = img[0x1f1]
    syssize = u(img, 0x1f4, 4)
    check(img[0x202:0x206] == b'HdrS', '"HdrS" at 0x202')
    check(u(img, 0x206, 2) == 0x020f, 'version 0x020f')
    check((setup_sects + 1) * 512 + syssize * 16 == len(img),
          '(setup_sects + 1) * 512 + syssize * 16 == file size (0x%x)' % len(img))
    check((setup_sects + 1) * 512 == setup_size, 'setup_sects covers the setup region up to _head')
    check(syssize * 16 == edata, 'syssize covers the stored protected-mode part')
    check(img[head:head + 0x200] == pm.bytes_at(0, 0x200), '_head bytes at the end of the setup region')
    fixed = [
        (0x1f2, 2, 1, 'root_flags'), (0x1f8, 2, 0, 'ram_size'), (0x1fa, 2, 0xffff, 'vid_mode'),
        (0x1fc, 2, 0, 'root_dev'), (0x1fe, 2, 0xaa55, 'boot_flag'), (0x200, 2, 0x6aeb, 'jump eb 6a'),
        (0x208, 4, 0, 'realmode_swtch'), (0x20c, 2, 0x1000, 'start_sys_seg'),
        (0x210, 1, 0, 'type_of_loader'), (0x211, 1, 0x01, 'loadflags'),
        (0x212, 2, 0x8000, 'setup_move_size'), (0x214, 4, 0x100000, 'code32_start'),
        (0x218, 4, 0, 'ramdisk_image'), (0x21c, 4, 0, 'ramdisk_size'), (0x220, 4, 0, 'bootsect_kludge'),
        (0x226, 1, 0, 'ext_loader_ver'), (0x227, 1, 0, 'ext_loader_type'), (0x228, 4, 0, 'cmd_line_ptr'),
        (0x22c, 4, 0x7fffffff, 'initrd_addr_max'), (0x230, 4, 0x1000000, 'kernel_alignment'),
        (0x234, 1, 1, 'relocatable_kernel'), (0x235, 1, 0x15, 'min_alignment'),
        (0x236, 2, 0x3f, 'xloadflags'), (0x238, 4, 0x7ff, 'cmdline_size'),
        (0x23c, 4, 0, 'hardware_subarch'), (0x240, 8, 0, 'hardware_subarch_data'),
        (0x250, 8, 0, 'setup_data'), (0x258, 8, 0x1000000, 'pref_address'),
    ]
    for off, width, want, name in fixed:
        check(u(img, off, width) == want, '%s == 0x%x (found 0x%x)' % (name, want, u(img, off, width)))
    check(0x200 + 2 + img[0x201] == 0x26c, 'the jump at 0x200 lands at 0x26c')

    kv = u(img, 0x20e, 2) + 0x200
    check(kv == setup.sym('kernel_version_text'), 'kernel_version points at the version text')
    text = img[kv:img.index(b'\0', kv)].decode('ascii', 'replace')
    check(text.startswith('6.6.83-1.kz9.zumaris.x86_64'), 'version text names the release: ' + text)
    check(u(img, 0x224, 2) == setup.sym('_setup_end') + 0x200, 'heap_end_ptr = setup end + 0x200')

    # --- payload ----------------------------------------------------------------
    payload_offset = u(img, 0x248, 4)
    payload_length = u(img, 0x24c, 4)
    check(payload_offset == pm.sym('payload_data'), 'payload_offset from the link')
    check(payload_length == pm.sym('payload_data_end') - pm.sym('payload_data'), 'payload_length from the link')
    check(payload_length == consts['PAYLOAD_INPUT_SIZE'], 'payload_length == PAYLOAD_INPUT_SIZE')
    member = img[head + payload_offset:head + payload_offset + payload_length]
    check(member[:10] == b'\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03', 'gzip header as packaged')
    isize = u(member, len(member) - 4, 4)
    check(isize == consts['PAYLOAD_OUTPUT_SIZE'], 'ISIZE == payload_output_size')
    try:
        d = zlib.decompressobj(16 + 15)
        out = d.decompress(member) + d.flush()
        check(d.eof and not d.unused_data, 'the gzip member ends exactly at payload_length')
        check(len(out) == isize, 'the member inflates to ISIZE bytes')
        check(zlib.crc32(out) == u(member, len(member) - 8, 4), 'the member\'s CRC matches its content')
    except zlib.error as e:
        check(False, 'the payload inflates: %s' % e)

    pc = pm.sym('payload_mem_size')
    check(struct.unpack_from('<QQII', img, head + pc) ==
          (consts['PAYLOAD_MEM_SIZE'], consts['PAYLOAD_TEXT_SIZE'], payload_length, isize),
          'payload constants in the read-only data: mem, text, input, output size')
    check([pm.sym(n) - pc for n in ('payload_text_size', 'payload_input_size', 'payload_output_size')] ==
          [8, 16, 20], 'payload constants in their order')

    # --- init_size ---------------------------------------------------------------
    init_size = u(img, 0x260, 4)
    check(init_size % 0x1000 == 0 and init_size >= S, 'init_size page-aligned and >= image span')
    check(init_size - S + payload_offset >= consts['PAYLOAD_INPLACE_EXCESS'],
          'rule 1: inflater output never overtakes its input')
    check(consts['PAYLOAD_OUTPUT_SIZE'] <= init_size - S + pm.sym('_text'),
          'rule 2: decompressed payload ends below the moved code')
    check(consts['PAYLOAD_MEM_SIZE'] <= init_size - S + pm.sym('pgtable_area'),
          'rule 3: kernel memory span ends below the moved page tables')

    # --- entries and kernel_info --------------------------------------------------
    check(pm.sym('head_entry64') - pm.sym('_head') == 0x200, 'head_entry64 at _head + 0x200')
    check(u(img, 0x264, 4) == pm.sym('handover32_entry'), 'handover_offset = 32-bit hand-over entry')
    check(pm.sym('handover64_entry') == pm.sym('handover32_entry') + 0x200, '64-bit hand-over entry 0x200 further')
    ki = u(img, 0x268, 4)
    check(ki == pm.sym('kernel_info'), 'kernel_info_offset from the link')
    check(img[head + ki:head + ki + 4] == b'KvIn', 'kernel_info signature "KvIn"')
    check(struct.unpack_from('<III', img, head + ki + 4) == (16, 16, 0x80000009),
          'kernel_info size 16, size_total 16, setup_type_max 0x80000009')
    check(pm.sym('pgtable_area') % 0x1000 == 0, 'page-table area page-aligned')
    check(pm.sym('top_pgtable_page') == pm.sym('pgtable_area') + 32 * 0x1000, '32 pages of page tables')
    check(pm.sym('_image_end') == pm.sym('top_pgtable_page') + 0x1000, 'top_pgtable_page is the last page')

    # --- PE face, as a PE loader reads it ----------------------------------------------
    pe = u(img, 0x3c, 4)
    check(img[pe:pe + 4] == b'PE\0\0', 'PE signature')
    machine, nsec, tds, symptr, nsyms, opt_size, chars = struct.unpack_from('<HHIIIHH', img, pe + 4)
    check((machine, nsec, tds, symptr, nsyms, opt_size, chars) == (0x8664, 4, 0, 0, 1, 0xa0, 0x0206),
          'COFF header fields')
    o = pe + 24
    (magic, lmaj, lmin, size_code, size_init, size_uninit, entry, base_code, image_base,
     sect_align, file_align) = struct.unpack_from('<HBBIIIIIQII', img, o)
    check((magic, lmaj, lmin, size_uninit, image_base, sect_align, file_align) ==
          (0x20b, 2, 0x14, 0, 0, 0x1000, 0x200), 'optional header fixed fields')
    vers = struct.unpack_from('<HHHHHHI', img, o + 0x28)
    check(vers == (0, 0, 3, 0, 0, 0, 0), 'versions 0.0, 3.0, 0.0 and Win32VersionValue 0')
    size_image, size_headers, checksum, subsystem, dllchars = struct.unpack_from('<IIIHH', img, o + 0x38)
    check((size_headers, checksum, subsystem, dllchars) == (0x1000, 0, 10, 0x100),
          'SizeOfHeaders, CheckSum, Subsystem EFI application, NX_COMPAT')
    check(struct.unpack_from('<QQQQII', img, o + 0x48) == (0, 0, 0, 0, 0, 6),
          'no stack or heap sizes, LoaderFlags 0, 6 data directories')
    check(img[o + 0x70:o + 0x70 + 48] == bytes(48), 'all data directories empty (no relocations, no certificate)')

    secs = []
    for i in range(nsec):
        e = o + opt_size + 40 * i
        name = img[e:e + 8].rstrip(b'\0').decode()
        vsize, va, raw, ptr, prel, pln, nrel, nln, ch = struct.unpack_from('<IIIIIIHHI', img, e + 8)
        secs.append(dict(name=name, vsize=vsize, va=va, raw=raw, ptr=ptr, chars=ch))
        check((prel, pln, nrel, nln) == (0, 0, 0, 0), name + ': no relocation or line-number data')
        check(va % sect_align == 0 and ptr % file_align == 0 and raw % file_align == 0,
              name + ': aligned as the optional header says')
        check(ptr + raw <= len(img), name + ': raw data inside the file')
        check(ptr == va, name + ': file offset equals virtual address')
    check([s['name'] for s in secs] == ['.setup', '.compat', '.text', '.data'], 'section names in order')
    check(all(a['va'] + round_up(a['vsize'], 0x1000) <= b['va'] for a, b in zip(secs, secs[1:])),
          'sections ascend without overlap')
    check(secs[0]['va'] >= size_headers, 'sections start after the headers')
    by = {s['name']: s for s in secs}
    expect_secs = {
        '.setup': (0x1000, 0x4000 - 0x1000, 0x4000 - 0x1000, 0x42000040),
        '.compat': (0x4000, head - 0x4000, head - 0x4000, 0x42000040),
        '.text': (head, data, data, 0x60000020),
        '.data': (head + data, S - data, edata - data, 0xc0000040),
    }
    for name, (va, vsize, raw, ch) in expect_secs.items():
        s = by.get(name)
        check(s is not None and (s['va'], s['vsize'], s['raw'], s['chars']) == (va, vsize, raw, ch),
              '%s: VA 0x%x size 0x%x raw 0x%x characteristics 0x%x' % (name, va, vsize, raw, ch))
    last = secs[-1]
    check(size_image == last['va'] + round_up(last['vsize'], 0x1000), 'SizeOfImage ends at the last section')
    check(size_image == head + S, 'SizeOfImage = _image_end in the file\'s terms')
    check(size_code == by['.text']['vsize'] and base_code == by['.text']['va'], 'SizeOfCode and BaseOfCode match .text')
    check(size_init == by['.data']['vsize'], 'SizeOfInitializedData matches .data')
    text = by['.text']
    check(text['va'] <= entry < text['va'] + text['vsize'], 'entry point inside .text')
    check(entry == head + pm.sym('efi_image_entry'), 'entry point is the PE entry of the link')

    # Map the image as a loader would: raw data at VirtualAddress, the rest of
    # each section zero-filled.
    mem = bytearray(size_image)
    mem[:size_headers] = img[:size_headers]
    for s in secs:
        n = min(s['raw'], s['vsize'])
        mem[s['va']:s['va'] + n] = img[s['ptr']:s['ptr'] + n]
    c = 0x4000
    check(struct.unpack_from('<BBH', mem, c) == (1, 8, 0x014c), '.compat at 0x4000: type 1, size 8, machine 0x014c')
    compat_entry = u(mem, c + 4, 4)
    check(compat_entry == head + pm.sym('pe32_entry'), '.compat entry is the 32-bit PE entry of the link')
    check(text['va'] <= compat_entry < text['va'] + text['vsize'], '.compat entry inside .text')
    check(mem[c + 8] == 0, '.compat table ends with a zero type byte')
    check(mem[head + S - 0x1000:head + S] == bytes(0x1000), 'zero-filled tail of .data in the loaded image')

    # --- checksum --------------------------------------------------------------------
    check(zlib.crc32(img) == 0xffffffff, 'CRC-32 of the whole file is 0xffffffff')

    return tally.summary()


if __name__ == '__main__':
    sys.exit(main())
