#!/usr/bin/env bash
# Measures flowanalyzer against the bare libpcap read loop and against Debian's flow tools,
# on the captures that bench/make-captures.sh built in bench/out/.
#
# Every program runs pinned to the given cores (two by default), with its capture file in the
# page cache. Per capture X, each round runs, in this order:
#
#   buffered loop              bench/bare_loop --buffer 262144: pcap_next_ex to the end of
#                              the file through a 256 KiB stdio buffer (the reference: the
#                              ceiling for reading through libpcap)
#   default loop               bench/bare_loop: the same with stdio's own 4 KiB buffer
#   read floor                 bench/bare_loop --read 1048576: read() of 1 MiB blocks, records
#                              parsed in place, without libpcap (the floor of reading the file)
#   packet path                flowanalyzer on X-nockpt.pcap, whole file: an ARP frame sits at
#                              every checkpoint count, so no checkpoint is taken; log to a file
#   full run, log /dev/null    flowanalyzer on X.pcap, whole file, all eight checkpoints
#   full run, log to a file    the same with the log in bench/out/run/log.txt
#   log write floor            (warm rounds) that log, from memory, written to /dev/null and to
#                              a new file in 64 KiB writes (bench/write_floor.py)
#
# Memory. This machine may give freed memory back to its host a few seconds after it is freed,
# and memory fetched again costs far more than memory reused. A warm run is the second of two
# runs of the same command in a row (the first is not measured); a cold run follows a pause
# of --pause seconds without work. The warm rounds come first (--reps), then the cold ones
# (--cold-reps), each labelled in raw.tsv and in the summary.
#
# Figures: wall seconds (date +%s%N around the run) and CPU seconds (user + system, from
# /usr/bin/time -v, which also gives the peak resident set size); the median and the spread
# over the rounds; the ratio of each run's packet rate to the buffered loop of the same round;
# bytes per flow: (peak RSS - the same program's peak on a 1000-packet capture) / flows.
#
# Also measured:
#   checkpoint   C.pcap to 1,500,000 packets minus the same run to 1,499,999 (warm, in pairs):
#                one checkpoint over 100,000 qualifying flows
#   scaling      S-nockpt.pcap (replicas of unit B, no checkpoint) read to about 300,000,
#                600,000 and 1,200,000 flows with -maxNumPackets, against the buffered loop
#                over the same packets: time per packet and bytes per flow
#   tools        Debian's flow tools on X.pcap (--tool-reps rounds, each after the buffered
#                loop), warm; labelled warm-tools, with their own buffered loop runs
#
# Usage: bench/compare.sh [--cores LIST] [--reps N] [--cold-reps N] [--pause S]
#                         [--tool-reps N] [--no-tools] [--captures "A B"] [--no-checkpoint]
#                         [--scaling "300 600 1200" | --no-scaling] [--ref BINARY] [--run DIR]
#   --cores LIST   taskset's core list (default 0,1)
#   --scaling      thousands of flows of the scaling run (default "300 600 1200")
#   --ref BINARY   another build of flowanalyzer (another commit's) to compare with: its packet
#                  path and full run to /dev/null (labelled packet-path-ref, full-null-ref)
#                  run in every round beside this tree's, first in even rounds, second in odd
#   --run DIR      the analyser's working directory (default bench/out/run), e.g. one of its
#                  own when several trees are measured at once
# Results: bench/out/results/<date>/ (raw.tsv, machine.txt, summary.md); the summary is also
# printed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=$here/out
build=$root/build-bench
cores=0,1
reps=5
cold_reps=1
pause=10
tool_reps=3
tools=1
checkpoint=1
captures="A B"
scaling="300 600 1200"
ref_fa=""
run=$out/run
usage() {
  sed -n '/^# Usage:/,/^# Results:/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --cold-reps) cold_reps=$2; shift 2 ;;
    --pause) pause=$2; shift 2 ;;
    --tool-reps) tool_reps=$2; shift 2 ;;
    --no-tools) tools=0; shift ;;
    --no-checkpoint) checkpoint=0; shift ;;
    --captures) captures=$2; shift 2 ;;
    --scaling) scaling=$2; shift 2 ;;
    --no-scaling) scaling=""; shift ;;
    --ref) ref_fa=$(realpath "$2"); shift 2 ;;
    --run) run=$(realpath -m "$2"); shift 2 ;;
    *) usage ;;
  esac
