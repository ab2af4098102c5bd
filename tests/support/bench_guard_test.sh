#!/usr/bin/env bash
# A test program refuses to run outside the bench, shown in the ways a run by
# hand goes wrong, none of which can reach the real network:
#   1. no bench settings (started by hand): it ends before any socket;
#   2. a listener that answers with another token;
#   3. the program inside the PC namespace but its wineserver, where Wine
#      makes the sockets, in a fresh namespace with loopback only: the
#      interface list would still show the PC's addresses, the check refuses.
# Then, as the control, the same program runs inside the bench.
#   bench_guard_test.sh <bench_guard_test.exe>
set -u
exe=$1
if [ -z "${VANTREL_BENCH_TOKEN:-}" ] || [ ! -d "${VANTREL_RUN_DIR:-}" ] || [ ! -d "${VANTREL_PREFIX_TEMPLATE:-}" ]; then
  echo "bench_guard_test.sh: run it through scripts/test.sh" >&2
  exit 2
fi
work=$(mktemp -d "$VANTREL_RUN_DIR/guard-test.XXXXXX")
prefix="$work/prefix"
server_up=0
cleanup() {
  [ $server_up = 1 ] && WINEPREFIX="$prefix" timeout 60 wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

# expect_refusal CASE REASON: the last run ended with the refusal and REASON,
# and ran no test.
expect_refusal() {
  if [ "$rc" != 2 ] || ! grep -q "refusing to run outside the test bench" "$work/out" ||
     ! grep -q -- "$2" "$work/out" || grep -qE "^(ok|FAILED) |passed, " "$work/out"; then
    echo "FAILED $1: exit $rc, expected 2 with \"$2\":"
    sed 's/^/  | /' "$work/out"
    failures=$((failures + 1))
  else
    echo "ok     $1: $(grep -o 'refusing.*' "$work/out" | head -n 1)"
  fi
}

# run_program [ENV CHANGES...]: runs the program under env with them, its
# output in $work/out and its exit code in rc. Wine's launcher sometimes
# fails to create the process on a loaded machine ("ShellExecuteEx failed:
# Internal error"); the program never ran then, so it is started again.
run_program() {
  local attempt
  for attempt in 1 2 3 4 5; do
    rc=0
    env "$@" wine "$exe" </dev/null >"$work/out" 2>&1 || rc=$?
    grep -q "ShellExecuteEx failed: Internal error" "$work/out" || return 0
    sleep "$attempt"
  done
}

run_program -u VANTREL_BENCH_PORT -u VANTREL_BENCH_TOKEN
expect_refusal "started by hand" "are not set"

run_program VANTREL_BENCH_TOKEN=fedcba9876543210fedcba9876543210
expect_refusal "another token" "not with this run's token"

# A prefix of its own whose server is started in a new network namespace and
# stays there ("wineserver -p" returns once it serves).
cp -a "$VANTREL_PREFIX_TEMPLATE" "$prefix"
if unshare --net sh -c 'ip link set lo up && WINEPREFIX="$1" wineserver -p' sh "$prefix" </dev/null >/dev/null 2>&1; then
  server_up=1
  # Wine's services start with the first program and stay; not on our output.
  WINEPREFIX="$prefix" wine cmd /c exit </dev/null >/dev/null 2>&1
  run_program WINEPREFIX="$prefix"
  expect_refusal "wineserver outside the namespace" "does not answer"
else
  echo "FAILED wineserver outside the namespace: the server does not start in a new namespace"
  failures=$((failures + 1))
fi

run_program
if [ "$rc" = 0 ] && grep -q "passed, 0 failed" "$work/out"; then
  echo "ok     inside the bench: $(tail -n 1 "$work/out" | tr -d '\r')"
else
  echo "FAILED inside the bench: exit $rc"
  sed 's/^/  | /' "$work/out"
  failures=$((failures + 1))
fi
echo "$failures failed"
[ $failures = 0 ]
