#!/usr/bin/env bash
# Runs the front door (flowanalyzer-analyse) on the bundled sample capture: a lab recording of
# benign clients and attackers (the first lab, lab/README.md), padded to the first checkpoint
# at 100,000 packets. The analyser's full log, its CSV, verdicts.csv and report.html stay in
# BUILD/sample/lab-sample/; the terminal gets the front door's summary and how the judged
# flows split by the hosts that started them (samples/lab-sample.labels).
#
#   scripts/run-sample.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
analyse=$build/flowanalyzer-analyse
[ -x "$analyse" ] || { echo "run-sample: no front door at $analyse (make build)" >&2; exit 1; }
name=lab-sample
out=$build/sample

xz -dc "$root/samples/$name.pcap.xz" | "$analyse" -o "$out" --name "$name" -

# verdicts.csv: field 2 is the address of the host that sent the flow's first packet, field 7
# the label (no field before them holds a comma).
awk -F, -v labels="$root/samples/$name.labels" '
  BEGIN {
    while ((getline line < labels) > 0) {
      split(line, f, " ")
      if (f[1] !~ /^#/ && f[2] != "") truth[f[1]] = f[2]
    }
  }
  NR > 1 {
    actual = ($2 in truth) ? truth[$2] : "unlabelled"
    count[actual, $7]++
    total[$7]++
    all++
  }
  END {
    printf "\n%d flows judged: %d Malicious, %d Benign\n", all, total["Malicious"], total["Benign"]
    printf "%-28s %10s %10s\n", "flows started by (labels)", "Malicious", "Benign"
    split("Malicious Benign unlabelled", rows, " ")
    for (i = 1; i <= 3; i++) {
      r = rows[i]
      if (count[r, "Malicious"] + count[r, "Benign"] == 0) continue
      printf "%-28s %10d %10d\n", (r == "unlabelled" ? "other hosts" : (r == "Benign" ? "benign clients" : "attackers")),
        count[r, "Malicious"], count[r, "Benign"]
    }
  }' "$out/$name/verdicts.csv"
echo "open the report: $out/$name/report.html"
