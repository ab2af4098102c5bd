#!/usr/bin/env bash
# Builds both DLLs (and their tests and tools) and the native phone simulator.
# Results: dist/x64/vantrel.dll, dist/x86/vantrel.dll, dist/native/vantrel-phone,
# and the static phone side dist/phone/<x86_64|aarch64|armv7>/vantrel-phone.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${VANTREL_BUILD_DIR:-$root/build}"
jobs=$(nproc)

for arch in x64 x86; do
  cmake -S "$root" -B "$build/$arch" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/$arch" -j "$jobs" -- --no-print-directory
  mkdir -p "$root/dist/$arch"
  cp "$build/$arch/vantrel.dll" "$root/dist/$arch/vantrel.dll"
  [ -f "$build/$arch/tools/cli/vantrel-cli.exe" ] && cp "$build/$arch/tools/cli/vantrel-cli.exe" "$root/dist/$arch/"
done
if [ -f "$root/tools/phone/CMakeLists.txt" ]; then
  cmake -S "$root" -B "$build/native" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/native" -j "$jobs" -- --no-print-directory
  mkdir -p "$root/dist/native"
  cp "$build/native/tools/phone/vantrel-phone" "$root/dist/native/"
  [ -f "$build/native/tools/phonecheck/vantrel-phone-check" ] && cp "$build/native/tools/phonecheck/vantrel-phone-check" "$root/dist/native/"
fi
# The phone side as released: static, for phones, boards and other Linux
# machines, built with the same sources and tests (the foreign ones run under
# qemu-user in scripts/test-foreign.sh).
if [ -f "$root/tools/phone/CMakeLists.txt" ]; then
  for arch in x86_64 aarch64 armv7; do
    cmake -S "$root" -B "$build/linux-$arch" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$arch-linux.cmake" \
          -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build/linux-$arch" -j "$jobs" -- --no-print-directory
    mkdir -p "$root/dist/phone/$arch"
    cp "$build/linux-$arch/tools/phone/vantrel-phone" "$root/dist/phone/$arch/"
    checker="$build/linux-$arch/tools/phonecheck/vantrel-phone-check"
    if [ -f "$checker" ]; then cp "$checker" "$root/dist/phone/$arch/"; fi
  done
  echo "Built: dist/phone/x86_64, dist/phone/aarch64 and dist/phone/armv7"
fi
echo "Built: dist/x64/vantrel.dll dist/x86/vantrel.dll"
