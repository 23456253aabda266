#!/usr/bin/env bash
# Fetches Debian's zlib source package and unpacks it into DEST (default
# build/zlib-src). The image's inflater is compiled from these sources with
# the boot code's flags; nothing of zlib is kept in the repository.
# Needs a deb-src entry for the main suite (tools/setup.sh adds one).
set -euo pipefail

dest=${1:-build/zlib-src}
if [ -f "$dest/inflate.c" ]; then
  exit 0
fi

parent=$(dirname "$dest")
mkdir -p "$parent"
work=$(mktemp -d "$parent/zlib-fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

cd "$work"
# The main suite's version is served from source; the security suite's is
# not, so ask for the pinned version first.
if ! apt-get source -qq zlib=1:1.2.13.dfsg-1 >/dev/null 2>log; then
  if ! apt-get source -qq zlib >/dev/null 2>>log; then
    cat log >&2
    echo "fetch-zlib: apt-get source zlib failed (is a deb-src entry configured? run tools/setup.sh)" >&2
    exit 1
  fi
fi

src=$(find . -mindepth 1 -maxdepth 1 -type d -name 'zlib-*' | head -n 1)
if [ -z "$src" ] || [ ! -f "$src/inflate.c" ]; then
  echo "fetch-zlib: the source package holds no inflate.c" >&2
  exit 1
fi
cd - >/dev/null
rm -rf "$dest"
mv "$work/$src" "$dest"
echo "fetch-zlib: zlib sources in $dest"
