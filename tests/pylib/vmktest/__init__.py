"""Shared pieces of the test scripts under tests/: ELF symbols, the image's
header fields, the check tally and the kernel proper's verdict line, GRUB
ISOs, and running QEMU (launch, serial log, stop). A script puts
tests/pylib on sys.path relative to itself and imports from here."""
