#!/usr/bin/env bash
# Packs the deliverables into out/vantrel-<version>.zip (version from the root
# CMakeLists.txt): both plug-in DLLs, the command-line host for both
# architectures, README.md, and docs/protocol.md when present.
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

mkdir -p out
rm -f "out/$name.zip"
(cd "$stage" && zip -q -X -r "$root/out/$name.zip" "$name")
echo "Packed out/$name.zip:"
python3 -c '
import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    if not i.is_dir(): print("  %s  (%d bytes)" % (i.filename, i.file_size))
' "out/$name.zip"
