#!/usr/bin/env bash
# Measures flowanalyzer against the bare libpcap read loop and against Debian's flow tools,
# on the captures that bench/make-captures.sh built in bench/out/.
#
# Every program runs pinned to two cores (taskset -c 0,1), with its capture file in the page
# cache and its log or output going to a file. The runs of one capture alternate (bare loop,
# then each flowanalyzer mode, then the next round) REPS times; the summary takes medians, the
# median of the per-round ratios to the bare loop, packets per second, the peak resident set
# size (/usr/bin/time -v) and the bytes per flow above the program's own base (its peak on a
# 1000-packet capture).
#
#   flowanalyzer packet path   X-nockpt.pcap, whole file: an ARP frame sits at every
#                              checkpoint count, so no checkpoint is taken
#   flowanalyzer 99,999        X.pcap with -maxNumPackets=99999: stops before the first
#                              checkpoint
#   flowanalyzer full          X.pcap, whole file, all eight checkpoints
#   checkpoint                 C.pcap to 1,500,000 packets minus the same run to 1,499,999:
#                              one checkpoint over 100,000 qualifying flows
#
# Usage: bench/compare.sh [--reps N] [--tool-reps N] [--no-tools] [--captures "A B"]
# Results: bench/out/results/<date>/ (raw.tsv, summary.md); the summary is also printed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=$here/out
build=$root/build-bench
reps=5
tool_reps=3
tools=1
captures="A B"
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift 2 ;;
    --tool-reps) tool_reps=$2; shift 2 ;;
    --no-tools) tools=0; shift ;;
    --captures) captures=$2; shift 2 ;;
    *) echo "usage: bench/compare.sh [--reps N] [--tool-reps N] [--no-tools] [--captures \"A B\"]" >&2; exit 2 ;;
  esac
done

for c in $captures C; do
  if [ ! -s "$out/$c.pcap" ]; then
    echo "compare.sh: $out/$c.pcap is missing; run bench/make-captures.sh first" >&2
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
cmake --build "$build" -j 4 --target flowanalyzer >/dev/null
fa=$build/flowanalyzer
if cmake --build "$build" -j 4 --target bare_loop >/dev/null 2>&1; then
  bare=$build/bench/bare_loop
else
  # Until the project has its own: the same loop, open with nanosecond precision, then
  # pcap_next_ex to the end of the file.
  bare=$out/bare_loop
  cat > "$out/bare_loop.c" <<'EOF'
#include <pcap/pcap.h>
#include <stdio.h>
int main(int argc, char** argv) {
  char err[PCAP_ERRBUF_SIZE];
  if (argc != 2) return 2;
  pcap_t* p = pcap_open_offline_with_tstamp_precision(argv[1], PCAP_TSTAMP_PRECISION_NANO, err);
  if (!p) { fprintf(stderr, "%s\n", err); return 1; }
  struct pcap_pkthdr* h; const u_char* d; long n = 0, bytes = 0; int rc;
  while ((rc = pcap_next_ex(p, &h, &d)) >= 0) { if (rc == 1) { ++n; bytes += h->caplen + d[0]; } }
  printf("%ld packets %ld bytes\n", n, bytes);
  pcap_close(p);
  return 0;
}
EOF
  gcc -O2 -o "$bare" "$out/bare_loop.c" $(pkg-config --cflags --libs libpcap)
fi
[ -x "$fa" ] && [ -x "$bare" ]

# ---- working directory of the analyser: packets/ is bench/out, a neutral model ----
run=$out/run
mkdir -p "$run/ml"
ln -sfn .. "$run/packets"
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
  echo "commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- . ':!bench' 2>/dev/null || echo ' (with local changes)')"
  echo "cpu $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$res/machine.txt"
printf 'capture\tprogram\tround\tpackets\tseconds\tmaxrss_kib\tstatus\tload1\n' > "$raw"

count_packets() { "$out/gencap" stats "$1" | sed -n 's/^packets=\([0-9]*\) .*/\1/p'; }

