#!/usr/bin/env bash
# Derives the deb-src entry that apt-get source needs for zlib from the
# machine's own deb entries for the release: same URIs, components and
# keyring, so a machine set up against a local mirror keeps using it.
#
#   deb-src.sh APT_DIR LISTS_DIR CODENAME OUT_DIR
#
# Reads APT_DIR/sources.list and APT_DIR/sources.list.d/*.list (one-line
# entries) and APT_DIR/sources.list.d/*.sources (deb822 stanzas), leaving
# out the files this script's output is installed as (vmkovra-src.*), and
# the release files apt has downloaded into LISTS_DIR (*Release), whose
# Suite and Codename fields tell which suite names are aliases of which
# release ("oldstable" for "bookworm", say).
#
# An entry is the release's when its suite is CODENAME or an alias that
# the release files resolve to CODENAME. For each such deb entry the same
# entry is written as deb-src for CODENAME alone: one-line entries to
# OUT_DIR/vmkovra-src.list (options kept), deb822 stanzas to
# OUT_DIR/vmkovra-src.sources (every field kept but Types and Suites). When
# a deb-src entry of the release is configured already it writes nothing.
#
# When no entry is the release's (an alias apt has no release file for
# yet), the deb-src entry is derived in the same way from the machine's
# Debian deb entries: those of Debian's release aliases (oldstable, stable,
# ... and their -updates and -backports suites; the security archive has
# no suite of the release itself), unless the release files give them
# another origin. It says so on one line. Fails, writing nothing, when
# there is no such entry either.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 APT_DIR LISTS_DIR CODENAME OUT_DIR" >&2; exit 2; }
apt=$1 lists=$2 codename=$3 out=$4

