#!/usr/bin/env bash
# The analyser reading a capture through a named pipe against the same analyser reading the
# file itself, for this tree's build and a reference build (--ref), in alternating rounds.
#
#   bench/pipe_reader.sh --ref OLD/flowanalyzer [--cores 10,11,12] [--reps 5]
#                        [--capture /work/benchdata/B.pcap] [--build build] [--feeder pad|kernel]
#
# The pipe is fed as flowanalyzer-analyse feeds it: this tree's padding tool (pad), or the
# kernel (send_file.py: sendfile, 1 MiB pipe buffer; kernel), the same feeder for both
# analysers. Every figure is warm: the run measured is the second of two runs of the same
# command in a row. Each run prints the analyser's wall, user and system seconds, voluntary
# and involuntary context switches and peak RSS, and the wall of the whole run (feeder
# included); the end gives the medians and ranges.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cores=10,11,12
reps=5
capture=/work/benchdata/B.pcap
ref=""
build=$root/build
feeder=pad
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --capture) capture=$(readlink -f "$2"); shift 2 ;;
    --ref) ref=$(readlink -f "$2"); shift 2 ;;
    --build) build=$(readlink -f "$2"); shift 2 ;;
    --feeder) feeder=$2; shift 2 ;;
    *) echo "pipe_reader.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$ref" ] || { echo "pipe_reader.sh: --ref OLD/flowanalyzer is needed" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || apt-get install -y -qq time >/dev/null
new=$build/flowanalyzer
case $feeder in
  pad) feed=("$build/flowanalyzer-pad" --report /dev/null --) ;;
  kernel) feed=("$here/send_file.py") ;;
  *) echo "pipe_reader.sh: --feeder pad or kernel" >&2; exit 2 ;;
esac
run=$(mktemp -d /tmp/pipe-reader.XXXXXX)
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/ml" "$run/packets"
cp -r "$root/tests/data/model" "$run/ml/parameters"
cat "$capture" > /dev/null  # into the page cache

# One run: prints "total_wall_ms analyser_wall user sys voluntary involuntary rss_kib".
one() {
  local analyser=$1 kind=$2
  rm -rf "$run/flowOutput" "$run/packets/c.pcap"
  local t0 t1 a
  if [ "$kind" = file ]; then
    ln -s "$capture" "$run/packets/c.pcap"
  else
    mkfifo "$run/packets/c.pcap"
  fi
  t0=$(date +%s%N)
  (cd "$run" && taskset -c "$cores" /usr/bin/time -f "%e %U %S %w %c %M" -o "$run/a.time" \
    "$analyser" -ifLiveCapture=false -fname=c -maxNumPackets=0 2>/dev/null) &
  a=$!
  if [ "$kind" = pipe ]; then
    taskset -c "$cores" "${feed[@]}" "$capture" "$run/packets/c.pcap" 2>/dev/null
  fi
  wait $a
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000000 )) $(cat "$run/a.time")"
}

measure() {  # label analyser kind: a warm-up run, then the measured one
  one "$2" "$3" > /dev/null
  echo "$1 $(one "$2" "$3")"
}

echo "capture: $capture; cores $cores; feeder $feeder; load: $(cut -d' ' -f1-3 /proc/loadavg)"
results=$run/results
: > "$results"
for r in $(seq 1 "$reps"); do
  order=(new-file ref-file new-pipe ref-pipe)
  if [ $((r % 2)) -eq 0 ]; then order=(ref-pipe new-pipe ref-file new-file); fi
  for k in "${order[@]}"; do
    case $k in
      new-file) measure "this-tree-file" "$new" file ;;
      ref-file) measure "reference-file" "$ref" file ;;
      new-pipe) measure "this-tree-pipe" "$new" pipe ;;
      ref-pipe) measure "reference-pipe" "$ref" pipe ;;
    esac | tee -a "$results"
  done
  echo "round $r done; load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo
echo "| run | analyser CPU s | user s | system s | analyser wall s | whole run wall s | context switches (vol + invol) | peak RSS MiB |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
python3 - "$results" <<'PYEOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, total, wall, user, sys_, vol, invol, rss = line.split()
    runs.setdefault(label, []).append(
        (float(user) + float(sys_), float(user), float(sys_), float(wall), int(total) / 1000,
         int(vol) + int(invol), int(rss) / 1024))
def cell(values, fmt):
    return (f"{fmt.format(statistics.median(values))} "
            f"({fmt.format(min(values))}–{fmt.format(max(values))})")
for label, rows in runs.items():
    cols = list(zip(*rows))
    print(f"| {label} | {cell(cols[0], '{:.2f}')} | {cell(cols[1], '{:.2f}')} | "
          f"{cell(cols[2], '{:.2f}')} | {cell(cols[3], '{:.2f}')} | {cell(cols[4], '{:.2f}')} | "
          f"{cell(cols[5], '{:.0f}')} | {statistics.median(cols[6]):.0f} |")
PYEOF
