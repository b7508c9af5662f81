#!/usr/bin/env bash
# Records the broad lab's runs, several at once (each in its own address block and namespaces):
#
#   sudo lab/record-broad.sh [RUNS] [AT_ONCE] [FIRST]   -> lab/out/broad-N.pcap, -lo.pcap, labels
#
# Run N (FIRST to FIRST+RUNS-1; defaults 24, 6 and 1) uses LAB_SUBNET=N and seed 100+N, so a
# run recorded again follows the same plan (the packets and their timings differ). Each run
# takes about 80 seconds. LAB_OUT as for broad.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${1:-24} at_once=${2:-6} first=${3:-1}
status=0
for ((n = first; n < first + runs; n += at_once)); do
  jobs=()
  for ((k = n; k < n + at_once && k < first + runs; k++)); do
    LAB_SUBNET=$k "$here/broad.sh" "broad-$k" "$((100 + k))" 2> >(sed "s/^/[broad-$k] /" >&2) &
    jobs+=($!)
  done
  for j in "${jobs[@]}"; do wait "$j" || status=1; done
done
exit "$status"
