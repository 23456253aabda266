#!/usr/bin/env python3
"""Cross-checks the image's PE face with independent readers from Debian's
packages: binutils' objdump must read the file as a PE32+ x86-64 image with
the sections and header values that the links give, and sbsign must sign it
(with a throwaway key made by openssl here) without a warning, with sbverify
accepting the signature.

usage: pe_crosscheck.py IMAGE PM_ELF SETUP_ELF"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pylib'))
from vmktest.checks import Tally  # noqa: E402
from vmktest.elf import Elf  # noqa: E402
from vmktest.image import head_offset  # noqa: E402

tally = Tally()
check = tally.check


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    image, pm, setup = sys.argv[1], Elf(sys.argv[2]), Elf(sys.argv[3])
    head = head_offset(setup)
    data = pm.sym('_data')
    edata = pm.sym('_edata')
    S = pm.sym('_image_end')

    # --- objdump -------------------------------------------------------------
    r = run(['objdump', '-x', image])
    check(r.returncode == 0, 'objdump reads the image')
    out = r.stdout
    check(re.search(r'file format pei-x86-64', out) is not None, 'objdump: file format pei-x86-64')
    check(re.search(r'architecture: i386:x86-64', out) is not None, 'objdump: architecture i386:x86-64')

    def field(name):
        m = re.search(r'^%s\s+([0-9a-fA-F]+)' % name, out, re.M)
        return int(m.group(1), 16) if m else None

    expect = {
        'Magic': 0x20b,
        'SizeOfCode': data,
        'SizeOfInitializedData': S - data,
        'AddressOfEntryPoint': head + pm.sym('efi_image_entry'),
        'BaseOfCode': head,
        'ImageBase': 0,
        'SectionAlignment': 0x1000,
        'FileAlignment': 0x200,
        'SizeOfImage': head + S,
        'SizeOfHeaders': 0x1000,
        'Subsystem': 10,
        'DllCharacteristics': 0x100,
        'NumberOfRvaAndSizes': 6,
    }
    for name, want in expect.items():
        got = field(name)
        check(got == want, 'objdump: %s 0x%x (read %s)' % (name, want, None if got is None else hex(got)))
    m = re.search(r'^start address 0x([0-9a-f]+)', out, re.M)
    check(m is not None and int(m.group(1), 16) == head + pm.sym('efi_image_entry'), 'objdump: start address')

    r = run(['objdump', '-h', image])
    rows = re.findall(r'^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\n\s+(.*)$',
                      r.stdout, re.M)
    got = [(n, int(sz, 16), int(vma, 16), int(off, 16), flags.strip()) for n, sz, vma, off, flags in rows]
    want = [
        ('.setup', 0x3000, 0x1000, 0x1000, {'READONLY', 'DATA'}),
        ('.compat', head - 0x4000, 0x4000, 0x4000, {'READONLY', 'DATA'}),
        ('.text', data, head, head, {'READONLY', 'CODE'}),
        ('.data', edata - data, head + data, head + data, {'DATA'}),
    ]
    check(len(got) == 4, 'objdump: four sections')
    for g, w in zip(got, want):
        flags = set(x.strip() for x in g[4].split(','))
        check(g[:4] == w[:4] and w[4] <= flags and ('READONLY' in flags) == ('READONLY' in w[4]),
              'objdump: section %s size 0x%x at 0x%x, file 0x%x, %s (read %s)' %
              (w[0], w[1], w[2], w[3], sorted(w[4]), g))

    # --- sbsign / sbverify --------------------------------------------------------
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = os.path.join(tmp, 'k.pem'), os.path.join(tmp, 'c.pem')
        signed = os.path.join(tmp, 'signed.efi')
        r = run(['openssl', 'req', '-new', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
                 '-subj', '/CN=vmkovra image test/', '-keyout', key, '-out', cert])
        check(r.returncode == 0, 'openssl makes a throwaway signing key')
        r = run(['sbverify', '--cert', cert, image])
        check(r.returncode != 0, 'sbverify rejects the unsigned image')
        r = run(['sbsign', '--key', key, '--cert', cert, '--output', signed, image])
        check(r.returncode == 0, 'sbsign signs the image: ' + r.stderr.strip())
        check('warning' not in (r.stdout + r.stderr).lower(),
              'sbsign reports no irregularity: ' + (r.stdout + r.stderr).strip())
        r = run(['sbverify', '--cert', cert, signed])
        check(r.returncode == 0, 'sbverify accepts the signature: ' + (r.stdout + r.stderr).strip())
        if os.path.exists(signed):
            with open(signed, 'rb') as f:
                sdata = f.read()
            with open(image, 'rb') as f:
                orig = f.read()
            check(len(sdata) > len(orig), 'the signature is appended')
            check(sdata[0x1000:len(orig)] == orig[0x1000:], 'signing changes nothing after the headers')

    return tally.summary()


if __name__ == '__main__':
    sys.exit(main())
