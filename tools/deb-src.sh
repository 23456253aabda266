#!/usr/bin/env bash
# Derives the deb-src entry that apt-get source needs for zlib from the
# machine's own deb entries for the release's suite: same URIs, suite,
# components and keyring, so a machine set up against a local mirror keeps
# using it.
#
#   deb-src.sh APT_DIR SUITE OUT_DIR
#
# Reads APT_DIR/sources.list and APT_DIR/sources.list.d/*.list (one-line
# entries) and APT_DIR/sources.list.d/*.sources (deb822 stanzas), leaving
# out the files this script's output is installed as (vmkovra-src.*). For
# each deb entry that names SUITE it writes the same entry as deb-src, for
# that suite alone: one-line entries to OUT_DIR/vmkovra-src.list (options
# kept), deb822 stanzas to OUT_DIR/vmkovra-src.sources (every field kept but
# Types and Suites). When a deb-src entry for SUITE is configured already it
# writes nothing. Fails, writing nothing, when no deb entry names SUITE.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 APT_DIR SUITE OUT_DIR" >&2; exit 2; }
apt=$1 suite=$2 out=$3

shopt -s nullglob
one_line=() deb822=()
[ -f "$apt/sources.list" ] && one_line+=("$apt/sources.list")
for f in "$apt"/sources.list.d/*.list; do
  [ "$(basename "$f")" = vmkovra-src.list ] || one_line+=("$f")
done
for f in "$apt"/sources.list.d/*.sources; do
  [ "$(basename "$f")" = vmkovra-src.sources ] || deb822+=("$f")
done

list=$(mktemp) sources=$(mktemp)
trap 'rm -f "$list" "$sources"' EXIT

# One-line entries: "deb [options] URI SUITE COMPONENT...". Prints the
# derived lines; a configured deb-src line for the suite prints "have-src".
one_line_src() {
  awk -v suite="$suite" '
    $1 == "deb" || $1 == "deb-src" {
      rest = $0
      sub(/^[ \t]*deb(-src)?[ \t]+/, "", rest)
      opts = ""
      if (rest ~ /^\[/) {
        end = index(rest, "]")
        if (!end) next
        opts = substr(rest, 1, end) " "
        rest = substr(rest, end + 1)
        sub(/^[ \t]+/, "", rest)
      }
      sub(/[ \t]*#.*$/, "", rest)
      n = split(rest, f, /[ \t]+/)
      if (n < 2 || f[2] != suite) next
      if ($1 == "deb-src") { print "have-src"; next }
      print "deb-src " opts rest
    }' "$@"
}

# deb822 stanzas. Prints the derived stanzas, blank-line separated; a
# configured deb-src stanza for the suite prints "have-src".
deb822_src() {
  awk -v suite="$suite" '
    function field(line) { sub(/:.*/, "", line); return tolower(line) }
    function value(line) { sub(/^[^:]*:[ \t]*/, "", line); return line }
    function has(list, word,   n, w, i) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function flush(   i, name) {
      if (n && tolower(enabled) != "no" && has(suites, suite)) {
        if (has(types, "deb-src")) print "have-src"
        else if (has(types, "deb")) {
          if (printed++) print ""
          for (i = 1; i <= n; i++) {
            if (line[i] !~ /^[ \t]/) name = field(line[i])
            if (name == "types") { if (line[i] !~ /^[ \t]/) print "Types: deb-src" }
            else if (name == "suites") { if (line[i] !~ /^[ \t]/) print "Suites: " suite }
            else print line[i]
          }
        }
      }
      n = 0; types = suites = enabled = cur = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      line[++n] = $0
      if ($0 !~ /^[ \t]/) { cur = field($0); v = value($0) } else v = $0
      if (cur == "types") types = types " " v
      else if (cur == "suites") suites = suites " " v
      else if (cur == "enabled") enabled = v
    }
    END { flush() }' "$@"
}

[ ${#one_line[@]} -eq 0 ] || one_line_src "${one_line[@]}" >"$list"
[ ${#deb822[@]} -eq 0 ] || deb822_src "${deb822[@]}" >"$sources"

if grep -qx have-src "$list" "$sources"; then
  exit 0
fi
if [ ! -s "$list" ] && [ ! -s "$sources" ]; then
  echo "deb-src: no deb entry for the suite $suite in $apt/sources.list or" \
       "$apt/sources.list.d; configure one, or a deb-src entry for it" >&2
  exit 1
fi
mkdir -p "$out"
[ ! -s "$list" ] || cp "$list" "$out/vmkovra-src.list"
[ ! -s "$sources" ] || cp "$sources" "$out/vmkovra-src.sources"
