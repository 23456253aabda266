#!/usr/bin/env bash
# tools/deb-src.sh on small apt configurations: the deb-src entry follows the
# machine's own deb entries (mirror, suite, components, keyring) in both the
# one-line and the deb822 format, and nothing is written when a deb-src
# entry for the suite exists or no deb entry names the suite.
#
#   deb_src_test.sh DEB_SRC_SH
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME: a fresh apt directory in $apt, output directory in $out.
new_case() {
  name=$1 apt="$work/$1/apt" out="$work/$1/out"
  mkdir -p "$apt/sources.list.d"
}
fail() { echo "FAIL $name: $*" >&2; failures=$((failures + 1)); }
# expect_file FILE CONTENT
expect_file() {
  if [ ! -f "$1" ]; then fail "$(basename "$1") not written"; return; fi
  if [ "$(cat "$1")" != "$2" ]; then
    fail "$(basename "$1") differs:"; diff <(printf '%s\n' "$2") "$1" >&2
  fi
}
expect_none() {
  local f
  for f in "$out"/*; do [ -e "$f" ] && fail "wrote $(basename "$f")"; done
}
run() { bash "$tool" "$apt" bookworm "$out" 2>"$work/$name.err"; }

# deb822: a local mirror with an inline key; the stanza of another suite
# and a third-party repository (whose file follows without a blank line)
# are left out; every other field stays.
new_case deb822_mirror
cat >"$apt/sources.list.d/debian.sources" <<'SRC'
Types: deb
URIs: http://mirror.example.test/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

# the local mirror
Types: deb
URIs: http://mirror.example.test/debian
Suites: bookworm bookworm-updates
Components: main contrib
Architectures: amd64
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 bWlycm9yIGtleQ==
 -----END PGP PUBLIC KEY BLOCK-----
SRC
cat >"$apt/sources.list.d/vendor.sources" <<'SRC'
Types: deb
URIs: http://vendor.example.test/apt
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/vendor.gpg
SRC
run || fail "exit $?: $(cat "$work/$name.err")"
expect_file "$out/vmkovra-src.sources" "Types: deb-src
URIs: http://mirror.example.test/debian
Suites: bookworm
Components: main contrib
Architectures: amd64
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 bWlycm9yIGtleQ==
 -----END PGP PUBLIC KEY BLOCK-----"
[ ! -e "$out/vmkovra-src.list" ] || fail "wrote vmkovra-src.list"

# One-line entries keep their options (the keyring among them); comments,
# deb-src lines of other suites and other suites' deb lines are left out.
new_case one_line
cat >"$apt/sources.list" <<'SRC'
# deb http://old.example.test/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg] http://mirror.example.test/debian bookworm main non-free-firmware
deb http://mirror.example.test/debian-security bookworm-security main
deb-src http://mirror.example.test/debian bookworm-updates main
SRC
echo "deb http://mirror2.example.test/debian bookworm main # second mirror" \
  >"$apt/sources.list.d/second.list"
run || fail "exit $?: $(cat "$work/$name.err")"
expect_file "$out/vmkovra-src.list" "deb-src [arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg] http://mirror.example.test/debian bookworm main non-free-firmware
deb-src http://mirror2.example.test/debian bookworm main"
[ ! -e "$out/vmkovra-src.sources" ] || fail "wrote vmkovra-src.sources"

# The files this script's output is installed as are not read: an entry
# written earlier for another mirror gives way to the current deb entry.
new_case own_output_ignored
cat >"$apt/sources.list.d/vmkovra-src.sources" <<'SRC'
Types: deb-src
URIs: http://old.example.test/debian
Suites: bookworm
Components: main
SRC
echo "deb-src http://old.example.test/debian bookworm main" >"$apt/sources.list.d/vmkovra-src.list"
printf 'Types: deb\nURIs: http://mirror.example.test/debian\nSuites: bookworm\nComponents: main\n' \
  >"$apt/sources.list.d/debian.sources"
run || fail "exit $?: $(cat "$work/$name.err")"
expect_file "$out/vmkovra-src.sources" "Types: deb-src
URIs: http://mirror.example.test/debian
Suites: bookworm
Components: main"

n=0
# A configured deb-src entry for the suite, in either format, or a stanza
# of both types: nothing to write. A disabled one does not count.
for have in "deb-src http://m.example.test/debian bookworm main" \
            "Types: deb-src|URIs: http://m.example.test/debian|Suites: bookworm|Components: main" \
            "Types: deb deb-src|URIs: http://m.example.test/debian|Suites: bookworm|Components: main"; do
  new_case "have_src_$((++n))"
  printf 'Types: deb\nURIs: http://m.example.test/debian\nSuites: bookworm\nComponents: main\n' \
    >"$apt/sources.list.d/debian.sources"
  case $have in
    deb-src*) echo "$have" >"$apt/sources.list" ;;
    *) printf '\n%s\n' "$have" | tr '|' '\n' >>"$apt/sources.list.d/debian.sources" ;;
  esac
  run || fail "exit $?: $(cat "$work/$name.err")"
  expect_none
done
new_case disabled_src
printf 'Types: deb\nURIs: http://m.example.test/debian\nSuites: bookworm\nComponents: main\n\nTypes: deb-src\nURIs: http://m.example.test/debian\nSuites: bookworm\nComponents: main\nEnabled: no\n' \
  >"$apt/sources.list.d/debian.sources"
run || fail "exit $?: $(cat "$work/$name.err")"
expect_file "$out/vmkovra-src.sources" "Types: deb-src
URIs: http://m.example.test/debian
Suites: bookworm
Components: main"

# No deb entry for the suite: a clear error and no output.
new_case no_entry
echo "deb http://mirror.example.test/debian trixie main" >"$apt/sources.list"
if run; then fail "succeeded"; fi
grep -q "no deb entry for the suite bookworm" "$work/$name.err" || fail "message: $(cat "$work/$name.err")"
expect_none

if [ $failures -ne 0 ]; then
  echo "deb_src_test: $failures failures" >&2
  exit 1
fi
echo "deb_src_test: all cases passed"
