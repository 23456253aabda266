#!/usr/bin/env python3
"""Boot vmkovra under QEMU and judge what arrives on the serial port.

Ways in:
  --loader ELF      our multiboot test loader (QEMU -kernel), the image as
                    its module; --loader-opts are the loader's own words
  --grub            GRUB BIOS from an ISO made by grub-mkrescue, booting the
                    image with GRUB's 32-bit boot command
  --direct          QEMU's own -kernel loading of the image: on SeaBIOS it
                    runs the real-mode setup, then the 32-bit entry at 1 MiB;
                    with --ovmf CODE (64-bit OVMF, its variable store copied
                    from the VARS file beside it) the firmware starts the
                    image's PE entry; with --secure-boot as well, the
                    firmware is a build that needs SMM (q35 with SMM and a
                    secure flash) with its keys enrolled, runs Secure Boot
                    and starts only a signed image

--header OFFSET=VALUE boots a copy of the image whose u32 at OFFSET in the
setup header is VALUE (the loaders copy it into the zero page).

Verdicts:
  --expect pass     the kernel proper starts, reports "N passed, 0 failed"
                    with N > 0, and leaves QEMU through isa-debug-exit with
                    its pass code
  --expect-halt M   the image prints M followed by " -- System halted" and
                    the kernel proper never starts

--repeat N boots N times (in parallel) and, with --distinct KEY, requires that
the kernel proper's fact KEY (a "kfact: KEY=VALUE" line) is not the same in
every boot. --fact KEY=VALUE requires a fact; --fact-multiple KEY=N requires
the fact's number to be a multiple of N.

Every boot has a time limit and its QEMU is always stopped. Exit status 0
when every boot met its verdict.
"""
import argparse
import concurrent.futures
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pylib'))
from vmktest import grub, kcheck  # noqa: E402
from vmktest.checks import VERDICT  # noqa: E402
from vmktest.qemu import stop  # noqa: E402

PASS_EXIT = (0x10 << 1) | 1  # isa-debug-exit status for the kernel's pass code
STARTED = "kcheck: kernel proper started"
FACT = re.compile(r"^kfact: ([A-Za-z0-9_.]+)=(\S*)", re.M)


def qemu_command(args, workdir):
    cmd = [args.qemu, "-machine", args.machine, "-accel", "tcg", "-cpu", args.cpu,
           "-m", args.mem, "-smp", str(args.smp),
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-serial", "stdio", "-display", "none", "-monitor", "none",
           "-no-reboot", "-nodefaults"]
    if args.grub:
        config = grub.bios_config(grub.BOOT32, args.append, serial=True, initrd=args.initrd is not None)
        files = {kcheck.INITRD_NAME: args.initrd} if args.initrd else {}
        cmd += ["-cdrom", grub.make_iso(workdir, args.image, config, files=files), "-boot", "d"]
    elif args.direct:
        cmd += ["-kernel", args.image, "-append", args.append]
        if args.initrd:
            cmd += ["-initrd", args.initrd]
        if args.ovmf:
            store = os.path.join(workdir, "vars.fd")
            shutil.copy(args.ovmf.replace("_CODE", "_VARS"), store)
            cmd += ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + args.ovmf,
                    "-drive", "if=pflash,format=raw,unit=1,file=" + store]
            if args.secure_boot:
                cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    else:
        modules = args.image + ("," + args.initrd if args.initrd else "")
        cmd += ["-kernel", args.loader, "-initrd", modules,
                "-append", "%s -- %s" % (args.loader_opts, args.append)]
    for a in args.qemu_arg:
        cmd += a.split()
    return cmd


