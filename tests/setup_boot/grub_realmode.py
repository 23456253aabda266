#!/usr/bin/env python3
"""Boots the image through its real-mode setup: GRUB (BIOS, on SeaBIOS, the
default firmware of qemu-system-x86_64) loads it with its 16-bit boot
protocol command, which enters the setup at 0x200 of the setup segment. A hard disk with a known MBR
signature is attached. Variants:

  kernel    the setup prints its notices on the serial console
            ("earlyprintk" and "debug" on the command line) and the kernel
            proper reports "N passed, 0 failed" and leaves QEMU with its pass
            code.
  zeropage  QEMU's gdb stub stops where the setup enters the 32-bit entry
            (code32_start) and checks the protected-mode state (flat CS 0x10
            and data 0x18, paging off, interrupts off, ESI = the zero page
            below 1 MiB) and the zero page the setup built: the header copy
            and command line, the E820 map against E801 and 88h, the EDD
            record and MBR signature of the disk, the keyboard and the text
            mode. Then the boot goes on to the kernel proper's report.
  menu      vga=ask: the setup's mode menu appears on the serial console;
            keys typed through QEMU's monitor show the list and choose
            position 1 (80x50). At code32_start the zero page records the
            request and 50 text lines; the kernel proper then reports.
  bioscall  every BIOS call of the setup, through the gdb stub: a stop at the
            INT instruction of bios_call records each interrupt number, and a
            stop at the one instruction that writes its operand records each
            rewrite. The operand is rewritten exactly when the number changes,
            and always before the INT runs with it.
  nolm      a processor without long mode (-cpu qemu32, family 6): the setup
            names the level it found on the serial console, refuses to boot
            and halts; the kernel proper never starts.
  stack     the entry's choice of stack, through the gdb stub: stopped at the
            setup entry, the entry is run again for each case (the loader's SS
            other than DS with and without CAN_USE_HEAP, a heap end whose sum
            passes 0xffff, SS = DS with SP 0 and with an unaligned SP), and the
            stack pointer is read where CS has become the setup segment. The
            last run restores the loader's values and the boot goes on to the
            kernel proper's report.
  depth_boot, depth_menu, depth_undefined
            the stack of each path through the setup: stopped at the setup
            entry, gdb gives the setup a loader's SS other than DS with
            CAN_USE_HEAP and the image's own heap_end_ptr, so that the stack
            top is heap_end_ptr + 0x400 and the 0x400 bytes below it are all
            the stack has before the heap. The area from _setup_end to the
            stack top is filled with a pattern; at code32_start it is read
            back, and the deepest byte written below the stack pointer of
            setup_main must lie within 0x400 bytes of it, with the VESA mode
            list on the heap intact. The paths: a default boot; vga=ask on
            the standard VGA, the list shown and a VESA graphics mode chosen
            (the listed modes and the framebuffer facts in the zero page are
            checked); a vga= number that names no mode, its message and the
            prompt left with a blank. The machine is stopped at
            code32_start.
  depth_boot_gap, depth_menu_gap, depth_undefined_gap
            the same paths with the loader's SS = DS and its stack pointer
            well above the heap: the heap ends at heap_end_ptr + 0x200 and
            0x800 bytes of pattern lie between it and the 0x400 below the
            stack pointer, where no heap byte can hide a deeper stack.
  nosig     a copy of the image whose setup_sects omits the sectors that hold
            the setup signature: the setup writes a bell and "No setup
            signature found..." on the BIOS screen (read from text memory
            through the gdb stub) and stops in setup_halt.

Every step has a time limit; the QEMU started here is always stopped.

usage: grub_realmode.py VARIANT IMAGE SETUP_ELF"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pylib"))
from vmktest import gdb as vmkgdb, grub, kcheck, qemu as vmkqemu  # noqa: E402
from vmktest.checks import VERDICT, Tally  # noqa: E402
from vmktest.elf import Elf  # noqa: E402
from vmktest.qemu import read_serial  # noqa: E402

TIMEOUT = int(os.environ.get("VMK_BOOT_TIMEOUT", "150"))
PASS_EXIT = (0x10 << 1) | 1
MBR_SIG = 0x5e7c0de5
CMDLINE_BASE = "kcheck.path=bios earlyprintk=serial,ttyS0,115200"
MEM = "512"

tally = Tally()
check = tally.check


def make_disk(tmp):
    disk = bytearray(1 << 20)
    disk[0x1b8:0x1bc] = struct.pack("<I", MBR_SIG)
    disk[0x1fe:0x200] = b"\x55\xaa"
    path = os.path.join(tmp, "disk.img")
    with open(path, "wb") as f:
        f.write(disk)
    return path


def start_qemu(session, iso, disk, gdb, monitor, cpu=None, extra=()):
    tmp = session.dir
    serial = os.path.join(tmp, "serial.log")
    cmd = ["qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", MEM,
           "-cdrom", iso, "-boot", "d",
           "-drive", "file=%s,format=raw,if=ide,index=0" % disk,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-display", "none", "-serial", "file:" + serial, "-no-reboot"]
    if cpu:
        cmd += ["-cpu", cpu]
    cmd += list(extra)
    sock = mon = None
    if gdb:
        sock = os.path.join(tmp, "gdb.sock")
        cmd += ["-S", "-gdb", "unix:%s,server=on,wait=off" % sock]
    if monitor:
        mon = os.path.join(tmp, "monitor.sock")
        cmd += ["-monitor", "unix:%s,server=on,wait=off" % mon]
    else:
        cmd += ["-monitor", "none"]
    qemu = session.launch(cmd, (sock, mon))
    return qemu, serial, sock, mon


def wait_for(serial, text, deadline, qemu):
    return text in vmkqemu.watch_serial(qemu, serial, deadline, lambda log: text in log)


def send_keys(mon, keys):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(mon)
    for k in keys:
        s.sendall(("sendkey %s\n" % k).encode())
        time.sleep(0.3)
    s.close()


class GdbRun:
    def __init__(self, stdout, stderr):
        self.stdout, self.stderr = stdout, stderr


def run_gdb(tmp, name, script, timeout=None):
    """Writes SCRIPT (a list of lines) to TMP/NAME.gdb and runs it against
    the stub, for at most TIMEOUT s (default TIMEOUT); a time-out is a failed
    check with whatever gdb printed so far, not a crash."""
    timeout = timeout or TIMEOUT
    cmds = os.path.join(tmp, name + ".gdb")
    with open(cmds, "w") as f:
        f.write("\n".join(script) + "\n")
    try:
        r = subprocess.run(["gdb", "-q", "-batch", "-x", cmds], capture_output=True, text=True,
                           timeout=timeout)
        return GdbRun(r.stdout, r.stderr)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        check(False, "gdb timed out after %ds" % timeout)
        return GdbRun(out, "")


def gdb_watch(tmp, sock, head, head_word, dump):
    """Stops at code32_start and records the registers and the zero page,
    then lets the boot go on."""
    script = vmkgdb.attach(sock) + [
        vmkgdb.break_on_code(head, head_word),
        "continue",
    ]
    # gdb knows the registers by their 64-bit names.
    for reg, name in (("eip", "rip"), ("cs", "cs"), ("ds", "ds"), ("es", "es"), ("ss", "ss"),
                      ("fs", "fs"), ("gs", "gs"), ("cr0", "cr0"), ("esi", "rsi"), ("esp", "rsp"),
                      ("eflags", "eflags"), ("eax", "rax")):
        script.append('printf "REG %s=%%lx\\n", $%s' % (reg, name))
    script += [
        "set $zp = $rsi & 0xffffffff",
        "dump binary memory %s $zp $zp+0x1000" % dump,
        "set $cmdl = *(unsigned int *)($zp + 0x228)",
        "dump binary memory %s.cmdline $cmdl $cmdl+0x100" % dump,
        "delete", "detach", "quit",
    ]
    r = run_gdb(tmp, "watch", script)
    regs = dict(re.findall(r"REG (\w+)=([0-9a-f]+)", r.stdout))
    return {k: int(v, 16) for k, v in regs.items()}, r.stdout + r.stderr


def check_zero_page(regs, dump, cmdline, menu):
    check(regs.get("cs") == 0x10, "CS is the setup's flat code selector 0x10 (%s)" % regs.get("cs"))
    for seg in ("ds", "es", "ss", "fs", "gs"):
        check(regs.get(seg) == 0x18, "%s is the flat data selector 0x18 (%s)" % (seg, regs.get(seg)))
    cr0 = regs.get("cr0", 0)
    check(cr0 & 1 and not cr0 & 0x80000000, "protected mode without paging (CR0 %#x)" % cr0)
    check(not regs.get("eflags", 0) & 0x200, "interrupts disabled")
    check(regs.get("eax") == regs.get("eip"), "EAX holds the entry address")
    zp = regs.get("esi", 0)
    check(0x10000 <= zp < 0xa0000 and zp % 16 == 0, "zero page in the setup segment (%#x)" % zp)
    esp = regs.get("esp", 0)
    check(zp < esp < (zp & ~0xffff) + 0x20000, "stack addressed linearly in the setup segment (%#x)" % esp)

    z = open(dump, "rb").read()
    u8 = lambda o: z[o]  # noqa: E731
    u16 = lambda o: struct.unpack_from("<H", z, o)[0]  # noqa: E731
    u32 = lambda o: struct.unpack_from("<I", z, o)[0]  # noqa: E731

    check(z[0x202:0x206] == b"HdrS" and u16(0x1fe) == 0xaa55, "setup header copied")
    check(u8(0x210) != 0, "loader type recorded (%#x)" % u8(0x210))
    check(u32(0x214) == regs.get("eip"), "the jump went to code32_start")
    line = open(dump + ".cmdline", "rb").read().split(b"\0")[0].decode(errors="replace")
    check(line == "BOOT_IMAGE=/vmkovra " + cmdline, "cmd_line_ptr points at the command line (%r)" % line)

    n = u8(0x1e8)
    check(3 <= n <= 128, "E820 entries: %d" % n)
    table = [struct.unpack_from("<QQI", z, 0x2d0 + 20 * i) for i in range(n)]
    check(table and table[0][0] == 0 and table[0][2] == 1, "the map starts with usable low memory")
    high = [e for e in table if e[0] == 0x100000 and e[2] == 1]
    check(len(high) == 1, "one usable range at 1 MiB")
    if high:
        end = high[0][0] + high[0][1]
        check(u32(0x1e0) == (end - 0x100000) // 1024,
              "E801 size %#x matches the E820 range above 1 MiB" % u32(0x1e0))
        check(u16(0x002) == min((end - 0x100000) // 1024, 0xfc00), "88h size %#x" % u16(0x002))
    check(all(1 <= e[2] <= 5 for e in table), "E820 types")

    check(u8(0x1e9) == 1, "one EDD record (%d)" % u8(0x1e9))
    edd = z[0xd00:0xd00 + 82]
    check(edd[0] == 0x80 and edd[1] >= 0x20 and edd[6] > 0 and edd[7] == 63,
          "EDD record of drive 0x80: %s" % edd[:8].hex())
    check(struct.unpack_from("<H", edd, 8)[0] >= 0x1a, "EDD parameters written by the BIOS")
    check(u8(0x1ea) == 1 and u32(0x290) == MBR_SIG, "MBR signature %#x, %d entries" % (u32(0x290), u8(0x1ea)))

    check(u8(0x0f) == 1, "VGA recorded")
    check(u8(0x07) == 80, "80 columns")
    if menu:
        check(u16(0x1fa) == 1, "vid_mode records the position typed (%#x)" % u16(0x1fa))
        check(u8(0x0e) == 50, "50 text lines (%d)" % u8(0x0e))
        check(u16(0x10) == 8, "8-line font (%d)" % u16(0x10))
    else:
        check(u16(0x1fa) == 0xffff, "vid_mode as the image asks (%#x)" % u16(0x1fa))
        check(u8(0x0e) == 25, "25 text lines (%d)" % u8(0x0e))
        check(u16(0x10) == 16, "16-line font (%d)" % u16(0x10))
    check(u8(0x06) == 3, "text mode 3")


def check_kernel(serial, qemu, deadline):
    text = vmkqemu.watch_serial(qemu, serial, deadline)
    if qemu.poll() is None:
        check(False, "the kernel proper did not end the boot in time")
        return text
    m = VERDICT.search(text)
    check(m is not None and int(m.group(1)) > 0 and int(m.group(2)) == 0,
          "kernel proper report: %s" % (m.group(0) if m else "none"))
    check(qemu.returncode == PASS_EXIT, "QEMU exit status %s" % qemu.returncode)
    return text


SETUP_SEG = 0x9000  # where GRUB's 16-bit loader puts the setup on QEMU's memory map

# (name, SS differs from DS, CAN_USE_HEAP, heap_end_ptr, SP, expected SP);
# expected None is filled from _setup_end.
STACK_CASES = [
    ("heap", True, True, 0x5bc0, 0x1234, 0x5fc0),
    ("no_heap", True, False, 0x5bc0, 0x1234, None),
    ("heap_wraps", True, True, 0xfc00, 0x1234, 0xfffc),
    ("same_ss_sp0", False, True, 0x5bc0, 0x0000, 0xfffc),
    ("same_ss_unaligned", False, True, 0x5bc0, 0x7ff3, 0x7ff0),
]


def stack_cases(tmp, sock, setup_elf, img):
    elf = Elf(setup_elf)
    entry, landing, setup_end = elf.sym("setup_entry"), elf.sym("setup_entry_stack_set"), elf.sym("_setup_end")
    base = SETUP_SEG * 16
    word = struct.unpack_from("<I", img, entry)[0]
    script = vmkgdb.attach(sock) + [
              vmkgdb.break_on_code(base + entry, word),
              "continue", "delete",
              'printf "LOADER ss=%lx ds=%lx\\n", $ss, $ds',
              "set $o_ss = $ss", "set $o_sp = $rsp", "set $o_cs = $cs", "set $o_pc = $rip",
              "set $o_lf = *(unsigned char *)0x%x" % (base + 0x211),
              "set $o_hp = *(unsigned short *)0x%x" % (base + 0x224),
              "hbreak *0x%x" % (base + landing)]
    first = True
    for name, other_ss, heap, hp, sp, _ in STACK_CASES:
        if not first:
            script += ["set $cs = 0x%x" % SETUP_SEG, "set $rip = 0x%x" % entry]
        first = False
        script += ["set $eflags = $eflags & ~0x200",
                   "set $ss = %s" % ("0x7000" if other_ss else "$ds"),
                   "set $rsp = 0x%x" % sp,
                   "set *(unsigned char *)0x%x = %s" % (base + 0x211, "$o_lf | 0x80" if heap else "$o_lf & 0x7f"),
                   "set *(unsigned short *)0x%x = 0x%x" % (base + 0x224, hp),
                   "continue",
                   'printf "CASE %s sp=%%lx ss=%%lx cs=%%lx ds=%%lx es=%%lx\\n", $rsp, $ss, $cs, $ds, $es' % name]
    # The loader's own values again, and on to the kernel proper.
    script += ["delete", "set $eflags = $eflags & ~0x200", "set $cs = $o_cs", "set $rip = $o_pc",
               "set $ss = $o_ss", "set $rsp = $o_sp",
               "set *(unsigned char *)0x%x = $o_lf" % (base + 0x211),
               "set *(unsigned short *)0x%x = $o_hp" % (base + 0x224),
               "detach", "quit"]
    r = run_gdb(tmp, "stack", script)
    got = {m[0]: {k: int(v, 16) for k, v in re.findall(r"(\w+)=([0-9a-f]+)", m[1])}
           for m in re.findall(r"CASE (\w+) (.*)", r.stdout)}
    loader = re.search(r"LOADER ss=([0-9a-f]+) ds=([0-9a-f]+)", r.stdout)
    check(loader is not None and int(loader.group(2), 16) == SETUP_SEG,
          "stopped at the setup entry in segment %#x" % SETUP_SEG)
    for name, _, _, _, _, want in STACK_CASES:
        if want is None:
            want = (setup_end + 0x400) & 0xfffc
        c = got.get(name)
        if c is None:
            check(False, "stack case %s not reached:\n%s" % (name, (r.stdout + r.stderr)[-1500:]))
            continue
        check(c["sp"] == want, "stack case %s: SP %#x, expected %#x" % (name, c["sp"], want))
        check(c["ss"] == c["cs"] == c["ds"] == c["es"] == SETUP_SEG,
              "stack case %s: one segment for code, data and stack" % name)


def bios_call_rewrites(tmp, sock, setup_elf, img, head_word):
    elf = Elf(setup_elf)
    at = SETUP_SEG * 16 + elf.sym("bios_call_int")
    rewrite = SETUP_SEG * 16 + elf.sym("bios_call_rewrite")
    entry = elf.sym("setup_entry")
    word = struct.unpack_from("<I", img, entry)[0]
    base = SETUP_SEG * 16
    script = vmkgdb.attach(sock) + [
              # Wait for the setup to be loaded before watching its code.
              vmkgdb.break_on_code(base + entry, word),
              "continue", "delete",
              'printf "OPERAND %%x\\n", *(unsigned char *)0x%x' % (at + 1),
              # In real mode gdb does not match the stops with its linear
              # breakpoints, and so cannot step over them itself: the loop
              # tells the stops apart by CS:IP and moves past each one with
              # a second breakpoint after the instruction.
              "hbreak *0x%x" % at,             # 2: INT (2 bytes)
              "hbreak *0x%x" % (at + 2),       # 3
              "hbreak *0x%x" % rewrite,        # 4: movb %al, operand (3 bytes)
              "hbreak *0x%x" % (rewrite + 3),  # 5
              vmkgdb.break_on_code(0x100000, head_word),  # 6
              "disable 3 5",
              "set $go = 1",
              "while $go",
              "  continue",
              "  set $lin = $cs * 16 + $rip",
              "  if $rip == 0x100000",
              '    printf "HEAD\\n"',
              "    set $go = 0",
              "  end",
              "  if $go && $lin == 0x%x" % at,
              '    printf "INT %%x\\n", *(unsigned char *)0x%x' % (at + 1),
              "    disable 2",
              "    enable 3",
              "  end",
              "  if $go && $lin == 0x%x" % (at + 2),
              "    disable 3",
              "    enable 2",
              "  end",
              "  if $go && $lin == 0x%x" % rewrite,
              '    printf "WRITE %x\\n", $al',
              "    disable 4",
              "    enable 5",
              "  end",
              "  if $go && $lin == 0x%x" % (rewrite + 3),
              "    disable 5",
              "    enable 4",
              "  end",
              "end",
              "kill", "quit"]
    r = run_gdb(tmp, "bioscall", script)
    events = re.findall(r"^(OPERAND|INT|WRITE) ([0-9a-f]+)$", r.stdout, re.M)
    check("HEAD" in r.stdout, "the setup reached code32_start under watch")
    check(events and events[0][0] == "OPERAND", "the operand read before the first call")
    if not events:
        print((r.stdout + r.stderr)[-2000:])
        return
    operand = int(events[0][1], 16)
    ints, writes, bad = 0, 0, []
    for kind, v in events[1:]:
        v = int(v, 16)
        if kind == "WRITE":
            writes += 1
            if v == operand:
                bad.append("rewrite with the same number %#x" % v)
            operand = v
        else:
            ints += 1
            if v != operand:
                bad.append("INT with %#x but operand %#x" % (v, operand))
    numbers = [int(v, 16) for k, v in events if k == "INT"]
    changes = sum(1 for a, b in zip([int(events[0][1], 16)] + numbers, numbers) if a != b)
    check(ints > 50 and len(set(numbers)) >= 4,
          "BIOS calls seen: %d, interrupts %s" % (ints, sorted(set(hex(n) for n in numbers))))
    check(writes == changes, "%d rewrites for %d changes of the number" % (writes, changes))
    check(not bad, "; ".join(bad[:5]))


def halted_setup(tmp, sock, setup_elf, img):
    """Stops where the setup enters setup_halt and reads the text screen."""
    halt = Elf(setup_elf).sym("setup_halt")
    at = SETUP_SEG * 16 + halt
    word = struct.unpack_from("<I", img, halt)[0]
    screen = os.path.join(tmp, "screen.bin")
    script = vmkgdb.attach(sock) + [
              vmkgdb.break_on_code(at, word), "continue",
              'printf "REG rip=%lx\\n", $rip', 'printf "REG cs=%lx\\n", $cs',
              "dump binary memory %s 0xb8000 0xb8fa0" % screen, "kill", "quit"]
    r = run_gdb(tmp, "halt", script)
    regs = {k: int(v, 16) for k, v in re.findall(r"REG (\w+)=([0-9a-f]+)", r.stdout)}
    cells = open(screen, "rb").read() if os.path.exists(screen) else b""
    text = bytes(cells[0::2]).decode("latin-1")
    check(regs.get("cs") == SETUP_SEG and regs.get("rip") == halt,
          "reached setup_halt (%s)" % {k: hex(v) for k, v in regs.items()})
    check("No setup signature found..." in text, "the message on the BIOS screen")
    check("\x07No setup" not in text, "the bell rang rather than being shown")


STACK_RESERVE = 0x400  # between the heap end and the stack pointer of setup_main
DEPTH_GAP = 0x800  # pattern between the heap end and the reserve in the _gap runs
FILL = 0xa5
DEPTH_TIMEOUT = 60  # each run takes a few seconds; this bounds a broken one
LOADER_SS, LOADER_SP = 0x7000, 0x1234
VESA_PICK = (0x311, 640, 480, 16)  # the standard VGA's 640x480, 16 bits per pixel
# variant: (vga option, [(serial text to wait for, keys to type)])
DEPTH_RUNS = {
    "depth_boot": ("", []),
    "depth_menu": (" vga=ask", [("or wait 30 sec\n", ["ret"]),
                                ("to scan for additional modes: ", ["3", "1", "1", "ret"])]),
    "depth_undefined": (" vga=0xf09", [("or wait 30 sec\n", ["spc"])]),
}


def depth_script(tmp, sock, elf, img, head_word, gap):
    """gdb lines: at the setup entry the loader's SS other than DS (with gap:
    SS = DS and a stack pointer DEPTH_GAP above the heap end and its
    reserve), the image's heap_end_ptr and the pattern; the stack pointer at
    setup_main; at code32_start the zero page, the pattern area and the
    heap's state."""
    base = SETUP_SEG * 16
    entry, setup_end = elf.sym("setup_entry"), elf.sym("_setup_end")
    heap_end_ptr = struct.unpack_from("<H", img, 0x224)[0]
    if gap:
        top = (heap_end_ptr + 0x200 + STACK_RESERVE + DEPTH_GAP + 4) & ~3
        ss, sp = "$ds", top
    else:
        top = ((heap_end_ptr + 0x400) & 0xffff) & ~3 or 0xfffc
        ss, sp = "0x%x" % LOADER_SS, LOADER_SP
    fill = os.path.join(tmp, "fill.bin")
    open(fill, "wb").write(bytes([FILL]) * (top - setup_end))
    # video_cards[1] (VESA) is 28 bytes on: its modes pointer at +12, nmodes at +16.
    vesa = base + elf.sym("video_cards") + 28
    script = vmkgdb.attach(sock) + [
        vmkgdb.break_on_code(base + entry, struct.unpack_from("<I", img, entry)[0]),
        "continue", "delete",
        "set $eflags = $eflags & ~0x200",
        "set $ss = %s" % ss, "set $rsp = 0x%x" % sp,
        "set *(unsigned char *)0x%x = *(unsigned char *)0x%x | 0x80" % (base + 0x211, base + 0x211),
        "set *(unsigned short *)0x%x = 0x%x" % (base + 0x224, heap_end_ptr),
        "restore %s binary 0x%x" % (fill, base + setup_end),
        "hbreak *0x%x" % (base + elf.sym("setup_main")),
        "continue", "delete",
        'printf "MAIN sp=%lx ss=%lx ds=%lx\\n", $rsp, $ss, $ds',
        vmkgdb.break_on_code(0x100000, head_word),
        "continue", "delete",
        'printf "HEAD esi=%lx\\n", $rsi',
        "set $zp = $rsi & 0xffffffff",
        "dump binary memory %s $zp $zp+0x1000" % os.path.join(tmp, "zp.bin"),
        "dump binary memory %s 0x%x 0x%x" % (os.path.join(tmp, "stack.bin"), base + setup_end, base + top),
        'printf "HEAP next=%%x end=%%x\\n", *(unsigned int *)0x%x, *(unsigned int *)0x%x'
        % (base + elf.sym("setup_heap_next"), base + elf.sym("setup_heap_end")),
        'printf "VESA modes=%%x n=%%x\\n", *(unsigned int *)0x%x, *(unsigned int *)0x%x' % (vesa + 12, vesa + 16),
        'printf "CPU level=%%x\\n", *(unsigned int *)0x%x' % (base + elf.sym("cpu_feature_record")),
        "kill", "quit"]
    return script, setup_end, top, heap_end_ptr