done

for c in $captures; do
  for f in "$c" "$c-nockpt"; do
    if [ ! -s "$out/$f.pcap" ]; then
      echo "compare.sh: $out/$f.pcap is missing; run bench/make-captures.sh first" >&2
      exit 1
    fi
  done
done
for f in gencap base-B.pcap $([ $checkpoint -eq 1 ] && echo C.pcap); do
  if [ ! -s "$out/$f" ]; then
    echo "compare.sh: $out/$f is missing; run bench/make-captures.sh first" >&2
    exit 1
  fi
done

# ---- tools ----
need=(time util-linux cmake g++ libpcap-dev pkg-config)
[ $tools -eq 1 ] && need+=(tcpdump nfdump softflowd argus-server libndpi-bin iproute2)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- build: Release, without tests ----
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFLOWANALYZER_TESTS=OFF \
  -DFLOWANALYZER_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target flowanalyzer bare_loop >/dev/null
fa=$build/flowanalyzer
bare=$build/bench/bare_loop
readonly buffer_bytes=262144

# ---- working directory of the analyser: packets/ is bench/out, a neutral model ----
mkdir -p "$run/ml"
ln -sfn "$out" "$run/packets"
rm -rf "$run/ml/parameters"
cp -r "$root/tests/data/model" "$run/ml/parameters"
# The 1000-packet capture for the base of each program's memory.
[ -s "$out/tiny.pcap" ] || "$out/gencap" replicate --packets 1000 --out "$out/tiny.pcap" \
  "$out/base-B.pcap" >/dev/null

res=$out/results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$res"
raw=$res/raw.tsv
# What was measured: the commit (and whether the tree had changes), the machine.
{
  echo "commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- . ':!bench' 2>/dev/null || echo ' (with local changes)'); program as of $(git -C "$root" log -1 --format=%h -- . ':!bench')"
  echo "cpu $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, runs pinned to cores $cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "kernel $(uname -r), clock source $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null || echo unknown)"
  echo "rounds: $reps warm, $cold_reps cold (after ${pause} s idle)"
  [ -z "$ref_fa" ] || echo "reference build (--ref): $ref_fa"
} > "$res/machine.txt"
printf 'capture\tprogram\tmemory\tround\tpackets\tseconds\tuser\tsys\tmaxrss_kib\tstatus\tload1\n' > "$raw"

count_packets() { "$out/gencap" stats "$1" | sed -n 's/^packets=\([0-9]*\) .*/\1/p'; }
flows_of() { "$out/gencap" stats "$1" | sed -n 's/.* flows=\([0-9]*\) .*/\1/p'; }

# measure CAPTURE PROGRAM MEMORY ROUND PACKETS DIR LOG -- command...: one timed, pinned run,
# standard error to LOG.
measure() {
  local capture=$1 program=$2 memory=$3 round=$4 npk=$5 dir=$6 log=$7
  shift 8
  local t0 t1 status=0 load
  load=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(date +%s%N)
  (cd "$dir" && taskset -c "$cores" /usr/bin/time -v -o "$res/time.txt" "$@" \
    >"$res/stdout.txt" 2>"$log") || status=$?
  t1=$(date +%s%N)
  local rss user sys
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$res/time.txt")
  user=$(awk -F': ' '/User time \(seconds\)/ {print $2}' "$res/time.txt")
  sys=$(awk -F': ' '/System time \(seconds\)/ {print $2}' "$res/time.txt")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$capture" "$program" "$memory" \
    "$round" "$npk" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", (b - a) / 1e9}')" \
    "$user" "$sys" "$rss" "$status" "$load" >> "$raw"
  if [ "$status" -ne 0 ]; then
    echo "compare.sh: $program on $capture ended with status $status" >&2
    tail -3 "$log" >&2
  fi
}

# timed, with the arguments of measure: a warm run (any state but cold) is the second of two
# runs in a row; a cold one comes after a pause.
timed() {
  if [ "$3" != cold ]; then
    (cd "$6" && taskset -c "$cores" "${@:9}" >/dev/null 2>"$7") || true
  else
    sleep "$pause"
  fi
  measure "$@"
}

