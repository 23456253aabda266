"""Shared pieces of the test scripts under tests/: ELF symbols, the image's
header fields, the check tally and the kernel proper's verdict line, GRUB
ISOs, running QEMU (launch, serial log, stop) and its gdb stub. A script puts
tests/pylib on sys.path relative to itself and imports from here."""
