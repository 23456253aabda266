#!/usr/bin/env bash
# Builds the fuzz build in DIR with the job count of the build that runs
# this step: ninja (or make) started with -j N runs the sub-build's ninja
# with -j N too, where it would otherwise start one job per core and two.
# Without a job count there, the sub-build takes ninja's own default.
#
#   sub_build.sh DIR
set -euo pipefail
dir=$1
jobs=
pid=$PPID
for _ in 1 2 3 4; do
  [ -r "/proc/$pid/cmdline" ] || break
  mapfile -d '' -t argv <"/proc/$pid/cmdline" || break
  case ${argv[0]##*/} in
    ninja | make | gmake)
      for ((i = 1; i < ${#argv[@]}; i++)); do
        case ${argv[i]} in
          -j) jobs=${argv[i + 1]:-} ;;
          --jobs=*) jobs=${argv[i]#--jobs=} ;;
          -j*) jobs=${argv[i]#-j} ;;
        esac
      done
      break ;;
  esac
  pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
  [ "${pid:-0}" -gt 1 ] || break
done
if [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  exec cmake --build "$dir" -j "$jobs"
fi
exec cmake --build "$dir"
