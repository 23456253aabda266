#!/usr/bin/env bash
# Builds vmkovra and boots it in QEMU the default way, GRUB BIOS (GRUB's
# 32-bit boot command from a rescue ISO), and shows what the kernel proper
# reports on its serial port. The exit status is 0 when every check passed.
#
#   tools/boot.sh [--nokaslr] [--mem SIZE] [--append "WORDS"] [--loader]
#
#   --nokaslr        boot without load-address randomisation
#   --mem SIZE       memory of the machine (QEMU -m syntax, default 512M)
#   --append WORDS   more kernel command-line words
#   --loader         boot through our multiboot test loader, which enters
#                    the image's 64-bit entry, in place of GRUB
set -euo pipefail
cd "$(dirname "$0")/.."

mem=512M
extra=()
way=grub
while [ $# -gt 0 ]; do
  case "$1" in
    --nokaslr) extra+=(nokaslr) ;;
    --mem) mem="${2:?--mem needs a size}"; shift ;;
    --mem=*) mem="${1#--mem=}" ;;
    --append) extra+=("${2?--append needs words}"); shift ;;
    --append=*) extra+=("${1#--append=}") ;;
    --loader) way=loader ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "boot.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

tools/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target vmkovra testloader

if [ "$way" = grub ]; then
  args=(--grub --append "kcheck.path=bios earlyprintk=serial ${extra[*]:-}")
else
  args=(--loader build/tests/loader/testloader.elf --append "kcheck.path=boot64 earlyprintk=serial ${extra[*]:-}")
fi
exec python3 tests/handover/qemu_boot.py --image build/vmkovra --mem "$mem" --show \
  --expect pass "${args[@]}"
