#!/usr/bin/env bash
# The image tool refuses inputs that would give a wrong image, says why, and
# leaves no image file behind: payload constants that disagree with the
# carried member, missing constants, truncated or foreign link files.
#
# usage: mkimage_rejects.sh VMK_MKIMAGE SETUP_ELF PM_ELF PAYLOAD_CONSTANTS
set -uo pipefail
mkimage=$1 setup=$2 pm=$3 consts=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pass=0 fail=0

# expect NAME PATTERN SETUP PM CONSTANTS
expect() {
    local name=$1 pattern=$2
    echo "stale image" >"$tmp/out"
    local out rc
    out=$("$mkimage" build --setup "$3" --pm "$4" --constants "$5" --out "$tmp/out" 2>&1)
    rc=$?
    if [ $rc -eq 1 ] && grep -q -- "$pattern" <<<"$out" && [ ! -e "$tmp/out" ]; then
        pass=$((pass + 1))
    else
        fail=$((fail + 1))
        echo "FAIL: $name (exit $rc, output present: $([ -e "$tmp/out" ] && echo yes || echo no))"
        echo "$out"
    fi
}

# change NAME DELTA: the constants with NAME's value moved by DELTA
change() {
    local def name value rest
    while read -r def name value rest; do
        if [ "$def" = "#define" ] && [ "$name" = "$1" ]; then
            value=${value//[()uUlL]/}
            echo "#define $name $((value + $2))"
        else
            echo "$def $name $value $rest"
        fi
    done <"$consts" >"$tmp/c_$1.h"
    echo "$tmp/c_$1.h"
}

expect "input size off by one" "PAYLOAD_INPUT_SIZE says" "$setup" "$pm" "$(change PAYLOAD_INPUT_SIZE 1)"
expect "output size off by one" "ISIZE differs from PAYLOAD_OUTPUT_SIZE" "$setup" "$pm" "$(change PAYLOAD_OUTPUT_SIZE 1)"
grep -v PAYLOAD_INPLACE_EXCESS "$consts" >"$tmp/noexcess.h"
expect "missing in-place excess" "PAYLOAD_INPLACE_EXCESS is not defined" "$setup" "$pm" "$tmp/noexcess.h"
expect "missing constants file" "cannot open the payload constants" "$setup" "$pm" "$tmp/none.h"
head -c 100 "$pm" >"$tmp/short.elf"
expect "truncated link" "truncated ELF file" "$setup" "$tmp/short.elf" "$consts"
expect "links swapped" "must be a 32-bit x86 ELF file" "$pm" "$setup" "$consts"
expect "not an ELF file" "not an ELF file" "$consts" "$pm" "$consts"

"$mkimage" build --setup "$setup" --pm "$pm" --constants "$consts" --out "$tmp/good" >"$tmp/good.log" 2>&1
if [ $? -eq 0 ] && [ -s "$tmp/good" ]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: good inputs"; cat "$tmp/good.log"; fi

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
