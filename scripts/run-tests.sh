#!/usr/bin/env bash
# Runs the tests of a build: first every test but the live-capture ones (ctest -LE live, the
# quick loop), then the live ones (ctest -L live), saying what they wait for while they run.
#
#   scripts/run-tests.sh [BUILD_DIR] [JOBS]
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
cd "$build"

ctest --output-on-failure -j "$jobs" -LE live

echo
echo "Live-capture tests (label live): they capture in network namespaces of their own. At"
echo "low traffic the kernel hands captured packets over when its 30 s block timer runs out,"
echo "so each of them waits up to about 30 s at a time; 'ctest -LE live' skips them."
ctest --output-on-failure -j "$jobs" -L live &
tests=$!
started=$SECONDS
while kill -0 "$tests" 2>/dev/null; do
  for _ in $(seq 20); do
    sleep 1
    kill -0 "$tests" 2>/dev/null || break
  done
  if kill -0 "$tests" 2>/dev/null; then
    echo "  ... live tests still waiting for the kernel's block timer ($((SECONDS - started)) s)"
  fi
done
wait "$tests"
