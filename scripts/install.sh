#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on Debian 12, as root.
# Every step is skipped when already done.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

for pkg in cmake make g++ g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 \
           binutils-mingw-w64-i686 wine wine64 iproute2 python3 zip procps vde-switch vde-wirefilter; do
  have_pkg "$pkg" || need+=("$pkg")
done
# The phone side's static builds for ARM, and the emulator their tests run under.
for pkg in g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static; do
  have_pkg "$pkg" || need+=("$pkg")
done
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need+=(wine32:i386)
  updated_arch=1
else
  have_pkg wine32:i386 || need+=(wine32:i386)
fi

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "install.sh: missing packages (${need[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "Installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}" >/dev/null
fi