def boot_once(args, index):
    """Returns (ok, reason, serial text, facts)."""
    workdir = tempfile.mkdtemp(prefix="vmk-boot-")
    proc = None
    text = ""
    try:
        cmd = qemu_command(args, workdir)
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        deadline = time.monotonic() + args.timeout
        buf = b""
        halt_text = None
        if args.expect_halt is not None:
            halt_text = "\n\n" + args.expect_halt + "\n\n -- System halted"
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False, "timed out after %gs" % args.timeout, text, {}
            ready, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
                text = buf.decode(errors="replace").replace("\r", "")
                if halt_text and halt_text in text:
                    break
                if VERDICT.search(text) and proc.poll() is not None:
                    break
            elif proc.poll() is not None:
                break
        if proc.poll() is None and halt_text is None:
            # The report is complete: QEMU should leave by itself.
            try:
                proc.wait(max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                return False, "QEMU did not exit after the report", text, {}
        rest = proc.stdout.read() if proc.poll() is not None else b""
        if rest:
            buf += rest
            text = buf.decode(errors="replace").replace("\r", "")
        facts = dict(FACT.findall(text))
        if halt_text is not None:
            if STARTED in text:
                return False, "the kernel proper started", text, facts
            if halt_text not in text:
                return False, "no %r on the serial port" % halt_text, text, facts
            return True, "halted as expected", text, facts
        m = VERDICT.search(text)
        if not m:
            return False, "no summary line (QEMU status %s)" % proc.returncode, text, facts
        passed, failed = int(m.group(1)), int(m.group(2))
        if failed or not passed:
            return False, "%d passed, %d failed" % (passed, failed), text, facts
        if proc.returncode != PASS_EXIT:
            return False, "QEMU exit status %s, expected %d" % (proc.returncode, PASS_EXIT), text, facts
        for want in args.fact:
            k, v = want.split("=", 1)
            if facts.get(k) != v:
                return False, "fact %s=%s, expected %s" % (k, facts.get(k), v), text, facts
        for want in args.fact_multiple:
            k, v = want.split("=", 1)
            if k not in facts or int(facts[k], 0) % int(v, 0):
                return False, "fact %s=%s is not a multiple of %s" % (k, facts.get(k), v), text, facts
        return True, "%d passed" % passed, text, facts
    except Exception as e:  # a broken set-up is a failed boot, not a crash
        return False, "error: %s" % e, text, {}
    finally:
        if proc is not None:
            stop(proc)
            proc.stdout.close()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--image", required=True)
    p.add_argument("--loader")
    p.add_argument("--loader-opts", default="")
    p.add_argument("--grub", action="store_true")
    p.add_argument("--direct", action="store_true")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--ovmf", help="with --direct: the UEFI firmware's code image")
    p.add_argument("--secure-boot", action="store_true",
                   help="with --ovmf: the firmware runs Secure Boot (the image must be signed for it)")
    p.add_argument("--append", default="")
    p.add_argument("--constants", help="the image's payload_constants.h: tells the kernel proper "
                   "the window the unpacker needs (kcheck.window=) for its placement checks")
    p.add_argument("--mem", default="512M")
    p.add_argument("--cpu", default="qemu64")
    p.add_argument("--smp", type=int, default=1)
    p.add_argument("--machine", default="pc")
    p.add_argument("--qemu-arg", action="append", default=[])
    p.add_argument("--expect", choices=["pass"], default=None)
    p.add_argument("--expect-halt", default=None)
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--repeat", type=int, default=1)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--distinct", action="append", default=[])
    p.add_argument("--fact", action="append", default=[])
    p.add_argument("--fact-multiple", action="append", default=[])
    p.add_argument("--rerun-if-fact", action="append", default=[],
                   help="KEY=VALUE: a boot whose kernel proper reports this fact proves nothing "
                        "(e.g. virt=0x1000000 for a relocation fault); boot again, up to 5 times")
    p.add_argument("--show", action="store_true", help="print every boot's serial output")
    args = p.parse_args()
    if (args.expect is None) == (args.expect_halt is None):
        p.error("give exactly one of --expect pass and --expect-halt MESSAGE")
    if [bool(args.grub), bool(args.loader), args.direct].count(True) != 1:
        p.error("give one of --loader ELF, --grub and --direct")

    # What this boot hands over, for the kernel proper to check: the RAM,
    # an initrd, and the test loader's setup_data records; and the window
    # the unpacker needs.
    window = kcheck.unpack_window(args.constants) if args.constants else None
    scratch = tempfile.mkdtemp(prefix="vmk-initrd-")
    args.initrd, initrd = kcheck.make_initrd(scratch)
    sdata = re.search(r"(?:^|\s)sdata=(\d+)", args.loader_opts)
    records = min(int(sdata.group(1)), 4) if sdata and not args.grub else 0
    if args.secure_boot and not args.ovmf:
        p.error("--secure-boot needs --ovmf")
    if args.secure_boot:
        args.machine = "q35,smm=on"
        secure_boot = kcheck.SECURE_BOOT_ENABLED
    else:
        secure_boot = kcheck.SECURE_BOOT_DISABLED if args.ovmf else None
    args.append = " ".join([args.append] + kcheck.words(mem=args.mem, initrd=initrd, records=records,
                                                        secure_boot=secure_boot, window=window)).strip()
    if args.expect_halt is not None:
        args.expect_halt = args.expect_halt.replace("\\n", "\n")
    rerun = [tuple(w.split("=", 1)) for w in args.rerun_if_fact]
    patched = None
    if args.header:
        image = bytearray(open(args.image, "rb").read())
        for h in args.header:
            off, value = (int(x, 0) for x in h.split("=", 1))
            if not 0x1f1 <= off <= 0x26c - 4:
                p.error("--header %s: not a field of the setup header" % h)
            struct.pack_into("<I", image, off, value)
        fd, patched = tempfile.mkstemp(prefix="vmk-header-")
        with os.fdopen(fd, "wb") as f:
            f.write(image)
        args.image = patched

    def boot(i):
        for attempt in range(5):
            result = boot_once(args, i)
            if not any(result[3].get(k) == v for k, v in rerun):
                break
            print("boot %d: %s, booting again" % (i + 1, " ".join("%s=%s" % kv for kv in rerun)))
        return result

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            results = list(pool.map(boot, range(args.repeat)))
    finally:
        if patched:
            os.unlink(patched)
        shutil.rmtree(scratch, ignore_errors=True)

    ok = True
    for i, (good, reason, text, facts) in enumerate(results):
        label = "boot %d/%d" % (i + 1, args.repeat)
        shown = " ".join("%s=%s" % (k, facts[k]) for k in ("phys", "virt") if k in facts)
        if not good or args.show:
            print("---- serial output of %s ----\n%s\n---- end ----" % (label, text.rstrip("\n")))
        print("%s: %s %s%s" % (label, "ok" if good else "FAILED:", reason, (" (" + shown + ")") if shown else ""))
        ok = ok and good
    for key in args.distinct:
        values = [r[3].get(key) for r in results]
        if len(set(values)) < 2:
            print("FAILED: %s is %s in all %d boots" % (key, values[0], len(values)))
            ok = False
        else:
            print("%s took %d distinct values in %d boots" % (key, len(set(values)), len(values)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
