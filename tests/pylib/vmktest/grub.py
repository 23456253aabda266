"""GRUB for the boots: the grub.cfg texts that start the image, and rescue
ISOs that carry it.

The boot commands are named here by what they do; only the grub.cfg text
below and the module list EFI_MODULES (GRUB's module names) hold GRUB's own
words for them:
  BOOT32       GRUB's 32-bit boot command: loads the protected-mode part and
               enters the 32-bit entry (BIOS GRUB)
  BOOT16       GRUB's 16-bit boot command: runs the real-mode setup (BIOS GRUB)
  EFI_HANDOVER GRUB's EFI hand-over command: enters the hand-over entry of the
               firmware's bitness (UEFI GRUB)
  EFI_CHAIN    GRUB's chain-loading command: the firmware's LoadImage and
               StartImage enter the PE entry (UEFI GRUB)
"""
import os
import shutil
import subprocess

BOOT32 = 'boot32'
BOOT16 = 'boot16'
EFI_HANDOVER = 'efi-handover'
EFI_CHAIN = 'efi-chain'

_WORDS = {BOOT32: 'linux', BOOT16: 'linux16', EFI_HANDOVER: 'linuxefi', EFI_CHAIN: 'chainloader'}
# The initrd command that goes with each boot command.
_INITRD_WORDS = {BOOT32: 'initrd', BOOT16: 'initrd16', EFI_HANDOVER: 'initrdefi'}
INITRD_PATH = '/initrd.img'

# GRUB modules that a standalone UEFI GRUB needs for efi_config's text.
EFI_MODULES = 'fat part_gpt part_msdos chain linuxefi search search_fs_file serial'


def bios_config(command, cmdline='', serial=False, initrd=False):
    """grub.cfg text for BIOS GRUB: one menu entry that boots /vmkovra with
    COMMAND (BOOT32 or BOOT16) and the kernel command line CMDLINE; with
    SERIAL, GRUB's own terminal is COM1; with INITRD, /initrd.img is loaded
    as the initrd."""
    if command not in (BOOT32, BOOT16):
        raise ValueError('not a BIOS boot command: %r' % command)
    text = 'set timeout=0\nset default=0\n'
    if serial:
        text += ('serial --unit=0 --speed=115200\n'
                 'terminal_input serial\n'
                 'terminal_output serial\n')
    line = '%s /vmkovra %s' % (_WORDS[command], cmdline) if cmdline else '%s /vmkovra' % _WORDS[command]
    if initrd:
        line += '\n  %s %s' % (_INITRD_WORDS[command], INITRD_PATH)
    return text + 'menuentry vmkovra {\n  %s\n  boot\n}\n' % line


def efi_config(command, cmdline, initrd=False):
    """grub.cfg text for a standalone UEFI GRUB (modules EFI_MODULES) that
    finds /vmkovra.efi on its disks and starts it with COMMAND (EFI_HANDOVER
    or EFI_CHAIN) and the kernel command line CMDLINE, telling on the
    console how far it got. With INITRD, the hand-over command loads
    /initrd.img as the initrd (the chain-loaded image loads its own)."""
    if command not in (EFI_HANDOVER, EFI_CHAIN):
        raise ValueError('not a UEFI boot command: %r' % command)
    word = _WORDS[command]
    return '\n'.join([
        'set timeout=0',
        'serial --unit=0 --speed=115200',
        'terminal_output console',
        'insmod fat',
        'insmod chain',
        'insmod linuxefi',
        'search --no-floppy --file /vmkovra.efi --set=root',
        'echo "vmk: loading with %s"' % word,
        '%s /vmkovra.efi %s' % (word, cmdline),
    ] + (['%s %s' % (_INITRD_WORDS[command], INITRD_PATH)] if initrd and command == EFI_HANDOVER else []) + [
        'echo "vmk: booting"',
        'boot',
        'echo "vmk: boot returned"',
        '',
    ])


def make_iso(workdir, image, config, platform=None, timeout=120, files=None):
    """Writes WORKDIR/boot.iso holding IMAGE (a path, or the bytes) as
    /vmkovra, CONFIG as /boot/grub/grub.cfg and FILES (name in the root ->
    path) beside the image; PLATFORM names one GRUB platform directory
    (e.g. /usr/lib/grub/i386-pc), otherwise grub-mkrescue takes every one
    installed. Returns the ISO's path."""
    root = os.path.join(workdir, 'iso')
    os.makedirs(os.path.join(root, 'boot', 'grub'))
    target = os.path.join(root, 'vmkovra')
    if isinstance(image, (bytes, bytearray)):
        with open(target, 'wb') as f:
            f.write(image)
    else:
        shutil.copy(image, target)
    for name, path in (files or {}).items():
        shutil.copy(path, os.path.join(root, name))
    with open(os.path.join(root, 'boot', 'grub', 'grub.cfg'), 'w') as f:
        f.write(config)
    iso = os.path.join(workdir, 'boot.iso')
    cmd = ['grub-mkrescue'] + (['-d', platform] if platform else []) + ['-o', iso, root]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError('grub-mkrescue failed:\n' + r.stdout.decode(errors='replace'))
    return iso
