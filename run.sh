#!/usr/bin/env bash
# Vantrel's one entry point: ./run.sh build | test | demo [--shell] | bench | package
set -euo pipefail
cd "$(dirname "$0")"
command="${1:-}"
[ $# -gt 0 ] && shift
case "$command" in
  setup)   exec bash scripts/install.sh "$@" ;;
  build)   bash scripts/install.sh; exec bash scripts/build.sh "$@" ;;
  test)    bash scripts/install.sh; bash scripts/build.sh; exec bash scripts/test.sh "$@" ;;
  demo)    bash scripts/install.sh; bash scripts/build.sh; exec bash scripts/demo.sh "$@" ;;
  bench)   bash scripts/install.sh; bash scripts/build.sh; exec bash scripts/bench.sh "$@" ;;
  package) bash scripts/install.sh; bash scripts/build.sh; exec bash scripts/package.sh "$@" ;;
  *)
    echo "usage: ./run.sh build | test | demo [--shell] | bench | package" >&2
    exit 2 ;;
esac
