#!/usr/bin/env bash
# The front door's packet side: the padding tool writing a capture into a named pipe that the
# analyser reads in file mode (as flowanalyzer-analyse runs them), against the analyser reading
# the file itself, and against another build of the padding tool.
#
#   bench/pad_stream.sh [--cores 10,11,12,13] [--reps 5] [--capture bench/out/B.pcap]
#                       [--ref OLD_PAD] [--build build]
#
# Each round runs, in an order that alternates between rounds: the analyser on the file
# (log to /dev/null), this tree's padding tool into the pipe, the same with --flows, and the
# reference padding tool (--ref) into the pipe, and the floor of any design that feeds a pipe:
# the file's bytes sent into it by the kernel (send_file.py), nothing decoded. Every figure is warm: the run measured is the
# second of two runs of the same command in a row. Prints one line per run (wall seconds, CPU
# seconds and peak RSS of the padding tool and of the analyser) and the medians and ranges.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
cores=10,11,12,13
reps=5
capture=$here/out/B.pcap
ref=""
build=$root/build
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --capture) capture=$(readlink -f "$2"); shift 2 ;;
    --ref) ref=$(readlink -f "$2"); shift 2 ;;
    --build) build=$(readlink -f "$2"); shift 2 ;;
    *) echo "pad_stream.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
command -v /usr/bin/time >/dev/null || apt-get install -y -qq time >/dev/null
pad=$build/flowanalyzer-pad
analyser=$build/flowanalyzer
run=$(mktemp -d /tmp/pad-stream.XXXXXX)
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/ml" "$run/packets"
cp -r "$root/tests/data/model" "$run/ml/parameters"
cat "$capture" > /dev/null  # into the page cache

# One run: prints "wall pad_cpu pad_rss analyser_cpu analyser_rss" (s, s, KiB, s, KiB).
one() {
  local kind=$1 tool=${2:-}
  rm -rf "$run/flowOutput" "$run/packets/c.pcap" "$run/flows.csv"
  local t0 t1
  if [ "$kind" = file ]; then
    ln -s "$capture" "$run/packets/c.pcap"
    t0=$(date +%s%N)
    (cd "$run" && taskset -c "$cores" /usr/bin/time -f "%U %S %M" -o "$run/a.time" \
      "$analyser" -ifLiveCapture=false -fname=c -maxNumPackets=0 2>/dev/null)
    t1=$(date +%s%N)
    read -r au as am < "$run/a.time"
    echo "$(( (t1 - t0) / 1000000 )) - - $(echo "$au + $as" | bc) $am"
    return
  fi
  mkfifo "$run/packets/c.pcap"
  local extra=(--report "$run/padding.txt")
  [ "$kind" = flows ] && extra+=(--flows "$run/flows.csv")
  [ "$kind" = floor ] && extra=()
  t0=$(date +%s%N)
  (cd "$run" && taskset -c "$cores" /usr/bin/time -f "%U %S %M" -o "$run/a.time" \
    "$analyser" -ifLiveCapture=false -fname=c -maxNumPackets=0 2>/dev/null) &
  local a=$!
  taskset -c "$cores" /usr/bin/time -f "%U %S %M" -o "$run/p.time" \
    "$tool" "${extra[@]}" "$capture" "$run/packets/c.pcap" 2>/dev/null
  wait $a
  t1=$(date +%s%N)
  read -r pu ps pm < "$run/p.time"
  read -r au as am < "$run/a.time"
  echo "$(( (t1 - t0) / 1000000 )) $(echo "$pu + $ps" | bc) $pm $(echo "$au + $as" | bc) $am"
}

measure() {  # label kind tool: a warm-up run, then the measured one
  one "$2" "${3:-}" > /dev/null
  echo "$1 $(one "$2" "${3:-}")"
}

echo "capture: $capture; cores $cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"
results=$run/results
: > "$results"
for r in $(seq 1 "$reps"); do
  order=(file new flows floor)
  [ -n "$ref" ] && order+=(ref)
  if [ $((r % 2)) -eq 0 ]; then  # every other round the other way round
    reversed=()
    for ((i = ${#order[@]} - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
    order=("${reversed[@]}")
  fi
  for k in "${order[@]}"; do
    case $k in
      file) measure "analyser-on-the-file" file ;;
      new) measure "pad-into-pipe" pipe "$pad" ;;
      flows) measure "pad-into-pipe-with-flows" flows "$pad" ;;
      floor) measure "file-sent-into-pipe-floor" floor "$here/send_file.py" ;;
      ref) measure "reference-pad-into-pipe" pipe "$ref" ;;
    esac | tee -a "$results"
  done
  echo "round $r done; load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo
echo "| run | wall s, median (range) | padding tool CPU s | padding tool peak RSS MiB | analyser CPU s |"
echo "|---|---:|---:|---:|---:|"
python3 - "$results" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, wall, pcpu, prss, acpu, arss = line.split()
    runs.setdefault(label, []).append((int(wall) / 1000, pcpu, prss, float(acpu)))
for label, rows in runs.items():
    walls = [r[0] for r in rows]
    pc = [float(r[1]) for r in rows if r[1] != "-"]
    pr = [int(r[2]) for r in rows if r[2] != "-"]
    ac = [r[3] for r in rows]
    med = lambda v: f"{statistics.median(v):.2f}" if v else "-"
    print(f"| {label} | {statistics.median(walls):.2f} ({min(walls):.2f}–{max(walls):.2f}) | "
          f"{med(pc)} | {(statistics.median(pr) / 1024):.0f} | {med(ac)} |" if pr else
          f"| {label} | {statistics.median(walls):.2f} ({min(walls):.2f}–{max(walls):.2f}) | "
          f"- | - | {med(ac)} |")
EOF
