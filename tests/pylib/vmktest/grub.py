"""GRUB rescue ISOs that boot the image with GRUB's `linux` command."""
import os
import shutil
import subprocess


def make_iso(workdir, image, config, platform=None, timeout=120):
    """Writes WORKDIR/boot.iso holding IMAGE (a path, or the bytes) as
    /vmkovra and CONFIG as /boot/grub/grub.cfg; PLATFORM names one GRUB
    platform directory (e.g. /usr/lib/grub/i386-pc), otherwise grub-mkrescue
    takes every one installed. Returns the ISO's path."""
    root = os.path.join(workdir, 'iso')
    os.makedirs(os.path.join(root, 'boot', 'grub'))
    target = os.path.join(root, 'vmkovra')
    if isinstance(image, (bytes, bytearray)):
        with open(target, 'wb') as f:
            f.write(image)
    else:
        shutil.copy(image, target)
    with open(os.path.join(root, 'boot', 'grub', 'grub.cfg'), 'w') as f:
        f.write(config)
    iso = os.path.join(workdir, 'boot.iso')
    cmd = ['grub-mkrescue'] + (['-d', platform] if platform else []) + ['-o', iso, root]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError('grub-mkrescue failed:\n' + r.stdout.decode(errors='replace'))
    return iso