# measure CAPTURE PROGRAM ROUND PACKETS DIR -- command...: one timed, pinned run.
measure() {
  local capture=$1 program=$2 round=$3 npk=$4 dir=$5
  shift 6
  local t0 t1 status=0 load
  load=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(date +%s%N)
  (cd "$dir" && taskset -c 0,1 /usr/bin/time -v -o "$res/time.txt" "$@" \
    >"$res/stdout.txt" 2>"$run/log.txt") || status=$?
  t1=$(date +%s%N)
  local rss
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$res/time.txt")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$capture" "$program" "$round" "$npk" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", (b - a) / 1e9}')" "$rss" "$status" \
    "$load" >> "$raw"
  if [ "$status" -ne 0 ]; then
    echo "compare.sh: $program on $capture ended with status $status" >&2
    tail -3 "$run/log.txt" >&2
  fi
}

warm() { cat "$@" > /dev/null; }

fa_args() { echo -ifLiveCapture=false -fname="$1" -maxNumPackets="$2"; }

tooldir=$run/tools
run_tool() {  # CAPTURE-NAME FILE ROUND NPK TOOL [LABEL]
  local c=$1 f=$2 r=$3 n=$4 t=$5 label=${6:-$5}
  rm -rf "$tooldir"
  mkdir -p "$tooldir/nf"
  case $t in
    tcpdump) measure "$c" "$label" "$r" "$n" "$tooldir" -- tcpdump -r "$f" -w /dev/null ;;
    nfpcapd) measure "$c" "$label" "$r" "$n" "$tooldir" -- nfpcapd -r "$f" -w "$tooldir/nf" ;;
    softflowd)
      # Its NetFlow export goes to the loopback of a namespace of its own.
      measure "$c" "$label" "$r" "$n" "$tooldir" -- unshare --net sh -c \
        'ip link set lo up && exec softflowd -r "$0" -n 127.0.0.1:9995 -d -m 4000000 -p sf.pid -c sf.ctl' "$f" ;;
    ndpiReader) measure "$c" "$label" "$r" "$n" "$tooldir" -- ndpiReader -q -i "$f" ;;
    argus) measure "$c" "$label" "$r" "$n" "$tooldir" -- argus -r "$f" -w "$tooldir/out.argus" ;;
  esac
}
tool_list="tcpdump nfpcapd softflowd ndpiReader argus"

echo "results: $res"
for c in $captures; do
  f=$out/$c.pcap nock=$out/$c-nockpt.pcap
  n=$(count_packets "$f")
  warm "$f" "$nock" "$out/tiny.pcap"
  measure tiny flowanalyzer-base 1 1000 "$run" -- "$fa" $(fa_args tiny 0)
  for r in $(seq 1 "$reps"); do
    echo "$c round $r/$reps"
    measure "$c" bare "$r" "$n" "$run" -- "$bare" "$f"
    measure "$c" packet-path "$r" "$n" "$run" -- "$fa" $(fa_args "$c-nockpt" 0)
    measure "$c" 99999 "$r" 99999 "$run" -- "$fa" $(fa_args "$c" 99999)
    measure "$c" full "$r" "$n" "$run" -- "$fa" $(fa_args "$c" 0)
  done
  if [ $tools -eq 1 ]; then
    for t in $tool_list; do run_tool tiny "$out/tiny.pcap" 1 1000 "$t" "$t-base"; done
    for r in $(seq 1 "$tool_reps"); do
      echo "$c tools round $r/$tool_reps"
      measure "$c" bare "$r" "$n" "$run" -- "$bare" "$f"
      for t in $tool_list; do run_tool "$c" "$f" "$r" "$n" "$t"; done
    done
  fi
done

warm "$out/C.pcap"
for r in $(seq 1 "$reps"); do
  echo "C round $r/$reps"
  measure C before-checkpoint "$r" 1499999 "$run" -- "$fa" $(fa_args C 1499999)
  measure C with-checkpoint "$r" 1500000 "$run" -- "$fa" $(fa_args C 1500000)
done
rm -f "$res/time.txt" "$res/stdout.txt"

flows_of() { "$out/gencap" stats "$1" | sed -n 's/.* flows=\([0-9]*\) .*/\1/p'; }
flowinfo=""
for c in $captures; do flowinfo="$flowinfo $c=$(flows_of "$out/$c.pcap")"; done
{
  cat "$res/machine.txt"
  echo
  python3 "$here/summarize.py" "$raw" $flowinfo
} | tee "$res/summary.md"
