#!/usr/bin/env bash
# Builds the image and the three modules twice, in two fresh build trees at
# paths of different lengths, with one SOURCE_DATE_EPOCH and one build host,
# and compares the files byte for byte. Also checks that the build host given
# is the one the build-identification text in the image names.
#
#   reproducible_build.sh SOURCE_DIR WORK_DIR ZLIB_SRC CMAKE GENERATOR
#
# The trees are configured as Debug: only the host tools follow the build
# type (the image and the modules have flags of their own), and unoptimised
# host tools build in about half the time. The work directory is removed
# when the files agree and kept for inspection when they do not.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR ZLIB_SRC CMAKE GENERATOR" >&2; exit 2; }
src=$1 work=$2 zlib=$3 cmake=$4 generator=$5

export SOURCE_DATE_EPOCH=1700000000
host=reproducible-host
files=(vmkovra drivers/net/ethernet/5937/5937.ko drivers/net/dummy/dummy.ko crypto/q59/q59.ko)
trees=(one second-tree)

rm -rf "$work"
mkdir -p "$work"
for tree in "${trees[@]}"; do
  log="$work/$tree.log"
  if ! "$cmake" -S "$src" -B "$work/$tree" -G "$generator" -DCMAKE_BUILD_TYPE=Debug \
        -DVMK_ZLIB_SRC="$zlib" -DVMK_BUILD_HOST="$host" >"$log" 2>&1 ||
     ! "$cmake" --build "$work/$tree" -j4 \
        --target vmkovra module_5937 module_dummy module_q59 >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "reproducible_build: the build in $work/$tree failed" >&2
    exit 1
  fi
done

status=0
for f in "${files[@]}"; do
  if cmp -s "$work/${trees[0]}/$f" "$work/${trees[1]}/$f"; then
    echo "same: $f"
  else
    echo "reproducible_build: $f differs between the two builds:" >&2
    cmp -l "$work/${trees[0]}/$f" "$work/${trees[1]}/$f" 2>&1 | head -n 10 >&2 || true
    status=1
  fi
done
if ! grep -aqF "(vmkovra@$host)" "$work/${trees[0]}/vmkovra"; then
  echo "reproducible_build: the image does not name the build host $host" >&2
  status=1
fi
if [ $status -eq 0 ]; then
  rm -rf "$work"
  echo "reproducible_build: ${#files[@]} files identical in both builds"
fi
exit $status
