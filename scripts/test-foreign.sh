#!/usr/bin/env bash
# Tests of the phone side as released (dist/phone/<arch>/vantrel-phone): the
# static builds' own tests labelled static-build, the protocol tests among
# them, with the aarch64 and armv7 builds under qemu-user (which has no
# openat2, so the phone confines paths by its walk there); then discovery,
# pairing and copies through the plug-in against the aarch64 and armv7
# builds (tests/e2e/e2e.sh --phone-arch), in a full run only.
# Runs inside a run of scripts/test.sh (VT_RUN, VT_DIR and VT_PC set), which
# counts the results from $VT_DIR/foreign-*.log.
#   scripts/test-foreign.sh --build-dir DIR --arch x64|x86 [ctest arguments...]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${VANTREL_BUILD_DIR:-$root/build}"
arch=x64
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    *) ctest_args+=("$1"); shift ;;
  esac
done
[ -n "${VT_RUN:-}" ] && [ -d "${VT_DIR:-}" ] && [ -n "${VT_PC:-}" ] || {
  echo "test-foreign: run by scripts/test.sh, inside its namespaces" >&2
  exit 2
}
jobs=${VANTREL_TEST_JOBS:-6}

status=0
for phone_arch in x86_64 aarch64 armv7; do
  dir="$build/linux-$phone_arch"
  if [ ! -f "$dir/CTestTestfile.cmake" ]; then
    echo "test-foreign: $dir is missing; build first (bash scripts/build.sh)" >&2
    status=1
    continue
  fi
  echo "=== tests of the static $phone_arch phone build ==="
  ip netns exec "$VT_PC" ctest --test-dir "$dir" -j "$jobs" --output-on-failure -L static-build "${ctest_args[@]}" \
    | tee "$VT_DIR/foreign-ctest-$phone_arch.log"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
done
if [ ${#ctest_args[@]} -eq 0 ]; then
  for phone_arch in aarch64 armv7; do
    bash "$root/tests/e2e/e2e.sh" --arch "$arch" --build-dir "$build" --phone-arch "$phone_arch" \
      | tee "$VT_DIR/foreign-e2e-$phone_arch.log"
    [ "${PIPESTATUS[0]}" = 0 ] || status=1
  done
fi
echo "static phone builds: tested in ${SECONDS} s"
exit $status
