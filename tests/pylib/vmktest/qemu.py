"""Running a QEMU the test started: launching it (and waiting for the
sockets it opens), reading its serial log and stopping it, whatever state
it is in. A Session holds one run's scratch directory and stops every QEMU
it launched when the run leaves it, however it leaves."""
import os
import shutil
import signal
import subprocess
import tempfile
import time


def stop(proc):
    """Asks QEMU to quit, kills it if it has not gone within 2 s, and reaps it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(2)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def launch(cmd, sockets=(), failure='QEMU did not start', timeout=20):
    """Starts CMD (QEMU's own output collected on its stdout) and waits up to
    TIMEOUT s for each of the unix SOCKETS it is to open (None entries are
    skipped). If QEMU ends first or the time runs out, QEMU is stopped and
    RuntimeError raised with FAILURE and what QEMU printed."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    deadline = time.time() + timeout
    for path in sockets:
        while path and not os.path.exists(path):
            if proc.poll() is not None or time.time() > deadline:
                stop(proc)
                raise RuntimeError(failure + ': ' + proc.stdout.read().decode(errors='replace'))
            time.sleep(0.05)
    return proc


class Session:
    """with Session(PREFIX) as s: s.dir is a fresh scratch directory and
    s.launch starts QEMU as launch() does; on leaving, each QEMU launched is
    stopped and the directory removed."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.procs = []

    def launch(self, cmd, sockets=(), failure='QEMU did not start', timeout=20):
        proc = launch(cmd, sockets, failure, timeout)
        self.procs.append(proc)
        return proc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            stop(proc)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def read_serial(path):
    """The serial log QEMU writes to PATH ('-serial file:PATH'), carriage
    returns dropped; empty while the file does not exist yet."""
    try:
        with open(path, 'rb') as f:
            return f.read().decode(errors='replace').replace('\r', '')
    except FileNotFoundError:
        return ''


def watch_serial(proc, path, deadline, until=None, interval=0.1):
    """Reads the serial log at PATH until UNTIL(text) holds, QEMU has ended
    or the time.time() DEADLINE has passed, and returns the text last read
    (read once more after QEMU ended). Without UNTIL it waits for QEMU's end
    or the deadline; the caller tells which from proc.poll()."""
    while True:
        text = read_serial(path)
        if until is not None and until(text):
            return text
        if proc.poll() is not None:
            return read_serial(path)
        if time.time() >= deadline:
            return text
        time.sleep(interval)
