#!/usr/bin/env bash
# Builds the decoder fuzzer with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz/ and runs it from the seed corpus for FUZZ_SECONDS (default 60). A crash,
# a sanitizer report or a broken invariant fails the script; the input that caused it is
# left in build-fuzz/ (crash-*, leak-*, timeout-*).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
out=build-fuzz
mkdir -p "$out/corpus"
cxx="${FUZZ_CXX:-clang++}"

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Werror -I. \
  fuzz/decoder_fuzz.cpp decoder/*.cpp capture/decodedPacket.cpp \
  pkg/packetAnalyzer/networkCommon.cpp logger/*.cpp textform/*.cpp -lpthread -o "$out/decoder_fuzz"

# The run's own corpus (new inputs found) lives in build-fuzz/corpus; the committed seeds
# are read but never written.
cd "$out"
log=decoder_fuzz.log
set +e
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ./decoder_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus ../fuzz/corpus >"$log" 2>&1
status=$?
set -e
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: decoder_fuzz failed (status $status); see $out/$log" >&2
  exit 1
fi
echo "fuzz: decoder_fuzz ran ${seconds}s without a finding"
