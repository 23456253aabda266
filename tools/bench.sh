#!/usr/bin/env bash
# Builds and runs the unpacker benchmark (decompress_and_load against plain
# inflate and memcpy). Extra arguments go to the benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target bench_unpack
if cmake --build build --target help 2>/dev/null | grep -q '^payload_large:'; then
  cmake --build build --target payload_large
fi
exec build/bench/bench_unpack "$@"
