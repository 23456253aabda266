#!/usr/bin/env python3
"""Boots the image from a GRUB rescue ISO (BIOS GRUB's 32-bit boot command,
which uses the 32-bit boot protocol) under QEMU and watches the 32-bit entry
through QEMU's gdb stub. Variants:

  long      GRUB puts the image at its preferred address (16 MiB). Stops where
            the entry lands in 64-bit mode, _head + 0x200, and checks CR0,
            EFER, CR4.PAE, CS, CR3 inside the move target's page-table area
            and the six table pages, entry by entry.
  align32m  the same with kernel_alignment 32 MiB written into the zero page
            at _head: the output address rounds up to 32 MiB.
  low       a copy of the image marked not relocatable, which GRUB loads at
            1 MiB: the output address is raised to 16 MiB.
  uefi32    the low copy entered as the 32-bit UEFI entries enter it:
            fw_native64 0 and a zero page with kernel_alignment 0x1000 and
            init_size = the image span. The entry must build its tables in
            the image's own page-table area, leave the memory at 16 MiB
            alone, and continue at mixed_mode_resume64.
  nolm      on a processor without long mode (-cpu qemu32) the entry stops in
            head_hang with interrupts and paging off, before enabling long
            mode, and prints nothing.
  nosse2    the same for a 64-bit processor without SSE2.
  intel13   an Intel family 6 model 13 processor: the check reads
            IA32_MISC_ENABLE and, with bit 34 set (put there through the
            stub), writes it back with the bit cleared.
  intel12   model 12: the check leaves IA32_MISC_ENABLE alone.
  flags     EFLAGS is 0 during the check and restored after it (shown with
            AC, which unlike IF can be set here without letting a pending
            interrupt in).

Every step has a time limit; the QEMU started here is always stopped.

usage: grub_bios.py VARIANT IMAGE PM_ELF SETUP_ELF"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pylib'))
from vmktest import gdb as vmkgdb, grub, qemu as vmkqemu  # noqa: E402
from vmktest.checks import Tally  # noqa: E402
from vmktest.elf import Elf  # noqa: E402
from vmktest.image import u  # noqa: E402

QEMU_TIMEOUT = int(os.environ.get("VMK_BOOT_TIMEOUT", "120"))
GRUB_CFG = grub.bios_config(grub.BOOT32)
tally = Tally()
check = tally.check


VARIANTS = {
    'long': dict(),
    'align32m': dict(kernel_alignment=0x2000000),
    'low': dict(relocatable=False),
    'uefi32': dict(relocatable=False, uefi32=True),
    'nolm': dict(cpu='qemu32', unfit=True),
    'nosse2': dict(cpu='qemu64,-sse2', unfit=True),
    'intel13': dict(cpu='qemu64,vendor=GenuineIntel,family=6,model=13', misc_enable=True),
    'intel12': dict(cpu='qemu64,vendor=GenuineIntel,family=6,model=12', watch_misc=True),
    'flags': dict(flags=True),
}
MARK = 0x5a5aa5a5


def start_qemu(session, iso, cpu):
    tmp = session.dir
    sock = os.path.join(tmp, 'gdb.sock')
    serial = os.path.join(tmp, 'serial.log')
    cmd = ['qemu-system-x86_64', '-machine', 'pc', '-m', '512', '-cdrom', iso, '-boot', 'd',
           '-display', 'none', '-monitor', 'none', '-serial', 'file:' + serial,
           '-no-reboot', '-S', '-gdb', 'unix:%s,server=on,wait=off' % sock]
    if cpu:
        cmd += ['-cpu', cpu]
    qemu = session.launch(cmd, (sock,), 'QEMU did not open its gdb stub')
    return qemu, sock, serial


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in VARIANTS:
        print(__doc__)
        return 2
    name, image = sys.argv[1], sys.argv[2]
    v = VARIANTS[name]
    pm, setup = Elf(sys.argv[3]), Elf(sys.argv[4])
    img = bytearray(open(image, 'rb').read())
    if not v.get('relocatable', True):
        img[0x234] = 0  # relocatable_kernel: GRUB then loads at code32_start
    pref, code32 = u(img, 0x258, 8), u(img, 0x214, 4)
    span = pm.sym('_image_end')
    pgtable = pm.sym('pgtable_area')
    hang = pm.sym('head_hang')
    resume = pm.sym('mixed_mode_resume64')
    # GRUB puts a relocatable image at its preferred address when it can,
    # otherwise where code32_start says; watch both.
    bases = sorted({pref, code32})
    expect = 'hang' if v.get('unfit') else 'resume' if v.get('uefi32') else 'entry64'
    lowmark = 0x1000000 + pgtable  # where unguarded tables would land on the uefi32 path

    with vmkqemu.Session('vmk-grub-') as session:
        tmp = session.dir
        iso = grub.make_iso(tmp, bytes(img), GRUB_CFG, platform='/usr/lib/grub/i386-pc')
        qemu, sock, serial = start_qemu(session, iso, v.get('cpu'))
        pt, zp, low = (os.path.join(tmp, n) for n in ('pt.bin', 'zp.bin', 'low.bin'))
        script = vmkgdb.attach(sock)

        def stop_at(base, off):
            # GRUB runs code of its own at some of these addresses before the
            # image is there: stop only where the image's bytes are.
            word = struct.unpack('<I', pm.bytes_at(off, 4))[0]
            return [vmkgdb.break_on_code(base + off, word)]

        final = [0x200, hang, resume]
        if v.get('watch_misc'):
            final.append(pm.sym('lmc_misc_test'))
        # What is recorded where the entry ends (or where it stopped early).
        finish = []
        for reg in ('rip', 'cr0', 'cr3', 'cr4', 'efer', 'cs', 'rsi', 'eflags'):
            finish += ['printf "REG %s=%%lx\\n", $%s' % (reg, reg)]
        finish += ['set $zp = $rsi & 0xffffffff', 'dump binary memory %s $zp $zp+0x1000' % zp]
        if expect != 'hang':
            finish += ['dump binary memory %s $cr3 $cr3+0x6000' % pt,
                       'dump binary memory %s 0x%x 0x%x' % (low, lowmark, lowmark + 0x6000)]
        finish += ['kill', 'quit']
        at_final = ' || '.join('$rip == 0x%x' % (b + off) for b in bases for off in final)

        stages = []  # (name, offsets to stop at, gdb commands to run there)
        if 'kernel_alignment' in v:
            stages.append(('at_head', [0], ['set {unsigned int}($zp + 0x230) = 0x%x' % v['kernel_alignment']]))
        if v.get('uefi32'):
            acts = ['set {unsigned int}($zp + 0x230) = 0x1000',
                    'set {unsigned int}($zp + 0x260) = 0x%x' % span,
                    'set {unsigned char}($rip + 0x%x) = 0' % pm.sym('fw_native64')]
            acts += ['set {unsigned int}0x%x = 0x%x' % (lowmark + k * 0x1000, MARK) for k in range(6)]
            stages.append(('at_head', [0], acts))
        if v.get('misc_enable'):
            # Pretend IA32_MISC_ENABLE bit 34 is set: the check must clear it
            # and write the register back.
            stages.append(('misc_test', [pm.sym('lmc_misc_test')], ['set $rdx = $rdx | 4']))
            stages.append(('misc_write', [pm.sym('lmc_misc_write')], []))
        if v.get('flags'):
            stages.append(('check_entry', [pm.sym('cpu_long_mode_check')], ['set $eflags = $eflags | 0x40000']))
            stages.append(('flags_cleared', [pm.sym('lmc_flags_cleared')], []))
            stages.append(('after_check', [pm.sym('head_after_check')], ['set $eflags = $eflags & ~0x40000']))
        for stage, offs, acts in stages:
            for b in bases:
                for off in offs + final:
                    script += stop_at(b, off)
            script += ['continue', 'delete', 'set $zp = $rsi & 0xffffffff']
            # Reaching an end point here means the stage was skipped.
            script += ['if ' + at_final] + finish + ['end']
            for reg in ('rip', 'rdx', 'eflags'):
                script += ['printf "REG %s_%s=%%lx\\n", $%s' % (stage, reg, reg)]
            script += acts
        for b in bases:
            for off in final:
                script += stop_at(b, off)
        script += ['continue'] + finish
        cmds = os.path.join(tmp, 'watch.gdb')
        with open(cmds, 'w') as f:
            f.write('\n'.join(script) + '\n')
        gdb = ['gdb', '-batch', '-nx', '-x', cmds]
        try:
            if os.environ.get('VMK_GDB_DEBUG'):
                print(open(cmds).read())
            r = subprocess.run(gdb, capture_output=True, text=True, timeout=QEMU_TIMEOUT)
        except subprocess.TimeoutExpired:
            check(False, 'the entry reached a watched point within %d s' % QEMU_TIMEOUT)
            return tally.summary()
        regs = {k: int(x, 16) for k, x in re.findall(r'^REG (\w+)=([0-9a-f]+)$', r.stdout, re.M)}
        if 'rip' not in regs:
            print(r.stdout + r.stderr)
            check(False, 'gdb stopped at a watched point')
            return tally.summary()
        rip = regs['rip']
        base = next((b for b in bases if rip - b in (0x200, hang, resume)), None)
        print('%s: stopped at 0x%x (image loaded at %s)' % (name, rip, hex(base) if base is not None else '?'))
        if 'at_head_rip' in regs:
            check(regs['at_head_rip'] == base, 'first stop at _head of the loaded image')
        if v.get('misc_enable'):
            check(regs.get('misc_test_rip') == base + pm.sym('lmc_misc_test'),
                  'family 6 model 13: the check reads IA32_MISC_ENABLE')
            check(regs.get('misc_write_rip') == base + pm.sym('lmc_misc_write'),
                  'with bit 34 set it writes the register back')
            check(regs.get('misc_write_rdx', 4) & 4 == 0, 'with bit 34 cleared')
        if v.get('flags'):
            check(regs.get('flags_cleared_eflags', 0) & ~0x2 == 0, 'EFLAGS is 0 during the check')
            check(regs.get('after_check_eflags', 0) & 0x40000, 'EFLAGS (here AC) restored on return')
        zpage = open(zp, 'rb').read()
        zu = lambda off, w: u(zpage, off, w)  # noqa: E731
        check(zpage[0x202:0x206] == b'HdrS', 'ESI still points at the zero page the loader filled')
        if not v.get('relocatable', True):
            check(base == code32, 'the non-relocatable copy was loaded at code32_start')
        if base is not None:
            check(base <= zu(0x1e4, 4) < base + 0x200, 'scratch holds a code address of the head')

        if expect == 'hang':
            check(base is not None and rip == base + hang, 'stopped in head_hang, not at head_entry64')
            check(regs['eflags'] & 0x200 == 0, 'interrupts disabled in head_hang')
            check(regs['cr0'] & 0x80000000 == 0, 'paging still off')
            check(regs['efer'] & 0x100 == 0, 'long mode never enabled')
        else:
            want = base + (0x200 if expect == 'entry64' else resume) if base is not None else None
            check(rip == want, 'continued at %s' % ('head_entry64 = _head + 0x200' if expect == 'entry64'
                                                     else 'mixed_mode_resume64'))
            check(regs['cr0'] == 0x80050033, 'CR0 = 0x80050033 (0x%x)' % regs['cr0'])
            check(regs['efer'] & 0x500 == 0x500, 'EFER.LME and LMA set (0x%x)' % regs['efer'])
            check(regs['cr4'] & 0x20 != 0, 'CR4.PAE set (0x%x)' % regs['cr4'])
            check(regs['cs'] == 0x10, 'CS = 0x10 (0x%x)' % regs['cs'])
            check(regs['eflags'] & 0x200 == 0, 'interrupts disabled')
            if base is not None:
                if expect == 'resume':
                    check(regs['cr3'] == base + pgtable,
                          'CR3 = the image\'s own pgtable_area 0x%x (0x%x)' % (base + pgtable, regs['cr3']))
                    marks = open(low, 'rb').read()
                    check(all(struct.unpack_from('<I', marks, k * 0x1000)[0] == MARK for k in range(6)),
                          'memory at 16 MiB + pgtable_area, outside the image, untouched')
                else:
                    align = zu(0x230, 4)
                    output = max((base + align - 1) & ~(align - 1) & 0xffffffff, 0x1000000)
                    if 'kernel_alignment' in v:
                        check(align == v['kernel_alignment'] and output == 0x2000000,
                              'output rounds up to the zero page\'s kernel_alignment')
                    if base < 0x1000000:
                        check(output == 0x1000000, 'output raised to 16 MiB')
                    target = output + zu(0x260, 4) - span
                    check(regs['cr3'] == target + pgtable,
                          'CR3 = move target 0x%x + pgtable_area 0x%x (0x%x)' % (target, pgtable, regs['cr3']))
            tables = open(pt, 'rb').read()
            # The processor sets the accessed and dirty bits (0x20, 0x40) as
            # it walks and writes through the tables; the rest is as built.
            e = lambda page, i: struct.unpack_from('<Q', tables, page * 4096 + 8 * i)[0] & ~0x60  # noqa: E731
            cr3 = regs['cr3']
            ok = e(0, 0) == (cr3 + 0x1000) | 0x007 and all(e(0, i) == 0 for i in range(1, 512))
            check(ok, 'top level: entry 0 -> page 1 | 0x007, all else zero')
            ok = all(e(1, i) == (cr3 + 0x2000 + i * 4096) | 0x007 for i in range(4)) and \
                all(e(1, i) == 0 for i in range(4, 512))
            check(ok, 'third level: entries 0-3 -> pages 2-5 | 0x007, all else zero')
            ok = all(e(2 + i // 512, i % 512) == (i * 0x200000) | 0x183 for i in range(2048))
            check(ok, 'second level: 2048 entries i * 2 MiB | 0x183 mapping 0-4 GiB')
        vmkqemu.stop(qemu)
        log = open(serial, 'rb').read() if os.path.exists(serial) else b''
        check(log == b'', 'nothing printed on the serial port (%r)' % log[:80])
    return tally.summary()


if __name__ == '__main__':
    sys.exit(main())
