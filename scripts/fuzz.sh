#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/<name>_fuzz.cpp) with CMake in build-fuzz/ (clang; the
# libraries instrumented like the targets, with AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each from its seeds (fuzz/corpus/<name>/) with its dictionary (fuzz/<name>.dict).
#
# FUZZ_SECONDS (default 360) is the wall time of the runs. The targets share FUZZ_JOBS cores
# (default: all of them) in equal parts: each gets FUZZ_SECONDS * FUZZ_JOBS / targets seconds,
# a part split over two cores where a core's time runs out. Any crash, sanitizer report,
# leak, timeout or broken invariant fails the script; the input that caused it is left in
# build-fuzz/findings/<name>/, the log in build-fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-360}"
jobs="${FUZZ_JOBS:-$(nproc)}"
out="${FUZZ_BUILD:-build-fuzz}"

CC="${FUZZ_CC:-clang}" CXX="${FUZZ_CXX:-clang++}" cmake -S . -B "$out" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOWANALYZER_FUZZ=ON -DFLOWANALYZER_TESTS=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target fuzz_targets

targets=()
for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  targets+=("${name%_fuzz}")
done
share=$((seconds * jobs / ${#targets[@]}))
[ "$share" -ge 1 ] || share=1


# Lays the targets' parts end to end over the cores: "core target seconds", one a line.
plan() {
  local core=0 room=$seconds t left take
  for t in "${targets[@]}"; do
    left=$share
    while [ "$left" -gt 0 ]; do
      take=$((left < room ? left : room))
      echo "$core $t $take"
      left=$((left - take))
      room=$((room - take))
      if [ "$room" -eq 0 ]; then
        core=$(((core + 1) % jobs))
        room=$seconds
      fi
    done
  done
}

run_part() {  # target seconds log
  local t=$1 secs=$2 log=$3 dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  # Packet sequences are kept short: a burst makes a big table out of a few bytes.
  local maxLen=4096
  [ "$t" = flow_table ] && maxLen=1024
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  # The run's own corpus (new inputs found) is the first directory; the seeds are only read.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/fuzz/${t}_fuzz" -max_total_time="$secs" -max_len="$maxLen" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/findings/$t/" "${dict[@]}" \
    "$out/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
}

rm -rf "$out/logs"
mkdir -p "$out/logs"
plan >"$out/logs/plan"
for ((core = 0; core < jobs; core++)); do
  (
    while read -r c t secs; do
      [ "$c" -eq "$core" ] || continue
      log="$out/logs/$t.$core.log"
      if ! run_part "$t" "$secs" "$log"; then
        echo "$t" >>"$out/logs/failed"
      fi
    done <"$out/logs/plan"
  ) &
done
wait

total=0
allSecs=0
for t in "${targets[@]}"; do
  runs=0
  secs=0
  for log in "$out/logs/$t".*.log; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    runs=$((runs + ${n:-0}))
  done
  while read -r c name s; do
    [ "$name" = "$t" ] && secs=$((secs + s))
  done <"$out/logs/plan"
  total=$((total + runs))
  allSecs=$((allSecs + secs))
  printf 'fuzz: %-12s %5ss %12s runs\n' "$t" "$secs" "$runs"
done
printf 'fuzz: %-12s %5ss %12s runs\n' total "$allSecs" "$total"

if [ -f "$out/logs/failed" ]; then
  while IFS= read -r t; do
    for log in "$out/logs/$t".*.log; do
      if grep -q -E 'ERROR|invariant broken|Test unit written' "$log"; then tail -n 60 "$log"; fi
    done
    echo "fuzz: $t failed; the input is in $out/findings/$t/, the log in $out/logs/" >&2
  done < <(sort -u "$out/logs/failed")
  exit 1
fi
echo "fuzz: every target ran without a finding"
