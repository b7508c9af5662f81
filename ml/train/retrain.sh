#!/usr/bin/env bash
# Records the broad lab where LAB_OUT lacks runs, scores the current default model on it,
# then chooses, trains and writes the default model, ml/parameters/MODEL.md and its plots, and
# after it the host model (ml/parameters/hosts/) and its part of MODEL.md (from one lab folder
# or several: LAB_OUT below).
#
#   ml/train/retrain.sh [path/to/flowanalyzer] [RUNS]     (make retrain; root for the lab)
#
# RUNS (default 24): the lab runs broad-1 to broad-RUNS. A run already in LAB_OUT (default
# lab/out/; its captures and labels) is used as it is; delete it to record everything again.
# LAB_OUT may name several folders, separated by spaces (LAB_OUT="lab/out /data/lab-base"):
# the first is where runs are recorded and the per-flow model is trained, as with one; the host
# model is trained on the runs of the first and on every capture with labels in the others.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/flowanalyzer}
runs=${2:-24}
cd "$root"
[ -x "$bin" ] || { echo "retrain: no analyser at $bin (make build)" >&2; exit 1; }
# The per-flow step checks its model on the last two runs, trained on the others.
if ! [[ $runs =~ ^[0-9]+$ ]] || ((runs < 3)); then
  echo "retrain: RUNS must be a number, 3 or more (got $runs)" >&2
  exit 2
fi
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Debian's modules for Debian's python3; the package finds the interpreter that has them
# (python/flowanalyzer/interpreter.py), whichever python3 starts it.
/usr/bin/python3 -c 'import numpy, scipy, matplotlib' 2>/dev/null ||
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    python3-numpy python3-scipy python3-matplotlib
export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"

# The lab's runs: recorded where missing (six at a time; a run that fails stops the retraining).
read -r -a folders <<<"${LAB_OUT:-lab/out}"
((${#folders[@]})) || folders=(lab/out)
out=${folders[0]}
mkdir -p "$out"
out=$(cd "$out" && pwd)
more=()
for dir in "${folders[@]:1}"; do
  [ -d "$dir" ] || { echo "retrain: no lab folder $dir (LAB_OUT)" >&2; exit 2; }
  more+=("$(cd "$dir" && pwd)")
done
recorded=1
for ((n = 1; n <= runs; n++)); do
  for f in "broad-$n.pcap" "broad-$n.labels" "broad-$n-lo.pcap" "broad-$n-lo.labels"; do
    [ -s "$out/$f" ] || recorded=
  done
done
if [ -z "$recorded" ]; then
  echo "retrain: recording the lab runs missing in $out" >&2
  as_root lab/broad.sh --install >/dev/null
  as_root env LAB_OUT="$out" lab/record-broad.sh --missing "$runs" 6 1
fi

captures=()
for ((n = 1; n <= runs; n++)); do captures+=("$out/broad-$n.pcap" "$out/broad-$n-lo.pcap"); done
# The model in ml/parameters before this run: the "before" column of MODEL.md.
python3 -m flowanalyzer.training.evaluate --binary "$bin" --model ml/parameters --report "$out/before.md" \
  "${captures[@]}"
python3 -m flowanalyzer.training.evaluate --binary "$bin" --before "$out/before.json" --out ml/parameters \
  "${captures[@]}"
# The host model, on the same runs, with the per-flow model just written (its verdicts are a
# host feature): ml/parameters/hosts/ and the host part of MODEL.md with its plots.
# The other folders of LAB_OUT join here: every capture with labels in them.
python3 -m flowanalyzer.hosts.evaluate --binary "$bin" --out ml/parameters/hosts \
  --report ml/parameters/MODEL.md "${captures[@]}" ${more[@]+"${more[@]}"}
