#!/usr/bin/env bash
# The packet path against a bare pcap_next_ex loop, on two cores.
#
#   bench/pipeline.sh [BUILD_DIR]
#
# Builds bare_loop, pipeline_bench and replicate (Release, benchmarks on) in BUILD_DIR
# (default build-bench), makes a capture of 4,000,000 packets in /tmp by repeating the frames
# of a few real captures, reads it once into the page cache, then runs the two programs
# alternately 5 times with taskset -c 0,1 and prints the median packet rates and their ratio.
# Target: the pipeline reaches at least 0.6 of the bare loop's rate.
# Environment: PACKETS (capture size), RUNS, CPUS (the two cores, e.g. 4,5 when 0 and 1 are
# busy with something else), TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
packets=${PACKETS:-4000000}
runs=${RUNS:-5}
work=${TMPDIR:-/tmp}/flowanalyzer-pipeline
cpus=${CPUS:-0,1}
# Real Ethernet captures whose frames are repeated: UDP (AFS, with IPv4 fragments), long TCP
# flows, BGP with ARP, mixed LAN traffic; without that folder, the captures in the repository.
shared=/work/shared/pcaps/tcpdump
if [ -d "$shared" ]; then
  inputs=("$shared"/{afs,mptcp-v0,of10_s4810,bgp-4byte-asn,eapon1}.pcap)
else
  inputs=(tests/data/checkpoint/{bgp-4byte-asn,bgp-bgpsec,isakmp4500}.pcap tests/data/pcaps/geneve.pcap)
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DFLOWANALYZER_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target bare_loop pipeline_bench replicate >/dev/null

mkdir -p "$work"
capture="$work/pipeline-$packets.pcap"
if [ ! -s "$capture" ]; then
  "$build/bench/replicate" "$capture" "$packets" "${inputs[@]}"
fi
cat "$capture" >/dev/null

rate() { awk '{for (i = 1; i < NF; i++) if ($i == "packets/s") print $(i + 1)}'; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

bare=()
pipe=()
for ((i = 1; i <= runs; i++)); do
  b=$(taskset -c "$cpus" "$build/bench/bare_loop" "$capture" | rate)
  p=$(taskset -c "$cpus" "$build/bench/pipeline_bench" "$capture" | rate)
  echo "run $i: bare_loop $b packets/s, pipeline $p packets/s"
  bare+=("$b")
  pipe+=("$p")
done
mb=$(printf '%s\n' "${bare[@]}" | median)
mp=$(printf '%s\n' "${pipe[@]}" | median)
awk -v b="$mb" -v p="$mp" -v n="$packets" -v c="$cpus" 'BEGIN {
  printf "capture: %d packets, cores %s\nmedian bare_loop: %.0f packets/s\nmedian pipeline:  %.0f packets/s\nratio: %.3f (target >= 0.6)\n", n, c, b, p, p / b
}'
