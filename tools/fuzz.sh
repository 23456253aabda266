#!/usr/bin/env bash
# Runs the fuzz targets (tests/fuzz) of the clang build in build/fuzz.
#
#   tools/fuzz.sh [TARGET] [SECONDS]
#       Builds the targets and runs TARGET (default: every target) for
#       SECONDS (default 60) on all cores but two; with every target they
#       run side by side and share the cores. New inputs go to
#       build/fuzz/corpus/<target>, crashing inputs to
#       build/fuzz/artifacts/<target>/. Ends with each target's executions,
#       coverage and the crashes this run found (those kept from earlier
#       runs are counted apart), and exits non-zero when this run found one.
#   tools/fuzz.sh --ctest FUZZ_BUILD_DIR SEEDS_DIR TARGET SECONDS
#       One short run of TARGET from its seeds on one core (as CTest runs
#       it); fails on the first crash.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tree_corpus="$root/tests/fuzz/corpus"

corpus_dirs() { # target seeds_dir -> the read-only seed directories
  local t=$1 seeds=$2
  [ -d "$tree_corpus/$t" ] && echo "$tree_corpus/$t"
  [ -d "$seeds/$t" ] && echo "$seeds/$t"
  return 0
}

if [ "${1:-}" = "--ctest" ]; then
  fb=$2 seeds=$3 t=$4 secs=$5
  bin="$fb/tests/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz target $bin not built"; exit 1; }
  work="$fb/ctest/$t"
  rm -rf "$work"
  mkdir -p "$work/new" "$work/artifacts"
  mapfile -t dirs < <(corpus_dirs "$t" "$seeds")
  exec "$bin" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/new" "${dirs[@]}"
fi

target=${1:-all}
secs=${2:-60}
build="$root/build"
fb="$build/fuzz"
seeds="$build/fuzz-seeds"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
# The main build configures the fuzz build only with clang's fuzzer runtime
# at hand (and VMK_FUZZ_BUILD on).
if ! ninja -C "$build" -t query fuzz_build >/dev/null 2>&1; then
  if grep -q '^VMK_FUZZ_BUILD:BOOL=OFF$' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "fuzz: the fuzz build is turned off in $build (VMK_FUZZ_BUILD=OFF);" \
         "configure with -DVMK_FUZZ_BUILD=ON (tools/setup.sh installs clang's fuzzer runtime)" >&2
  else
    echo "fuzz: no fuzz build in $build: clang with its fuzzer runtime (libclang_rt.fuzzer) was not found;" \
         "run tools/setup.sh and configure again, or configure with -DVMK_FUZZ_BUILD=OFF to build without the fuzz targets" >&2
  fi
  exit 2
fi
cmake --build "$build" --target fuzz_build fuzz_seeds

targets=()
if [ "$target" = all ]; then
  for f in "$fb"/tests/fuzz/fuzz_*; do
    [ -x "$f" ] && targets+=("${f##*/fuzz_}")
  done
else
  targets=("$target")
fi
cores=$(( $(nproc) - 2 ))
[ "$cores" -ge 1 ] || cores=1
n=${#targets[@]}

# Crash files older than this mark were kept from earlier runs.
mkdir -p "$fb/logs"
mark="$fb/logs/.run-start"
touch "$mark"
pids=()
i=0
for t in "${targets[@]}"; do
  bin="$fb/tests/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzz target $t"; exit 2; }
  # The cores are shared out; the first (cores mod n) targets get one more.
  workers=$(( cores / n ))
  [ $i -lt $(( cores % n )) ] && workers=$(( workers + 1 ))
  [ "$workers" -ge 1 ] || workers=1
  mkdir -p "$fb/corpus/$t" "$fb/artifacts/$t" "$fb/logs"
  mapfile -t dirs < <(corpus_dirs "$t" "$seeds")
  echo "fuzz: $t for ${secs}s on $workers core(s)"
  (cd "$fb/logs" && "$bin" -fork="$workers" -ignore_crashes=1 -max_total_time="$secs" -timeout=20 \
      -rss_limit_mb=2048 -artifact_prefix="$fb/artifacts/$t/" "$fb/corpus/$t" "${dirs[@]}" \
      > "$fb/logs/$t.log" 2>&1) &
  pids+=($!)
  i=$(( i + 1 ))
done
for p in "${pids[@]}"; do wait "$p" || true; done

found=0
for t in "${targets[@]}"; do
  last=$(grep -E '^#[0-9]+.*cov:' "$fb/logs/$t.log" | tail -1 || true)
  mapfile -t new < <(find "$fb/artifacts/$t" -type f -newer "$mark" | sort)
  older=$(find "$fb/artifacts/$t" -type f ! -newer "$mark" | wc -l)
  [ ${#new[@]} -eq 0 ] || found=1
  kept=""
  [ "$older" -eq 0 ] || kept=" ($older kept from earlier runs)"
  printf '%-18s %s  crashes: %s%s\n' "$t" "${last:-no stats (see $fb/logs/$t.log)}" "${#new[@]}" "$kept"
  for f in "${new[@]}"; do echo "  new crash: $f"; done
done
exit $found