def sane_mode(e):
    mid, cols, rows, depth = e
    return (0x200 <= mid < 0x400 and 0 < cols <= 4096 and 0 < rows <= 4096
            and depth in (0, 4, 8, 15, 16, 24, 32))


def depth_run(variant, session, iso, disk, setup_elf, img, head_word):
    gap = variant.endswith("_gap")
    path = variant[:-len("_gap")] if gap else variant
    vga, keys = DEPTH_RUNS[path]
    tmp = session.dir
    elf = Elf(setup_elf)
    qemu, serial, sock, mon = start_qemu(session, iso, disk, True, bool(keys), extra=("-vga", "std"))
    deadline = time.time() + DEPTH_TIMEOUT
    script, setup_end, top, heap_end_ptr = depth_script(tmp, sock, elf, img, head_word, gap)
    result = {}
    t = threading.Thread(target=lambda: result.update(r=run_gdb(tmp, "depth", script, DEPTH_TIMEOUT)))
    t.start()
    for text, k in keys:
        if not wait_for(serial, text, deadline, qemu):
            check(False, "the setup printed %r in time" % text)
            break
        send_keys(mon, k)
    t.join(DEPTH_TIMEOUT)
    r = result.get("r")
    out = r.stdout + r.stderr if r else ""
    vals = {k: int(v, 16) for k, v in re.findall(r"\b(\w+)=([0-9a-f]+)", out)}
    log = read_serial(serial)
    if "esi" not in vals or not os.path.exists(os.path.join(tmp, "stack.bin")):
        check(False, "gdb did not stop at code32_start:\n%s\n%s" % (out[-2000:], log[-1500:]))
        return
    check(vals["ss"] == vals["ds"] == SETUP_SEG and vals["sp"] == top - 4,
          "setup_main runs on the stack the entry chose for SS %#x: SP %#x, top %#x"
          % (SETUP_SEG if gap else LOADER_SS, vals["sp"], top))
    if gap:
        check(vals["end"] == heap_end_ptr + 0x200 and vals["sp"] - STACK_RESERVE - vals["end"] >= DEPTH_GAP,
              "the heap ends at heap_end_ptr + 0x200 (%#x), %#x below the reserve"
              % (vals["end"], vals["sp"] - STACK_RESERVE - vals["end"]))

    # The heap: the VESA mode list, then the pattern up to the stack.
    area = open(os.path.join(tmp, "stack.bin"), "rb").read()
    at = lambda off: off - setup_end  # noqa: E731
    heap_next, heap_end, modes, n = vals["next"], vals["end"], vals["modes"], vals["n"]
    check(heap_next <= heap_end <= vals["sp"] - STACK_RESERVE,
          "heap %#x-%#x below the reserve of SP %#x" % (heap_next, heap_end, vals["sp"]))
    entries = [struct.unpack_from("<HHHH", area, at(modes) + 8 * i) for i in range(n)
               if setup_end <= modes and at(modes) + 8 * i + 8 <= len(area)]
    bad = [e for e in entries if not sane_mode(e)]
    check(n > 0 and len(entries) == n and not bad,
          "%d VESA modes on the heap, intact (%s)" % (n, ", ".join("%x %dx%dx%d" % e for e in bad[:4])))
    # Above the heap's end only the stack writes; with the heap full that
    # end is the reserve's, so the free part of the heap is searched too
    # (in the _gap runs it may hold what was dropped from the heap).
    lowest = next((i for i in range(max(at(heap_end if gap else heap_next), 0), len(area))
                   if area[i] != FILL), len(area))
    depth = vals["sp"] - (setup_end + lowest)
    print("%s: deepest stack use %#x below setup_main's SP %#x (reserve %#x)"
          % (variant, depth, vals["sp"], STACK_RESERVE))
    check(depth <= STACK_RESERVE, "stack use %#x fits the reserve of %#x" % (depth, STACK_RESERVE))
    check(vals["level"] == 64, "the CPU record survives the video probes (level %d)" % vals["level"])

    z = open(os.path.join(tmp, "zp.bin"), "rb").read()
    u16 = lambda o: struct.unpack_from("<H", z, o)[0]  # noqa: E731
    u32 = lambda o: struct.unpack_from("<I", z, o)[0]  # noqa: E731
    check(z[0x202:0x206] == b"HdrS" and u16(0x224) == heap_end_ptr, "the header as the setup ran it")
    if path == "depth_menu":
        # Every listed entry takes 25 characters: key, id, resolution, card.
        table = log.split("Mode: Resolution:  Type: " * 3 + "\n", 1)[-1].split("Enter a video mode")[0]
        cells = [line[i:i + 25] for line in table.splitlines() for i in range(0, len(line), 25)]
        listed = [re.match(r"[0-9a-z ] ([0-9A-F]{3}) +(\d+)x(\d+)(?:x(\d+))? +(\w+) *$", c) for c in cells]
        check(cells and all(listed), "the list's entries: %s" % [c for c, m in zip(cells, listed) if not m][:4])
        listed = [(int(m[1], 16), int(m[2]), int(m[3]), int(m[4] or 0), m[5]) for m in listed if m]
        vesa_listed = [m[:4] for m in listed if m[4] == "VESA"]
        check([m[0] for m in listed if m[4] == "VGA"] == [0xf00, 0xf01, 0xf02, 0xf03, 0xf05, 0xf06, 0xf07],
              "the seven VGA text modes listed")
        check(vesa_listed == [e for e in entries if e[1] and e[2]],
              "the listed VESA modes are the heap's (%d listed)" % len(vesa_listed))
        check(VESA_PICK in vesa_listed, "%x %dx%dx%d listed" % VESA_PICK)
        mid, w, h, bpp = VESA_PICK
        check(u16(0x1fa) == mid, "vid_mode records the typed mode (%#x)" % u16(0x1fa))
        check(z[0x0f] == 0x23, "a VESA framebuffer recorded (%#x)" % z[0x0f])
        check((u16(0x12), u16(0x14), u16(0x16), u16(0x24)) == (w, h, bpp, w * bpp // 8),
              "framebuffer %dx%dx%d, %d bytes a line" % (u16(0x12), u16(0x14), u16(0x16), u16(0x24)))
        check(u32(0x18) != 0 and u32(0x18) % 0x10000 == 0, "framebuffer base %#x" % u32(0x18))
        check(u32(0x1c) == 0x100, "lfb_size 0x100 (16 MiB in 64 KiB units): %#x" % u32(0x1c))
        check(tuple(z[0x26:0x2e]) == (5, 11, 6, 5, 5, 0, 0, 0), "the colour masks %s" % z[0x26:0x2e].hex())
    else:
        check(z[0x0f] == 1 and z[0x0e] == 25 and z[0x07] == 80, "the VGA text mode recorded")
        want = 0x0f04 if path == "depth_undefined" else 0xffff
        check(u16(0x1fa) == want, "vid_mode %#x (%#x)" % (want, u16(0x1fa)))
    if path == "depth_undefined":
        check("Undefined video mode number: f09\n" in log, "the undefined number reported")
    if tally.failures:
        print(log[-3000:])


def main():
    depth = tuple(DEPTH_RUNS) + tuple(v + "_gap" for v in DEPTH_RUNS)
    variants = ("kernel", "zeropage", "menu", "stack", "bioscall", "nolm", "nosig") + depth
    if len(sys.argv) != 4 or sys.argv[1] not in variants:
        print(__doc__)
        return 2
    variant, image, setup_elf = sys.argv[1:]
    menu = variant == "menu"
    cmdline = CMDLINE_BASE + (" vga=ask quiet" if menu else " debug")
    if variant in depth:
        cmdline = CMDLINE_BASE + DEPTH_RUNS[variant.replace("_gap", "")][0] + " quiet"
    img = bytearray(open(image, "rb").read())
    setup_size = (img[0x1f1] + 1) * 512
    head_word = struct.unpack_from("<I", img, setup_size)[0]

    with vmkqemu.Session("vmk-grub16-") as session:
        tmp = session.dir
        if variant == "nosig":
            # Load only the setup sectors below the .compat table at 0x4000;
            # the signature lies after it.
            img[0x1f1] = 0x4000 // 512 - 1
            image = os.path.join(tmp, "vmkovra-nosig")
            open(image, "wb").write(img)
        initrd_path, initrd = kcheck.make_initrd(tmp)
        cmdline = " ".join([cmdline] + kcheck.words(mem=MEM, initrd=initrd))
        iso = grub.make_iso(tmp, image, grub.bios_config(grub.BOOT16, cmdline, initrd=True),
                            platform="/usr/lib/grub/i386-pc", files={kcheck.INITRD_NAME: initrd_path})
        disk = make_disk(tmp)
        if variant in depth:
            depth_run(variant, session, iso, disk, setup_elf, img, head_word)
            return finish()
        gdb = variant in ("zeropage", "menu", "stack", "bioscall", "nosig")
        cpu = "qemu32" if variant == "nolm" else None
        qemu, serial, sock, mon = start_qemu(session, iso, disk, gdb, menu, cpu)
        deadline = time.time() + TIMEOUT
        if variant == "nosig":
            halted_setup(tmp, sock, setup_elf, img)
            check("kcheck" not in read_serial(serial), "nothing reached the serial console")
            return finish()
        if variant == "nolm":
            want = ("This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"
                    "Unable to boot - please use a kernel appropriate for your CPU.\n")
            check(wait_for(serial, want, deadline, qemu), "the processor's level named and the boot refused")
            time.sleep(2)
            text = read_serial(serial)
            check("Probing EDD" not in text and "kcheck" not in text, "the setup stopped there")
            check(qemu.poll() is None, "the machine halts rather than resets")
            if tally.failures:
                print(text[-3000:])
            return finish()
        regs = {}
        if variant == "bioscall":
            bios_call_rewrites(tmp, sock, setup_elf, img, head_word)
            return finish()
        if variant == "stack":
            stack_cases(tmp, sock, setup_elf, img)
        elif variant != "kernel":
            if menu:
                # gdb lets the machine run once its breakpoint is set; the
                # keys go in while it waits at the breakpoint.
                result = {}
                t = threading.Thread(target=lambda: result.update(
                    zip(("regs", "log"), gdb_watch(tmp, sock, 0x100000, head_word, os.path.join(tmp, "zp.bin")))))
                t.start()
                ok = wait_for(serial, "or wait 30 sec\n", deadline, qemu)
                check(ok, "the menu's first prompt on the serial console")
                send_keys(mon, ["ret"])
                ok = wait_for(serial, "to scan for additional modes: ", deadline, qemu)
                check(ok, "the mode list and the prompt")
                send_keys(mon, ["1", "ret"])
                t.join(TIMEOUT)
                regs, log = result.get("regs", {}), result.get("log", "")
            else:
                regs, log = gdb_watch(tmp, sock, 0x100000, head_word, os.path.join(tmp, "zp.bin"))
            if "eip" not in regs:
                check(False, "gdb did not stop at code32_start:\n" + log[-2000:])
            else:
                check_zero_page(regs, os.path.join(tmp, "zp.bin"), cmdline, menu)
        text = check_kernel(serial, qemu, deadline)
        if variant == "kernel":
            check("early console in setup code\n" in text, "the setup's notice on the serial console")
            check("Probing EDD (edd=off to disable)... ok\n" in text, "the EDD notice")
        if menu:
            # SeaBIOS's VGA BIOS has VESA modes enough for three columns.
            check("Mode: Resolution:  Type: " * 3 + "\n0 F00   80x25      VGA   1 F01   80x50      VGA   "
                  "2 F02   80x43      VGA   \n" in text, "the VGA modes listed")
            check("Enter a video mode or \"scan\" to scan for additional modes: 1\n" in text,
                  "the typed position echoed")
        if tally.failures:
            print(text[-3000:])
    return finish()


def finish():
    return tally.summary("checks passed")


if __name__ == "__main__":
    sys.exit(main())
