#!/usr/bin/env python3
"""Boots the image under OVMF in QEMU on one of the UEFI ways in and waits
for the kernel proper's verdict on COM1 ("N passed, M failed") and its exit
status through isa-debug-exit (0x21: every check passed).

The program that the firmware starts from the FAT disk (BOOTX64.EFI or
BOOTIA32.EFI) starts the image:
  efi64           64-bit OVMF, GRUB's chain-loading command: the firmware's
                  LoadImage and StartImage enter the PE entry with the load
                  options
  efi64-handover  64-bit OVMF, GRUB's EFI hand-over command: the 64-bit
                  hand-over entry
  efi32-handover  32-bit OVMF, GRUB's EFI hand-over command: the 32-bit
                  hand-over entry
  efi32           32-bit OVMF, the test loader compat_loader.efi (LOADER):
                  the .compat entry (the firmware's own LoadImage refuses an
                  x86-64 image)
  efi32-nolm      as efi32 on a processor without long mode: the loader must
                  report that the entry returned 0x80000003
  efi32-low       as efi32 with the image loaded at 4 MiB, below the 16 MiB
                  that the 32-bit head takes as its lowest output address
With --constants FILE (the image's payload_constants.h) after the loader,
the kernel proper also checks the window the unpacker needs at the output.
GRUB is built here with grub-mkstandalone. Every boot hands over an initrd
from the disk: GRUB's hand-over command loads it itself, the PE and .compat
entries load it through the initrd= option. Extra words after the image go
onto the kernel command line, before the kcheck words that say what the boot
handed over (their kcheck.end ends the line). The QEMU started here is
always stopped; the test fails when the verdict does not come in time.

usage: uefi_boot.py MODE IMAGE [--loader LOADER] [--constants FILE] [WORD...]"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pylib'))
from vmktest import grub, kcheck, qemu as vmkqemu  # noqa: E402
from vmktest.checks import VERDICT, Tally  # noqa: E402

LOW_LOAD_ADDRESS = 0x400000
MEM = '1024'
# The firmware images boot without enrolled keys: Secure Boot is off.
SECURE_BOOT = kcheck.SECURE_BOOT_DISABLED
TIMEOUT = int(os.environ.get('VMK_BOOT_TIMEOUT', '120'))

FIRMWARE = {
    64: {'code': '/usr/share/OVMF/OVMF_CODE_4M.fd', 'vars': '/usr/share/OVMF/OVMF_VARS_4M.fd',
         'grub': 'x86_64-efi', 'boot': 'BOOTX64.EFI', 'smm': False},
    32: {'code': '/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd', 'vars': '/usr/share/OVMF/OVMF32_VARS_4M.fd',
         'grub': 'i386-efi', 'boot': 'BOOTIA32.EFI', 'smm': True},
}
MODES = {
    'efi64': (64, grub.EFI_CHAIN),
    'efi64-handover': (64, grub.EFI_HANDOVER),
    'efi32': (32, 'compat'),
    'efi32-nolm': (32, 'compat'),
    'efi32-low': (32, 'compat'),
    'efi32-handover': (32, grub.EFI_HANDOVER),
}


def write_compat_loader(loader, out, words, address=0):
    """The test loader with the load address and the command line written
    after their markers."""
    data = bytearray(open(loader, 'rb').read())
    at = data.index(b'VMKADDR!') + 8
    data[at:at + 4] = address.to_bytes(4, 'little')
    at = data.index(b'VMKOPTS!') + 8
    text = ' '.join(['kcheck.path=%s' % words[0]] + words[1:]).encode('utf-16-le')
    if len(text) + 2 > 1024:
        raise SystemExit('command line too long for the test loader')
    data[at:at + len(text) + 2] = text + b'\0\0'
    open(out, 'wb').write(bytes(data))


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in MODES:
        print(__doc__)
        return 2
    mode, image, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    loader = window = None
    if extra[:1] == ['--loader']:
        loader, extra = extra[1], extra[2:]
    if extra[:1] == ['--constants']:
        window, extra = kcheck.unpack_window(extra[1]), extra[2:]
    bits, command = MODES[mode]
    fw = FIRMWARE[bits]
    tally = Tally()
    check = tally.check
    with vmkqemu.Session('vmk-uefi-') as session:
        tmp = session.dir
        esp = os.path.join(tmp, 'esp')
        boot = os.path.join(esp, 'EFI', 'BOOT')
        os.makedirs(boot)
        shutil.copy(image, os.path.join(esp, 'vmkovra.efi'))
        path_word = 'efi32' if mode in ('efi32-nolm', 'efi32-low') else mode
        _, initrd = kcheck.make_initrd(esp)
        extra = extra + kcheck.words(mem=MEM, initrd=initrd, secure_boot=SECURE_BOOT, window=window)
        if command != grub.EFI_HANDOVER:
            extra = ['initrd=' + grub.INITRD_PATH] + extra
        if command == 'compat':
            write_compat_loader(loader, os.path.join(boot, fw['boot']), [path_word] + extra,
                                LOW_LOAD_ADDRESS if mode == 'efi32-low' else 0)
        else:
            cfg = os.path.join(tmp, 'grub.cfg')
            with open(cfg, 'w') as f:
                f.write(grub.efi_config(command, ' '.join(['kcheck.path=%s' % path_word] + extra),
                                        initrd=True))
            subprocess.run(['grub-mkstandalone', '-O', fw['grub'], '-o', os.path.join(boot, fw['boot']),
                            '--modules=' + grub.EFI_MODULES,
                            '--locales=', '--fonts=', '--themes=',
                            'boot/grub/grub.cfg=%s' % cfg], check=True)
        vars_copy = os.path.join(tmp, 'vars.fd')
        shutil.copy(fw['vars'], vars_copy)
        serial = os.path.join(tmp, 'serial.log')
        machine = 'q35,smm=on' if fw['smm'] else 'q35'
        cpu = 'max,lm=off' if mode == 'efi32-nolm' else 'max'
        cmd = ['qemu-system-x86_64', '-machine', machine, '-m', MEM, '-cpu', cpu,
               '-drive', 'if=pflash,format=raw,unit=0,readonly=on,file=' + fw['code'],
               '-drive', 'if=pflash,format=raw,unit=1,file=' + vars_copy,
               '-drive', 'format=raw,file=fat:rw:%s' % esp,
               '-device', 'isa-debug-exit,iobase=0xf4,iosize=0x04',
               '-display', 'none', '-monitor', 'none', '-serial', 'file:' + serial,
               '-net', 'none', '-no-reboot']
        if fw['smm']:
            cmd[3:3] = ['-global', 'driver=cfi.pflash01,property=secure,value=on']
        qemu = session.launch(cmd)
        returned = re.compile(r'vmk-compat: (returned|loader failed) ([0-9a-f]{8})')
        # Without long mode QEMU keeps running once the loader has reported.
        until = returned.search if mode == 'efi32-nolm' else None
        log = vmkqemu.watch_serial(qemu, serial, time.time() + TIMEOUT, until)
        status = qemu.poll()
        back = returned.search(log)
        if mode == 'efi32-nolm':
            check(back is not None, 'the loader saw the .compat entry return within %d s' % TIMEOUT)
            check(back is not None and back.groups() == ('returned', '80000003'),
                  'the .compat entry returned 0x80000003 (%s)' % (back.group(0) if back else None))
            check('kernel proper started' not in log, 'the kernel proper was not entered')
        else:
            verdict = VERDICT.search(log)
            check(status is not None, 'QEMU finished within %d s' % TIMEOUT)
            check(verdict is not None, 'the kernel proper reported its verdict')
            check(verdict is not None and int(verdict.group(2)) == 0 and int(verdict.group(1)) > 0,
                  'every check of the kernel proper passed (%s)' % (verdict.group(0) if verdict else None))
            check(status == 0x21, 'exit status 0x21 from the kernel proper (%s)' % status)
            check('kfact: path=%s\n' % path_word in log, 'the kernel proper saw kcheck.path=%s' % path_word)
            if mode == 'efi32-low':
                # The head's tables, which the kernel proper is entered on,
                # must lie in the image's own page-table area.
                cr3 = re.search(r'kfact: cr0=\S+ cr3=(0x[0-9a-f]+)', log)
                cr3 = int(cr3.group(1), 16) if cr3 else None
                check(cr3 is not None and LOW_LOAD_ADDRESS < cr3 < 0x1000000,
                      'page tables inside the image below 16 MiB (cr3 %s)' %
                      (hex(cr3) if cr3 is not None else None))
        for line in re.findall(r'kcheck: FAIL[^\n]*', log):
            print(line)
        if tally.failures or os.environ.get('VMK_BOOT_VERBOSE'):
            print(log[-6000:])
    return tally.summary()


if __name__ == '__main__':
    sys.exit(main())
