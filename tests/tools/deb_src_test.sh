#!/usr/bin/env bash
# tools/deb-src.sh on small apt configurations: the deb-src entry follows the
# machine's own deb entries (mirror, components, keyring) in both the
# one-line and the deb822 format, whether they name the release by its
# codename or by an alias that apt's release files resolve; without such an
# entry it is derived from the Debian alias entries; nothing is written when
# a deb-src entry of the release exists or there is no entry to derive from.
#
#   deb_src_test.sh DEB_SRC_SH
set -uo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case NAME: a fresh apt directory in $apt, apt's lists directory in
# $lists, output directory in $out.
new_case() {
  name=$1 apt="$work/$1/apt" lists="$work/$1/lists" out="$work/$1/out"
  mkdir -p "$apt/sources.list.d" "$lists"
}
# release FILE SUITE CODENAME [ORIGIN]: a release file as apt keeps it.
release() {
  printf -- '-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nOrigin: %s\nSuite: %s\nCodename: %s\nSHA256:\n 0123 42 main/Release\n' \
    "${4:-Debian}" "$2" "$3" >"$lists/${1}_InRelease"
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
run() { bash "$tool" "$apt" "$lists" bookworm "$out" 2>"$work/$name.err"; }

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

# Suites named by an alias that apt's release files resolve to the release,
# in both formats, as Debian 12 is named now (oldstable) and while it was
# stable. Each row: format|suites|release files (FILE=SUITE=CODENAME,...).
# The entry is written for the codename; a release file resolving the alias
# to another release leaves the entry out.
n=0
while IFS='|' read -r form suites rel; do
  new_case "alias_$((++n))"
  for r in ${rel//,/ }; do IFS='=' read -r file s c <<<"$r"; release "$file" "$s" "$c"; done
  if [ "$form" = deb822 ]; then
    printf 'Types: deb\nURIs: http://mirror.example.test/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/mirror.gpg\n' \
      "$suites" >"$apt/sources.list.d/debian.sources"
    run || fail "exit $?: $(cat "$work/$name.err")"
    expect_file "$out/vmkovra-src.sources" "Types: deb-src
URIs: http://mirror.example.test/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/mirror.gpg"
  else
    for s in $suites; do
      echo "deb [signed-by=/usr/share/keyrings/mirror.gpg] http://$s.example.test/debian $s main"
    done >"$apt/sources.list"
    run || fail "exit $?: $(cat "$work/$name.err")"
    expect_file "$out/vmkovra-src.list" \
      "deb-src [signed-by=/usr/share/keyrings/mirror.gpg] http://${suites%% *}.example.test/debian bookworm main"
  fi
  grep -q "deriving" "$work/$name.err" && fail "took the fallback: $(cat "$work/$name.err")"
done <<'ROWS'
deb822|oldstable oldstable-updates|mirror.example.test_debian_dists_oldstable=oldstable=bookworm,mirror.example.test_debian_dists_oldstable-updates=oldstable-updates=bookworm-updates
deb822|stable stable-updates|mirror.example.test_debian_dists_stable=stable=bookworm,mirror.example.test_debian_dists_stable-updates=stable-updates=bookworm-updates
one_line|oldstable stable|mirror.example.test_debian_dists_oldstable=oldstable=bookworm,mirror.example.test_debian_dists_stable=stable=trixie
one_line|stable|mirror.example.test_debian_dists_stable=stable=bookworm
ROWS

# A configured deb-src entry under an alias of the release: nothing to write.
new_case have_src_alias
release m.example.test_debian_dists_oldstable oldstable bookworm
printf 'deb http://m.example.test/debian oldstable main\ndeb-src http://m.example.test/debian oldstable main\n' \
  >"$apt/sources.list"
run || fail "exit $?: $(cat "$work/$name.err")"
expect_none

# No release files to resolve the aliases (apt-get update has not run): the
# entry comes from the Debian alias entries, with the codename as suite and
# the mirror, options and keyring kept, and one line says so. The security
# archive (no suite of the release itself) and an entry whose release file
# gives another origin are left out.
new_case fallback_deb822
cat >"$apt/sources.list.d/debian.sources" <<'SRC'
Types: deb
URIs: http://mirror.example.test/debian
Suites: oldstable oldstable-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example.test/debian-security
Suites: oldstable-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example.test/debian
Suites: oldstable-backports
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
run || fail "exit $?: $(cat "$work/$name.err")"
expect_file "$out/vmkovra-src.sources" "Types: deb-src
URIs: http://mirror.example.test/debian
Suites: bookworm
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
[ "$(grep -c "deriving the deb-src entry for bookworm" "$work/$name.err")" = 1 ] ||
  fail "announcement: $(cat "$work/$name.err")"

new_case fallback_one_line
release vendor.example.test_apt_dists_stable stable - Vendor
cat >"$apt/sources.list" <<'SRC'
deb [arch=amd64] http://mirror.example.test/debian stable main non-free-firmware
deb http://security.example.test/debian-security stable-security main
SRC
echo "deb http://vendor.example.test/apt stable main" >"$apt/sources.list.d/vendor.list"
run || fail "exit $?: $(cat "$work/$name.err")"
expect_file "$out/vmkovra-src.list" "deb-src [arch=amd64] http://mirror.example.test/debian bookworm main non-free-firmware"
grep -q "deriving the deb-src entry for bookworm" "$work/$name.err" || fail "announcement: $(cat "$work/$name.err")"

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
