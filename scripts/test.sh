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

export VANTREL_PC_NS="$VT_PC" VANTREL_PHONE_NS="$VT_PH" VANTREL_RUN_DIR="$VT_DIR" VANTREL_PREFIX_TEMPLATE="$VT_TEMPLATE"

status=0
for arch in $arches; do
  vt_canary "$build/$arch/tools/canary/canary.exe" || exit 1
done
passed=0
failed=0
skipped=0
# Adds the counts of a ctest log ("N% tests passed, F tests failed out of T";
# ctest counts a skipped test among the passed and lists it as "(Skipped)").
count_ctest() {
  local line total bad skip
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$1" | tail -n 1)
  [ -n "$line" ] || return 0
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$1")
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
}
# With a selection, a stage whose tests all fall outside it is left out, and
# a selection that matches no test at all fails the run.
selected=0
has_tests() {
  local n
  n=$(ctest --test-dir "$1" -N "${ctest_args[@]}" 2>/dev/null | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
  [ "${n:-0}" -gt 0 ] || return 1
  selected=$((selected + n))
}
# Adds the counts of the last "NAME: N passed, M failed" line of a log.
count_summary() {
  local line
  line=$(grep -E "^[^ ]+: [0-9]+ passed, [0-9]+ failed" "$1" | tail -n 1)
  [ -n "$line" ] || return 0
  passed=$((passed + $(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')))
  failed=$((failed + $(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')))
}
# The phone simulator's native tests use loopback only; they run in the same
# namespace all the same.
if [ -f "$build/native/tools/phone/CTestTestfile.cmake" ] && has_tests "$build/native"; then
  echo "=== native tests (phone simulator) ==="
  ip netns exec "$VT_PC" ctest --test-dir "$build/native" -j "$jobs" --output-on-failure --no-tests=error "${ctest_args[@]}" \
    | tee "$VT_DIR/ctest-native.log" || status=1
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  count_ctest "$VT_DIR/ctest-native.log"
fi
# End-to-end tests build a network of their own next to this run's (so they
# run in this mount namespace, not under ctest); only in a full run.
if [ ${#ctest_args[@]} -eq 0 ] && [ -f "$root/tests/e2e/e2e.sh" ]; then
  for arch in $arches; do
    bash "$root/tests/e2e/e2e.sh" --arch "$arch" --build-dir "$build" | tee "$VT_DIR/e2e-$arch.log"
    [ "${PIPESTATUS[0]}" = 0 ] || status=1
    count_summary "$VT_DIR/e2e-$arch.log"
  done
fi
# The static phone builds for phones and boards, foreign ones under qemu-user.
if [ -f "$root/scripts/test-foreign.sh" ]; then
  bash "$root/scripts/test-foreign.sh" --build-dir "$build" --arch "${arches%% *}" "${ctest_args[@]}" || status=1
  for log in "$VT_DIR"/foreign-ctest-*.log; do [ -e "$log" ] && count_ctest "$log"; done
  for log in "$VT_DIR"/foreign-e2e-*.log; do [ -e "$log" ] && count_summary "$log"; done
fi
for arch in $arches; do
  has_tests "$build/$arch" || continue
  echo "=== tests for $arch ==="
  ip netns exec "$VT_PC" env WINEPREFIX="$WINEPREFIX" \
    ctest --test-dir "$build/$arch" -j "$jobs" --output-on-failure --no-tests=error "${ctest_args[@]}" \
    | tee "$VT_DIR/ctest-$arch.log"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
  count_ctest "$VT_DIR/ctest-$arch.log"
done
if [ $selected -eq 0 ]; then
  vt_log "no test matches the selection: ${ctest_args[*]}"
  status=1
fi
echo
for arch in $arches; do
  [ -f "$VT_DIR/ctest-$arch.log" ] || continue
  echo "$arch: $(grep -E 'tests passed, [0-9]+ tests? failed' "$VT_DIR/ctest-$arch.log" | tail -n 1)"
done
[ $status = 0 ] || [ $failed -gt 0 ] || failed=1
if [ $skipped -gt 0 ]; then
  echo "all: $passed passed, $failed failed, $skipped skipped"
else
  echo "all: $passed passed, $failed failed"
fi
exit $status
