#!/usr/bin/env bash
# Records the broad lab where lab/out/ lacks runs, scores the current default model on it,
# then chooses, trains and writes the default model, ml/parameters/MODEL.md and its plots.
#
#   ml/train/retrain.sh [path/to/flowanalyzer] [RUNS]     (make retrain; root for the lab)
#
# RUNS (default 24): the lab runs broad-1 to broad-RUNS. A run already in lab/out/ (its
# capture and labels) is used as it is; delete lab/out/ to record everything again.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/flowanalyzer}
runs=${2:-24}
cd "$root"
[ -x "$bin" ] || { echo "retrain: no analyser at $bin (make build)" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Debian's modules for Debian's python3; the package finds the interpreter that has them
# (python/flowanalyzer/interpreter.py), whichever python3 starts it.
/usr/bin/python3 -c 'import numpy, scipy, matplotlib' 2>/dev/null ||
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    python3-numpy python3-scipy python3-matplotlib
export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"

missing=()
for ((n = 1; n <= runs; n++)); do
  for f in "broad-$n.pcap" "broad-$n.labels" "broad-$n-lo.pcap" "broad-$n-lo.labels"; do
    [ -s "lab/out/$f" ] || { missing+=("$n"); break; }
  done
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "retrain: recording lab runs ${missing[*]}" >&2
  as_root lab/broad.sh --install >/dev/null
  for n in "${missing[@]}"; do  # six at a time, as record-broad.sh does
    as_root env LAB_SUBNET="$n" lab/broad.sh "broad-$n" "$((100 + n))" &
    [ $(( $(jobs -r | wc -l) )) -ge 6 ] && wait -n
  done
  wait
fi

captures=()
for ((n = 1; n <= runs; n++)); do captures+=("lab/out/broad-$n.pcap" "lab/out/broad-$n-lo.pcap"); done
# The model in ml/parameters before this run: the "before" column of MODEL.md.
python3 -m flowanalyzer.training.evaluate --binary "$bin" --model ml/parameters --report lab/out/before.md \
  "${captures[@]}"
python3 -m flowanalyzer.training.evaluate --binary "$bin" --before lab/out/before.json --out ml/parameters \
  "${captures[@]}"
