#!/usr/bin/env bash
# Runs the analyser on the bundled sample capture: a lab recording of benign clients and
# attackers (lab/lab.sh), padded to the first checkpoint at 100,000 packets. The log (flow
# reports included) goes to standard error; a summary of the classes follows on standard output.
#
#   scripts/run-sample.sh [path/to/flowanalyzer]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/flowanalyzer}
[ -x "$bin" ] || { echo "run-sample: no analyser at $bin (make build)" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
name=lab-sample
cd "$root"

mkdir -p packets
if [ ! -s "packets/$name.pcap" ] || [ "samples/$name.pcap.xz" -nt "packets/$name.pcap" ]; then
  xz -dc "samples/$name.pcap.xz" >"packets/$name.pcap.part"
  mv "packets/$name.pcap.part" "packets/$name.pcap"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
"$bin" -ifLiveCapture=false -fname="$name" -maxNumPackets=100000 2>&1 >/dev/null | tee "$log" >&2
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  echo "run-sample: flowanalyzer ended with status $status" >&2
  exit "$status"
fi

# The first line of every flow report reads "KEY: LABEL P"; the key starts with the address
# of the host that sent the flow's first packet, which samples/lab-sample.labels names.
awk -v labels="samples/$name.labels" '
  BEGIN {
    while ((getline line < labels) > 0) {
      split(line, f, " ")
      if (f[1] !~ /^#/ && f[2] != "") truth[f[1]] = f[2]
    }
  }
  match($0, /msg="[^"]*--[^"]*: (Malicious|Benign) [^" ]*"$/) {
    msg = substr($0, RSTART + 5, RLENGTH - 6)
    n = split(msg, w, " ")
    predicted = w[n - 1]
    split(msg, k, "--")
    actual = (k[1] in truth) ? truth[k[1]] : "unlabelled"
    count[actual, predicted]++
    total[predicted]++
    all++
  }
  END {
    printf "\n%d flows classified: %d Malicious, %d Benign\n", all, total["Malicious"], total["Benign"]
    printf "%-28s %10s %10s\n", "flows started by (labels)", "Malicious", "Benign"
    split("Malicious Benign unlabelled", rows, " ")
    for (i = 1; i <= 3; i++) {
      r = rows[i]
      if (count[r, "Malicious"] + count[r, "Benign"] == 0) continue
      printf "%-28s %10d %10d\n", (r == "unlabelled" ? "other hosts" : (r == "Benign" ? "benign clients" : "attackers")),
        count[r, "Malicious"], count[r, "Benign"]
    }
  }' "$log"
csv=flowOutput/${name}_flow_stats.csv
echo "flow statistics: $csv ($(($(wc -l <"$csv") - 1)) flows)"
