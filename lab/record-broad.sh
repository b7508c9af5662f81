#!/usr/bin/env bash
# Records the broad lab's runs, several at once (each in its own address block and namespaces):
#
#   sudo lab/record-broad.sh [--missing] [RUNS] [AT_ONCE] [FIRST]
#        -> LAB_OUT/broad-N.pcap, broad-N-lo.pcap, their labels and checks, broad-N.log
#
# Run N (FIRST to FIRST+RUNS-1; defaults 24, 6 and 1) uses LAB_SUBNET=N and seed 100+N, so a
# run recorded again follows the same plan. A run takes about 80 seconds; a new one starts
# whenever one ends, at most AT_ONCE at a time. With --missing, a run whose captures and labels
# are all in LAB_OUT already is left as it is. LAB_OUT as for broad.sh (default lab/out/).
# The status is 1 when a run failed (its labels are then missing); the others are kept.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=
if [ "${1:-}" = --missing ]; then missing=1; shift; fi
runs=${1:-24} at_once=${2:-6} first=${3:-1}
out=${LAB_OUT:-$here/out}

recorded() {  # N: the run's outputs are all there
  local f
  for f in "broad-$1.pcap" "broad-$1.labels" "broad-$1-lo.pcap" "broad-$1-lo.labels"; do
    [ -s "$out/$f" ] || return 1
  done
}

declare -A run_of=()
failed=()
finish() {  # waits for one run to end and notes whether it failed
  local pid rc=0
  wait -n -p pid "${!run_of[@]}" || rc=$?
  [ "$rc" -eq 0 ] || failed+=("broad-${run_of[$pid]}")
  unset "run_of[$pid]"
}
for ((n = first; n < first + runs; n++)); do
  if [ -n "$missing" ] && recorded "$n"; then continue; fi
  [ ${#run_of[@]} -lt "$at_once" ] || finish
  LAB_SUBNET=$n "$here/broad.sh" "broad-$n" "$((100 + n))" 2> >(sed "s/^/[broad-$n] /" >&2) &
  run_of[$!]=$n
done
while [ ${#run_of[@]} -gt 0 ]; do finish; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "record-broad.sh: failed: ${failed[*]}" >&2
  exit 1
fi
