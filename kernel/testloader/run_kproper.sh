#!/bin/sh
# Boots the kernel proper under QEMU through the test loader and checks the
# verdict and the report.
#   run_kproper.sh LOADER CONTENT pass|fail "COMMAND LINE" [REGEX...]
# pass expects QEMU's exit status 0x21 (0x10 written to isa-debug-exit),
# fail expects 0x23 (0x11 written). Every REGEX must match a line of the
# serial output. The command line gets kcheck.no_image (the kernel proper
# is entered without the image) and kcheck.end, the last word of every line.
set -u
loader=$1 content=$2 expect=$3 append=$4
shift 4
log=$(mktemp)
trap 'rm -f "$log"' EXIT
timeout 300 qemu-system-x86_64 -machine pc -m 512M -display none -no-reboot \
    -serial file:"$log" -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$loader" -initrd "$content" -append "$append kcheck.no_image kcheck.end" </dev/null
status=$?
cat "$log"
case $expect in
pass) want=33 ;;
fail) want=35 ;;
*) echo "bad expectation $expect"; exit 2 ;;
esac
if [ "$status" -ne "$want" ]; then
    echo "run_kproper: QEMU exit status $status, expected $want"
    exit 1
fi
for re in "$@"; do
    if ! grep -Eq -- "$re" "$log"; then
        echo "run_kproper: no line matches: $re"
        exit 1
    fi
done
exit 0