shopt -s nullglob
one_line=() deb822=()
[ -f "$apt/sources.list" ] && one_line+=("$apt/sources.list")
for f in "$apt"/sources.list.d/*.list; do
  [ "$(basename "$f")" = vmkovra-src.list ] || one_line+=("$f")
done
for f in "$apt"/sources.list.d/*.sources; do
  [ "$(basename "$f")" = vmkovra-src.sources ] || deb822+=("$f")
done

list=$(mktemp) sources=$(mktemp) releases=$(mktemp)
trap 'rm -f "$list" "$sources" "$releases"' EXIT

# "FILE SUITE CODENAME ORIGIN" of every release file apt keeps, FILE the
# name less its _InRelease or _Release (first field of each name: the
# file's header; the signature's armour lines hold none).
release_files=("$lists"/*Release)
[ ${#release_files[@]} -eq 0 ] || awk '
  function flush() {
    if (suite != "") print file, suite, (code == "" ? "-" : code), (origin == "" ? "-" : origin)
  }
  FNR == 1 {
    flush(); suite = code = origin = ""
    file = FILENAME; sub(/.*\//, "", file); sub(/_(In)?Release$/, "", file)
  }
  /^Suite:/ && suite == "" { suite = $2 }
  /^Codename:/ && code == "" { code = $2 }
  /^Origin:/ && origin == "" { origin = $2 }
  END { flush() }' "${release_files[@]}" >"$releases"

# Shared by both formats: which entries are used.
#   mode "release": those naming CODENAME, or an alias that a release file
#   resolves to it;
#   mode "debian" (the fallback): those naming a Debian release alias,
#   unless the entry's own release file gives another origin.
# take(uri, suite) says whether an entry of that URI and suite is used.
suite_rules='
  BEGIN {
    while ((getline l < releases) > 0) {
      split(l, r, " ")
      resolves[r[2], r[3]] = 1
      origin_of[r[1]] = r[4]
    }
    split("oldoldstable oldstable stable testing unstable", a, " ")
    for (i in a) debian_alias[a[i]] = 1
    quoted = "\\|{}[]<>\"^~_=!@#$%&*"
    split("5c 7c 7b 7d 5b 5d 3c 3e 22 5e 7e 5f 3d 21 40 23 24 25 26 2a", hex, " ")
  }
  # The name apt gives the files of URI/dists/SUITE in its lists directory.
  function list_name(uri, s,   t, out, i, c, k) {
    sub(/^[a-z0-9+.-]*:\/\//, "", uri)
    sub(/^[^\/]*@/, "", uri)
    sub(/\/+$/, "", uri)
    t = uri "/dists/" s
    out = ""
    for (i = 1; i <= length(t); i++) {
      c = substr(t, i, 1)
      k = index(quoted, c)
      out = out (k ? "%" hex[k] : c == "/" ? "_" : c)
    }
    return out
  }
  function take(uri, s,   base, f) {
    if (mode == "release") return s == codename || (s, codename) in resolves
    base = s
    sub(/-(updates|backports)$/, "", base)
    if (!(base in debian_alias)) return 0
    f = list_name(uri, s)
    return !(f in origin_of) || origin_of[f] == "Debian"
  }'

# One-line entries: "deb [options] URI SUITE COMPONENT...". Prints the
# derived lines; a configured deb-src line of the release prints "have-src".
one_line_src() {
  awk -v codename="$codename" -v releases="$releases" -v mode="$1" "$suite_rules"'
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
      if (n < 2 || !take(f[1], f[2])) next
      if ($1 == "deb-src") { if (mode == "release") print "have-src"; next }
      entry = "deb-src " opts f[1] " " codename
      for (i = 3; i <= n; i++) entry = entry " " f[i]
      if (!seen[entry]++) print entry
    }' "${@:2}"
}

# deb822 stanzas. Prints the derived stanzas, blank-line separated; a
# configured deb-src stanza of the release prints "have-src".
deb822_src() {
  awk -v codename="$codename" -v releases="$releases" -v mode="$1" "$suite_rules"'
    function field(line) { sub(/:.*/, "", line); return tolower(line) }
    function value(line) { sub(/^[^:]*:[ \t]*/, "", line); return line }
    function has(list, word,   n, w, i) {
      n = split(list, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function takes_any(uris, suites,   nu, u, ns, w, i, j) {
      nu = split(uris, u, /[ \t]+/)
      ns = split(suites, w, /[ \t]+/)
      for (i = 1; i <= nu; i++)
        for (j = 1; j <= ns; j++)
          if (u[i] != "" && w[j] != "" && take(u[i], w[j])) return 1
      return 0
    }
    function flush(   i, name, stanza) {
      if (n && tolower(enabled) != "no" && takes_any(uris, suites)) {
        if (has(types, "deb-src") && mode == "release") print "have-src"
        else if (has(types, "deb")) {
          stanza = ""
          for (i = 1; i <= n; i++) {
            if (line[i] !~ /^[ \t]/) name = field(line[i])
            if (name == "types") { if (line[i] !~ /^[ \t]/) stanza = stanza "Types: deb-src\n" }
            else if (name == "suites") { if (line[i] !~ /^[ \t]/) stanza = stanza "Suites: " codename "\n" }
            else stanza = stanza line[i] "\n"
          }
          if (!seen[stanza]++) {
            if (printed++) print ""
            printf "%s", stanza
          }
        }
      }
      n = 0; types = uris = suites = enabled = cur = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      line[++n] = $0
      if ($0 !~ /^[ \t]/) { cur = field($0); v = value($0) } else v = $0
      if (cur == "types") types = types " " v
      else if (cur == "uris") uris = uris " " v
      else if (cur == "suites") suites = suites " " v
      else if (cur == "enabled") enabled = v
    }
    END { flush() }' "${@:2}"
}

derive() { # mode
  [ ${#one_line[@]} -eq 0 ] || one_line_src "$1" "${one_line[@]}" >"$list"
  [ ${#deb822[@]} -eq 0 ] || deb822_src "$1" "${deb822[@]}" >"$sources"
}

derive release
if grep -qx have-src "$list" "$sources"; then
  exit 0
fi
if [ ! -s "$list" ] && [ ! -s "$sources" ]; then
  derive debian
  if [ ! -s "$list" ] && [ ! -s "$sources" ]; then
    echo "deb-src: no deb entry for the suite $codename, an alias of it or a Debian release alias" \
         "(stable, oldstable, ...) in $apt/sources.list or $apt/sources.list.d;" \
         "configure one, or a deb-src entry for $codename" >&2
    exit 1
  fi
  echo "deb-src: no deb entry names $codename or an alias apt's release files resolve to it;" \
       "deriving the deb-src entry for $codename from the machine's Debian deb entries" >&2
fi
mkdir -p "$out"
[ ! -s "$list" ] || cp "$list" "$out/vmkovra-src.list"
[ ! -s "$sources" ] || cp "$sources" "$out/vmkovra-src.sources"