warm_cache() { cat "$@" > /dev/null; }

# timed_fa, with the arguments of measure up to "--", then BINARY CAPTURE-NAME N: the analyser
# on the capture, to N packets (0: all of them).
timed_fa() {
  timed "${@:1:8}" "$9" -ifLiveCapture=false -fname="${10}" -maxNumPackets="${11}"
}

tooldir=$run/tools
run_tool() {  # CAPTURE-NAME FILE ROUND NPK TOOL [LABEL]
  local c=$1 f=$2 r=$3 n=$4 t=$5 label=${6:-$5}
  rm -rf "$tooldir"
  mkdir -p "$tooldir/nf"
  local log=$tooldir/log.txt
  case $t in
    tcpdump) timed "$c" "$label" warm-tools "$r" "$n" "$tooldir" "$log" -- tcpdump -r "$f" -w /dev/null ;;
    nfpcapd) timed "$c" "$label" warm-tools "$r" "$n" "$tooldir" "$log" -- nfpcapd -r "$f" -w "$tooldir/nf" ;;
    softflowd)
      # Its NetFlow export goes to the loopback of a namespace of its own.
      # shellcheck disable=SC2016  # "$0" is the inner shell's
      timed "$c" "$label" warm-tools "$r" "$n" "$tooldir" "$log" -- unshare --net sh -c \
        'ip link set lo up && exec softflowd -r "$0" -n 127.0.0.1:9995 -d -m 4000000 -p sf.pid -c sf.ctl' "$f" ;;
    ndpiReader) timed "$c" "$label" warm-tools "$r" "$n" "$tooldir" "$log" -- ndpiReader -q -i "$f" ;;
    argus) timed "$c" "$label" warm-tools "$r" "$n" "$tooldir" "$log" -- argus -r "$f" -w "$tooldir/out.argus" ;;
  esac
}
tool_list="tcpdump nfpcapd softflowd ndpiReader argus"

# both_builds ROUND: this tree's flowanalyzer and the --ref one (if any), the --ref one first in
# even rounds.
both_builds() {
  if [ -z "$ref_fa" ]; then
    echo "$fa"
  elif [ $(($1 % 2)) -eq 0 ]; then
    echo "$ref_fa $fa"
  else
    echo "$fa $ref_fa"
  fi
}

# capture_round CAPTURE MEMORY ROUND: the reference, the default loop and the three
# flowanalyzer runs, in that order.
capture_round() {
  local c=$1 m=$2 r=$3 f=$out/$1.pcap n
  n=$(count_packets "$f")
  timed "$c" buffered "$m" "$r" "$n" "$run" "$run/bare.txt" -- "$bare" --buffer $buffer_bytes "$f"
  timed "$c" bare "$m" "$r" "$n" "$run" "$run/bare.txt" -- "$bare" "$f"
  timed "$c" read-floor "$m" "$r" "$n" "$run" "$run/bare.txt" -- "$bare" --read 1048576 "$f"
  local label binary
  for binary in $(both_builds "$r"); do
    label=$([ "$binary" = "$fa" ] && echo packet-path || echo packet-path-ref)
    timed_fa "$c" "$label" "$m" "$r" "$n" "$run" "$run/log.txt" -- "$binary" "$c-nockpt" 0
  done
  for binary in $(both_builds "$r"); do
    label=$([ "$binary" = "$fa" ] && echo full-null || echo full-null-ref)
    timed_fa "$c" "$label" "$m" "$r" "$n" "$run" /dev/null -- "$binary" "$c" 0
  done
  timed_fa "$c" full-file "$m" "$r" "$n" "$run" "$run/log.txt" -- "$fa" "$c" 0
  # The floor of the log: the full run's log, from memory, written to /dev/null and to a file.
  if [ "$m" = warm ]; then
    local load
    load=$(cut -d' ' -f1 /proc/loadavg)
    taskset -c "$cores" python3 "$here/write_floor.py" "$run/log.txt" /dev/null "$run/log-copy.txt" |
      while read -r dest secs; do
        printf '%s\t%s\t%s\t%s\t%s\t%s\t\t\t\t0\t%s\n' "$c" \
          "$([ "$dest" = /dev/null ] && echo log-write-null || echo log-write-file)" "$m" "$r" \
          "$n" "$secs" "$load" >> "$raw"
      done
  fi
}

