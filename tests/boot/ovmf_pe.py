#!/usr/bin/env python3
"""Starts the image as an EFI application under 64-bit OVMF in QEMU, from
\\EFI\\BOOT\\BOOTX64.EFI on a FAT disk. The firmware's PE loader must accept
the image (its boot manager reports "starting" the disk's boot option only
after LoadImage succeeded), and the PE entry must return EFI_UNSUPPORTED,
which the boot manager reports as "Unsupported". The QEMU started here is
always stopped; the test fails when the report does not come in time.

usage: ovmf_pe.py IMAGE"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

OVMF = '/usr/share/ovmf/OVMF.fd'
TIMEOUT = int(os.environ.get('VMK_BOOT_TIMEOUT', '120'))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tmp = tempfile.mkdtemp(prefix='vmk-ovmf-')
    qemu = None
    passes, failures = 0, 0
    try:
        boot = os.path.join(tmp, 'esp', 'EFI', 'BOOT')
        os.makedirs(boot)
        shutil.copy(sys.argv[1], os.path.join(boot, 'BOOTX64.EFI'))
        serial = os.path.join(tmp, 'serial.log')
        qemu = subprocess.Popen(
            ['qemu-system-x86_64', '-machine', 'q35', '-m', '512', '-bios', OVMF,
             '-drive', 'format=raw,file=fat:rw:%s' % os.path.join(tmp, 'esp'),
             '-display', 'none', '-monitor', 'none', '-serial', 'file:' + serial,
             '-net', 'none', '-no-reboot'],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        started = failed = None
        deadline = time.time() + TIMEOUT
        while time.time() < deadline and qemu.poll() is None:
            log = open(serial, 'rb').read().decode('ascii', 'replace') if os.path.exists(serial) else ''
            refused = re.search(r'BdsDxe: failed to load Boot\d+ "[^"]*HARDDISK[^\r\n]*', log)
            if refused:
                print('the firmware refused the image: ' + refused.group(0))
                break
            started = re.search(r'BdsDxe: starting (Boot\d+) "[^"]*HARDDISK[^"]*"', log)
            if started:
                failed = re.search(r'BdsDxe: failed to start %s "[^"]*"[^\r\n]*: (\w[\w ]*)' %
                                   started.group(1), log)
                if failed:
                    break
            time.sleep(0.2)
        checks = [
            (started is not None, 'the firmware loaded the image and started it'),
            (failed is not None, 'the started image returned to the firmware within %d s' % TIMEOUT),
            (failed is not None and failed.group(1).strip() == 'Unsupported',
             'the PE entry returned EFI_UNSUPPORTED (%s)' % (failed.group(1) if failed else None)),
        ]
        for ok, what in checks:
            if ok:
                passes += 1
            else:
                failures += 1
                print('FAIL: ' + what)
        if failures and os.path.exists(serial):
            print(open(serial, 'rb').read().decode('ascii', 'replace')[-2000:])
    finally:
        if qemu is not None:
            qemu.kill()
            qemu.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)
    print('%d passed, %d failed' % (passes, failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
