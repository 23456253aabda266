#!/usr/bin/env bash
# Boot-time benchmark: boots the image carrying the large kernel proper
# through the test loader under QEMU (TCG) and reports the time from the
# loader's jump into the image to the kernel proper's entry, beside the time
# of the same inflate on the host, and their ratio.
#
#   tools/bench-boot.sh [BOOTS]      (default 3; the fastest boot counts)
#
# The loader stores the time-stamp counter just before its jump in a
# setup_data record of a private type; the kernel proper reads the counter
# at its entry and prints the difference (kfact: boot_tsc_cycles). Under TCG
# the guest's counter runs at the host's rate, which vmk_bench_inflate
# measures. Builds in build-bench (VMK_LARGE_KERNEL=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
boots="${1:-3}"

tools/setup.sh >/dev/null
cmake -S . -B build-bench -G Ninja -DVMK_LARGE_KERNEL=ON >/dev/null
cmake --build build-bench --target vmkovra testloader vmk_bench_inflate >/dev/null

host=$(build-bench/tools/bench_inflate/vmk_bench_inflate build-bench/generated/payload.gz)
inflate_s=$(sed -n 's/.*inflate_seconds=\([0-9.]*\).*/\1/p' <<<"$host")
out_bytes=$(sed -n 's/.*output_bytes=\([0-9]*\).*/\1/p' <<<"$host")
tsc_hz=$(sed -n 's/.*tsc_hz=\([0-9]*\).*/\1/p' <<<"$host")

report=$(python3 tests/handover/qemu_boot.py --image build-bench/vmkovra \
  --loader build-bench/tests/loader/testloader.elf --loader-opts tsc --mem 1G \
  --append "kcheck.path=boot64" --expect pass --show --repeat "$boots" --jobs 1)
cycles=$(sed -n 's/^kfact: boot_tsc_cycles=\([0-9]*\)$/\1/p' <<<"$report" | sort -n | head -1)
if [ -z "$cycles" ]; then
  echo "bench-boot: no boot_tsc_cycles in the kernel proper's report" >&2
  grep -E '^boot [0-9]+/' <<<"$report" >&2 || true
  exit 1
fi

python3 - "$cycles" "$tsc_hz" "$inflate_s" "$out_bytes" "$boots" <<'PY'
import sys
cycles, hz, inflate, size, boots = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
boot = cycles / hz
print("payload: %.1f MiB inflated" % (size / 2**20))
print("boot, loader jump to kernel entry (QEMU TCG, fastest of %s): %8.1f ms  (%d TSC cycles at %.3f GHz)"
      % (boots, boot * 1e3, cycles, hz / 1e9))
print("inflate of the same payload on the host:                %8.1f ms" % (inflate * 1e3))
print("ratio boot / host inflate:                               %8.1f" % (boot / inflate))
PY
