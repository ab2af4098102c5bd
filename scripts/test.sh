#!/usr/bin/env bash
# Runs every test: ctest for both architectures under Wine inside a fresh
# network namespace with its own Wine prefix, then removes it all again, also
# after a failure or an interrupt. Builds nothing (run.sh test builds first).
#   scripts/test.sh [--build-dir DIR] [--arch x64|x86] [ctest arguments...]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${VANTREL_BUILD_DIR:-$root/build}"
arches="x64 x86"
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --arch) arches=$2; shift 2 ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done
jobs=${VANTREL_TEST_JOBS:-6}

source "$root/scripts/netns.sh"
trap 'vt_end_run' EXIT
trap 'vt_log "interrupted"; exit 130' INT TERM

vt_start_run || { vt_log "cannot create the test namespace"; exit 1; }
# A small disk for the full-disk tests, reached from Wine through Z:. Mounted
# before the wineserver starts: it opens the files, and it sees only the
# mounts that existed when its mount namespace was made.
mkdir -p "$VT_DIR/mnt/small"
if mount -t tmpfs -o size=1m tmpfs "$VT_DIR/mnt/small" 2>/dev/null; then
  export VANTREL_SMALL_DISK="Z:${VT_DIR//\//\\}\\mnt\\small"
fi
vt_start_wine || { vt_log "cannot start Wine in the test namespace"; exit 1; }

export VANTREL_PC_NS="$VT_PC" VANTREL_PHONE_NS="$VT_PH" VANTREL_RUN_DIR="$VT_DIR"

status=0
for arch in $arches; do
  vt_canary "$build/$arch/tools/canary/canary.exe" || exit 1
done
for arch in $arches; do
  echo "=== tests for $arch ==="
  ip netns exec "$VT_PC" env WINEPREFIX="$WINEPREFIX" \
    ctest --test-dir "$build/$arch" -j "$jobs" --output-on-failure "${ctest_args[@]}" || status=1
done
# The phone simulator's native tests use loopback only; they run in the same
# namespace all the same.
if [ -f "$build/native/tools/phone/CTestTestfile.cmake" ]; then
  echo "=== native tests ==="
  ip netns exec "$VT_PC" ctest --test-dir "$build/native" -j "$jobs" --output-on-failure "${ctest_args[@]}" || status=1
fi
# End-to-end tests build a network of their own next to this run's (so they
# run in this mount namespace, not under ctest); only in a full run.
if [ ${#ctest_args[@]} -eq 0 ] && [ -f "$root/tests/e2e/e2e.sh" ]; then
  for arch in $arches; do
    bash "$root/tests/e2e/e2e.sh" --arch "$arch" --build-dir "$build" || status=1
  done
fi
exit $status
