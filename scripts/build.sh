#!/usr/bin/env bash
# Builds both DLLs (and their tests and tools) and the native phone simulator.
# Results: dist/x64/vantrel.dll, dist/x86/vantrel.dll, dist/native/vantrel-phone.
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
echo "Built: dist/x64/vantrel.dll dist/x86/vantrel.dll"