echo "results: $res"
flowinfo=""
for c in $captures; do
  flowinfo="$flowinfo $c=$(flows_of "$out/$c.pcap")"
  warm_cache "$out/$c.pcap" "$out/$c-nockpt.pcap" "$out/tiny.pcap"
  timed_fa tiny flowanalyzer-base warm 1 1000 "$run" "$run/log.txt" -- "$fa" tiny 0
  for r in $(seq 1 "$reps"); do
    echo "$c warm round $r/$reps"
    capture_round "$c" warm "$r"
  done
  for r in $(seq 1 "$cold_reps"); do
    echo "$c cold round $r/$cold_reps (pauses of $pause s)"
    warm_cache "$out/$c.pcap" "$out/$c-nockpt.pcap"
    capture_round "$c" cold "$r"
  done
  if [ $tools -eq 1 ]; then
    for t in $tool_list; do run_tool tiny "$out/tiny.pcap" 1 1000 "$t" "$t-base"; done
    n=$(count_packets "$out/$c.pcap")
    for r in $(seq 1 "$tool_reps"); do
      echo "$c tools round $r/$tool_reps"
      timed "$c" buffered warm-tools "$r" "$n" "$run" "$run/bare.txt" -- "$bare" --buffer $buffer_bytes "$out/$c.pcap"
      for t in $tool_list; do run_tool "$c" "$out/$c.pcap" "$r" "$n" "$t"; done
    done
  fi
done

if [ $checkpoint -eq 1 ]; then
  warm_cache "$out/C.pcap"
  for r in $(seq 1 "$reps"); do
    echo "C round $r/$reps"
    timed_fa C before-checkpoint warm "$r" 1499999 "$run" "$run/log.txt" -- "$fa" C 1499999
    timed_fa C with-checkpoint warm "$r" 1500000 "$run" "$run/log.txt" -- "$fa" C 1500000
  done
fi

# ---- scaling: unit B replicated, read to whole replicas ----
if [ -n "$scaling" ]; then
  unit_packets=$(count_packets "$out/base-B.pcap")
  unit_flows=$(flows_of "$out/base-B.pcap")
  largest=0
  for k in $scaling; do [ "$k" -gt "$largest" ] && largest=$k; done
  units_of() { echo $(( ($1 * 1000 + unit_flows / 2) / unit_flows )); }
  # The eight ARP fillers lie in the first 5,000,000 packets, before the end of the shortest
  # read (about 19 replicas of 300,000 packets).
  fillers=8
  need_packets=$(( $(units_of "$largest") * unit_packets + fillers ))
  s=$out/S-nockpt.pcap
  if [ ! -s "$s" ] || [ "$(count_packets "$s")" -lt "$need_packets" ]; then
    echo "making $s ($need_packets packets)"
    "$out/gencap" replicate --packets "$need_packets" --gap-ms 1000 --skip-checkpoints \
      --out "$s" "$out/base-B.pcap" >/dev/null
  fi
  warm_cache "$s"
  for r in $(seq 1 "$reps"); do
    for k in $scaling; do
      u=$(units_of "$k")
      n=$(( u * unit_packets + fillers ))
      flowinfo="$flowinfo S$k=$(( u * unit_flows ))"
      echo "scaling ${k}k flows, round $r/$reps"
      timed "S$k" buffered warm "$r" "$n" "$run" "$run/bare.txt" -- "$bare" --buffer $buffer_bytes --count "$n" "$s"
      timed_fa "S$k" packet-path warm "$r" "$n" "$run" "$run/log.txt" -- "$fa" S-nockpt "$n"
    done
  done
fi
rm -f "$res/time.txt" "$res/stdout.txt"

{
  cat "$res/machine.txt"
  echo
  mapfile -t flowcounts < <(tr -s ' ' '\n' <<< "$flowinfo" | sed '/^$/d' | sort -u)
  python3 "$here/summarize.py" "$raw" "${flowcounts[@]}"
} | tee "$res/summary.md"
