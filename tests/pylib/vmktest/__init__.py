"""Shared pieces of the test scripts under tests/: ELF symbols, the image's
header fields, the check tally, GRUB ISOs and stopping QEMU. A script puts
tests/pylib on sys.path relative to itself and imports from here."""
