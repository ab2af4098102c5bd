#!/usr/bin/env bash
# Packs the deliverables into out/vantrel-<version>.zip (version from the root
# CMakeLists.txt): both plug-in DLLs, the command-line host for both
# architectures, README.md, and docs/protocol.md when present. The phone side
# goes into a second zip, out/vantrel-phone-<version>.zip: the static
# vantrel-phone (and vantrel-phone-check when built) for x86_64, aarch64 and
# armv7 Linux, with tools/phone/README.md as its README.
# Builds nothing (run.sh package builds first).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

version=$(sed -n 's/^project(vantrel VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
name="vantrel-$version"

# Each file with the machine type it must have, so that a mixed-up or stale
# build cannot slip into the wrong folder of the package.
check_machine() {  # file expected-format
  local format
  format=$(x86_64-w64-mingw32-objdump -f "$1" 2>/dev/null | sed -n 's/.*file format \(.*\)$/\1/p')
  [ "$format" = "$2" ] || { echo "package: $1 is '${format:-not a PE file}', expected $2" >&2; exit 1; }
}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name"
for arch in x64 x86; do
  format=pei-x86-64
  [ "$arch" = x86 ] && format=pei-i386
  mkdir -p "$stage/$name/$arch"
  for file in vantrel.dll vantrel-cli.exe; do
    [ -f "dist/$arch/$file" ] || { echo "package: dist/$arch/$file is missing; build first (./run.sh build)" >&2; exit 1; }
    check_machine "dist/$arch/$file" "$format"
    cp "dist/$arch/$file" "$stage/$name/$arch/"
  done
done
cp README.md "$stage/$name/"
if [ -f docs/protocol.md ]; then
  mkdir -p "$stage/$name/docs"
  cp docs/protocol.md "$stage/$name/docs/"
fi
[ -f tools/cli/README.md ] && cp tools/cli/README.md "$stage/$name/vantrel-cli.md"

# Each phone program: an ELF file of its machine, linked statically (no
# program interpreter), so that it runs on a phone without any library.
check_phone_program() {  # file expected-machine
  local machine
  machine=$(readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p')
  [ "$machine" = "$2" ] || { echo "package: $1 is for '${machine:-not an ELF file}', expected $2" >&2; exit 1; }
  if readelf -l "$1" | grep -q 'INTERP'; then
    echo "package: $1 is not linked statically" >&2
    exit 1
  fi
}

phone_name="vantrel-phone-$version"
mkdir -p "$stage/$phone_name"
for arch in x86_64 aarch64 armv7; do
  case $arch in
    x86_64) machine="Advanced Micro Devices X86-64" ;;
    aarch64) machine=AArch64 ;;
    armv7) machine=ARM ;;
  esac
  [ -f "dist/phone/$arch/vantrel-phone" ] || {
    echo "package: dist/phone/$arch/vantrel-phone is missing; build first (./run.sh build)" >&2
    exit 1
  }
  mkdir -p "$stage/$phone_name/$arch"
  for file in vantrel-phone vantrel-phone-check; do
    [ -f "dist/phone/$arch/$file" ] || continue
    check_phone_program "dist/phone/$arch/$file" "$machine"
    cp "dist/phone/$arch/$file" "$stage/$phone_name/$arch/"
  done
done
cp tools/phone/README.md "$stage/$phone_name/README.md"

mkdir -p out
for zip_name in "$name" "$phone_name"; do
  rm -f "out/$zip_name.zip"
  (cd "$stage" && zip -q -X -r "$root/out/$zip_name.zip" "$zip_name")
  echo "Packed out/$zip_name.zip:"
  python3 -c '
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    if not i.is_dir(): print("  %s  (%d bytes)" % (i.filename, i.file_size))
' "out/$zip_name.zip"
done
