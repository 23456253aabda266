#!/usr/bin/env bash
# Builds and runs the unpacker benchmark (decompress_and_load against plain
# inflate and memcpy). Extra arguments go to the benchmark binary: any of
# the benchmark library's flags; with --benchmark_repetitions the summary
# gives the medians of the repetitions, else the fastest run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
# The large payload of the kernel build; without it the benchmark generates
# a payload of its own.
cmake --build build --target bench_unpack payload_large
exec build/bench/bench_unpack --benchmark_enable_random_interleaving=true "$@"
