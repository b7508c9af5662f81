#!/usr/bin/env bash
# The front door end to end against the analyser's full run on the same capture: wall, CPU
# seconds and peak memory, the median of REPS warm runs of each (each measured run follows an
# unmeasured one of the same command; the two commands alternate), then the front door's whole
# process tree at its peak, once.
#
#   bench/frontdoor.sh BUILD CAPTURE [REPS]     (e.g. build bench/out/many-flows.pcap 3)
#
# The analyser runs in file mode on the capture as the front door pads it (the capture itself
# where it is not padded), with its log to a file; the front door (BUILD/flowanalyzer-analyse)
# writes every table and the report. Each run's outputs are removed before the other command
# runs (a run on the many-flows capture writes some 1.5 GB). The load average is printed
# before and after the runs; pin the script to cores with taskset for steadier figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
capture=$(readlink -f "$2")
reps=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/an/packets" "$work/an/ml"
ln -s "$root/ml/parameters" "$work/an/ml/parameters"
"$build/flowanalyzer-pad" --report "$work/pad.txt" "$capture" "$work/an/packets/run.pcap" \
  2>/dev/null
if grep -qx 'padded_to=0' "$work/pad.txt"; then  # a copy as it is: the capture itself
  ln -sf "$capture" "$work/an/packets/run.pcap"
fi

analyser() {
  rm -rf "$work/out"
  (cd "$work/an" && "$build/flowanalyzer" -ifLiveCapture=false -fname=run -maxNumPackets=0 \
    2>"$work/an/log.txt" >/dev/null)
}
frontdoor() {
  rm -rf "$work/out" "$work/an/log.txt" "$work/an/flowOutput"
  "$build/flowanalyzer-analyse" -o "$work/out" "$capture" >/dev/null
}
measure() {  # wall s, CPU s, peak RSS MB of one run of "$1", after one unmeasured run
  "$1"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" bash -c "$(declare -f "$1"); work=$work \
    build=$build capture=$capture $1"
  awk '{ printf "%.2f %.2f %.0f\n", $1, $2 + $3, $4 / 1024 }' "$work/time"
}
median() {  # the median (min-max) of the numbers on standard input
  sort -n | awk '{ v[NR] = $0 } END { printf "%s (%s-%s)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= reps; r++)); do
  measure analyser >>"$work/analyser"
  measure frontdoor >>"$work/frontdoor"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "capture: $capture ($(grep -E '^(packets|flows|padded_to)=' "$work/pad.txt" |
  tr '\n' ' '))"
echo "median (min-max) of $reps warm runs: wall s, CPU s, peak RSS MB of the largest process"
for what in analyser frontdoor; do
  printf '%-10s %s s wall, %s CPU s, %s MB\n' "$what" \
    "$(cut -d' ' -f1 "$work/$what" | median)" "$(cut -d' ' -f2 "$work/$what" | median)" \
    "$(cut -d' ' -f3 "$work/$what" | median)"
done
# The whole tree at its fullest, once (the front door forks writers): see tree_peak.py.
rm -rf "$work/out"
printf '%-10s %s\n' frontdoor "$(/usr/bin/python3 "$root/bench/tree_peak.py" -- \
  "$build/flowanalyzer-analyse" -o "$work/out" "$capture")"
