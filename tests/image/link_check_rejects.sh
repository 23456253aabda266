#!/usr/bin/env bash
# The image's link check must reject what would break an image that runs at
# two addresses and on its own: an absolute relocation, a constructor table,
# a call into a library the image does not carry (also through a weak
# reference), a dynamic link. A clean position-independent link passes, and
# so does the image's own protected-mode link.
#
# usage: link_check_rejects.sh VMK_MKIMAGE PM_ELF CC
set -uo pipefail
mkimage=$1 pm_elf=$2 cc=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pass=0 fail=0

result() { # name ok
    if [ "$2" = 1 ]; then pass=$((pass + 1)); else fail=$((fail + 1)); echo "FAIL: $1"; fi
}

# fixture NAME LINKFLAGS: assembles/compiles $tmp/NAME.* and links NAME.elf
link() {
    local name=$1; shift
    "$cc" -c -fPIE -O2 -ffreestanding -fno-asynchronous-unwind-tables "$tmp/$name".[cS] \
        -o "$tmp/$name.o" 2>"$tmp/$name.cc.log" || { echo "cannot build fixture $name"; cat "$tmp/$name.cc.log"; return 1; }
    "$cc" -nostdlib -Wl,--emit-relocs -Wl,-e,start "$@" "$tmp/$name.o" -o "$tmp/$name.elf" \
        2>"$tmp/$name.ld.log" || { echo "cannot link fixture $name"; cat "$tmp/$name.ld.log"; return 1; }
}

# expect_reject NAME PATTERN: the check fails and names the fault
expect_reject() {
    local out
    out=$("$mkimage" check "$tmp/$1.elf" 2>&1)
    local rc=$?
    if [ $rc -ne 0 ] && grep -q -- "$2" <<<"$out"; then
        result "$1 rejected" 1
    else
        echo "$out"
        result "$1 rejected with '$2' (exit $rc)" 0
    fi
}

cat >"$tmp/clean.S" <<'S'
	.text
	.globl start
start:	leaq value(%rip), %rax
	call helper
	ret
helper:	ret
	.data
value:	.quad 0
	.section .note.GNU-stack, "", @progbits
S
cat >"$tmp/absolute.S" <<'S'
	.text
	.globl start
start:	ret
	.data
	.globl table
table:	.quad start		/* a pointer stored at link time */
	.section .note.GNU-stack, "", @progbits
S
cat >"$tmp/absolute32.S" <<'S'
	.text
	.globl start
start:	movl $value, %eax	/* absolute 32-bit address */
	ret
	.data
value:	.long 0
	.section .note.GNU-stack, "", @progbits
S
cat >"$tmp/ctor.c" <<'C'
static int ready;
__attribute__((constructor)) static void init(void) { ready = 1; }
int start(void) { return ready; }
C
cat >"$tmp/libcall.c" <<'C'
__attribute__((weak)) void *memcpy(void *, const void *, unsigned long);
char a[64], b[64];
void start(void) { memcpy(a, b, sizeof a); }
C
cat >"$tmp/dynamic.S" <<'S'
	.text
	.globl start
start:	ret
	.section .note.GNU-stack, "", @progbits
S

link clean -static -no-pie && {
    "$mkimage" check "$tmp/clean.elf" >"$tmp/clean.out" 2>&1
    result "a PC-relative link passes" $([ $? -eq 0 ] && echo 1 || { cat "$tmp/clean.out"; echo 0; })
}
link absolute -static -no-pie && expect_reject absolute "absolute relocation in .data"
link absolute32 -static -no-pie && expect_reject absolute32 "absolute relocation in .text"
link ctor -static -no-pie && expect_reject ctor "global constructors"
link libcall -static -no-pie && expect_reject libcall "weak symbol memcpy is used but not defined"
link dynamic -pie -Wl,--no-dynamic-linker && expect_reject dynamic "dynamic"

"$mkimage" check "$pm_elf" >"$tmp/pm.out" 2>&1
result "the image's protected-mode link passes" $([ $? -eq 0 ] && echo 1 || { cat "$tmp/pm.out"; echo 0; })

"$mkimage" check "$tmp/absolute.S" >/dev/null 2>&1
result "a file that is not ELF is refused" $([ $? -eq 1 ] && echo 1 || echo 0)

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
