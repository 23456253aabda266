"""Stopping a QEMU the test started, whatever state it is in."""
import signal
import subprocess


def stop(proc):
    """Asks QEMU to quit, kills it if it has not gone within 2 s, and reaps it."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(2)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
