"""The ELF reader lives in tests/pylib/vmktest/elf.py; this module keeps the
old import (`from elfsyms import Elf`, with tests/image on sys.path) working
for scripts that have not moved to vmktest yet."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pylib'))
from vmktest.elf import Elf  # noqa: E402,F401
