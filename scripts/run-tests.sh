#!/usr/bin/env bash
# Builds quietly, then runs the tests of a build: first every test but the live-capture ones
# (ctest -LE live, the quick loop), then the live ones (ctest -L live), saying what they wait
# for while they run. The terminal gets one line per stage, the failures with their output and
# ctest's summary; the whole build and test output goes to BUILD_DIR/logs/.
#
#   scripts/run-tests.sh [BUILD_DIR] [JOBS]
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
logs=$build/logs
mkdir -p "$logs"

# The build as a stage of its own: on failure its compiler messages, otherwise one line.
echo "Building (log: $logs/build.log) ..."
if ! env -u MAKEFLAGS -u MAKELEVEL cmake --build "$build" -j "$jobs" >"$logs/build.log" 2>&1; then
  grep -E -A3 'error|Error|undefined reference' "$logs/build.log" | head -60 || true
  echo "The build failed: $logs/build.log"
  exit 1
fi

# ctest without a line per passing test: what failed (with its output) and the summary.
# Keeps ctest's status.
run_ctest() {
  local log=$1
  shift
  local status=0
  (cd "$build" && ctest --output-on-failure -j "$jobs" "$@") >"$log" 2>&1 || status=$?
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$|^Test project |^ *Start +[0-9]+: ' \
    "$log" | sed '/^$/N;/^\n$/D' || true
  return "$status"
}

status=0
echo "Tests but the live-capture ones (ctest -LE live; log: $logs/tests.log) ..."
run_ctest "$logs/tests.log" -LE live || status=$?

echo
echo "Live-capture tests (label live; log: $logs/tests-live.log): they capture in network"
echo "namespaces of their own. At low traffic the kernel hands captured packets over when its"
echo "30 s block timer runs out, so each of them waits up to about 30 s at a time; 'ctest -LE"
echo "live' skips them."
run_ctest "$logs/tests-live.log" -L live &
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
live=0
wait "$tests" || live=$?
[ "$status" -ne 0 ] || status=$live
exit "$status"
