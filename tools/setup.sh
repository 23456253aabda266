#!/usr/bin/env bash
# Installs everything the build, the tests and the QEMU boots need on a fresh
# Debian 12 machine. Safe to run again; it does nothing that is already done.
set -euo pipefail

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libdeflate-dev
  dpkg-dev
  qemu-system-x86 ovmf ovmf-ia32 seabios
  grub-common grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin xorriso mtools
  binutils sbsigntool openssl kmod gdb
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# zlib's inflate is built from Debian's own source package; apt-get source
# needs a deb-src entry for the release. Unless one is configured,
# tools/deb-src.sh derives it from the machine's own deb entries (same
# mirror and keyring, the release's codename as suite; entries that name
# the release by an alias count, as apt's release files resolve it); it is
# installed as vmkovra-src.list or .sources and kept up to date on every
# run.
need_src=0
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
lists=/var/lib/apt/lists
eval "$(apt-config shell lists Dir::State::Lists/d 2>/dev/null || true)"
src_dir=$(mktemp -d)
trap 'rm -rf "$src_dir"' EXIT
bash "$(dirname "$0")/deb-src.sh" /etc/apt "${lists%/}" "$codename" "$src_dir"
for ext in list sources; do
  want=$src_dir/vmkovra-src.$ext have=/etc/apt/sources.list.d/vmkovra-src.$ext
  if [ -f "$want" ]; then
    if ! cmp -s "$want" "$have"; then
      $SUDO install -m 644 "$want" "$have"
      need_src=1
    fi
  elif [ -e "$have" ]; then
    $SUDO rm -f "$have"
    need_src=1
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ $need_src -eq 1 ]; then
  $SUDO apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
