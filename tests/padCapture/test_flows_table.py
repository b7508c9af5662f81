#!/usr/bin/env python3
"""The padding tool's flows table against the analyser, both real binaries on real captures.

    test_flows_table.py BUILD_DIR

Each capture of tests/data (and of the folders in FLOWS_TABLE_CAPTURES, colon-separated) is
padded by the tool, which writes the flows table from the same read; the analyser then runs on
the padded copy, whose last checkpoint judges every flow. The table's flows that the analyser
judges (15 packets or more, a duration that is not negative) must be exactly the flows of the
analyser's statistics file, and their packet counts and
sizes those of the analyser wherever its 83-packet cap did not stop them. Default mode on every
capture, the local-address mode on those with flows.
"""

import csv
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("BUILD", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAD = os.path.join(BUILD, "flowanalyzer-pad")
BINARY = os.path.join(BUILD, "flowanalyzer")
MODEL = os.path.join(ROOT, "tests", "data", "model")
CAP = 83
JUDGED = 15


def captures():
    dirs = [os.path.join(ROOT, "tests", "data", "pcaps"), os.path.join(ROOT, "tests", "data",
                                                                       "checkpoint")]
    dirs += [d for d in os.environ.get("FLOWS_TABLE_CAPTURES", "").split(":") if d]
    found = []
    for d in dirs:
        found += sorted(glob.glob(os.path.join(d, "*.pcap")) + glob.glob(os.path.join(d, "*.pcapng")))
    return found


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


class FlowsTableAgainstAnalyser(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flows-table-")
        shutil.copytree(MODEL, os.path.join(self.dir, "ml", "parameters"))
        os.mkdir(os.path.join(self.dir, "packets"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_both(self, capture, local_ip=None):
        """The table and the analyser's statistics rows, by key, for one capture."""
        padded = os.path.join(self.dir, "packets", "c.pcap")
        table_path = os.path.join(self.dir, "flows.csv")
        report = os.path.join(self.dir, "padding.txt")
        extra = ["--local-ip", local_ip] if local_ip else []
        pad = subprocess.run([PAD, "--report", report, "--flows", table_path] + extra +
                             ["--", capture, padded], capture_output=True, text=True)
        self.assertEqual(pad.returncode, 0, pad.stderr)
        mode = ["-ifLocalIPKnown=true", f"-localIP={local_ip}"] if local_ip else []
        shutil.rmtree(os.path.join(self.dir, "flowOutput"), ignore_errors=True)
        run = subprocess.run([BINARY, "-ifLiveCapture=false", "-fname=c", "-maxNumPackets=0"] +
                             mode, cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        stats = {}
        for path in glob.glob(os.path.join(self.dir, "flowOutput", "*.csv")):
            stats.update({row["fiveTuple"]: row for row in read_csv(path)})
        table = read_csv(table_path)
        with open(report) as f:
            figures = dict(line.rstrip("\n").split("=", 1) for line in f)
        self.assertEqual(int(figures["flows"]), len(table))
        return table, stats

    def compare(self, capture, table, stats):
        keys = [row["flow"] for row in table]
        self.assertEqual(len(keys), len(set(keys)), "a flow twice")
        # Judged: 15 packets or more and a duration that is not negative (for a flow within
        # the cap its last packet is the last one the analyser counts).
        judged = {row["flow"]: row for row in table if int(row["packets"]) >= JUDGED and (
            int(row["packets"]) > CAP or int(row["last_ns"]) >= int(row["first_ns"]))}
        self.assertEqual(sorted(judged), sorted(stats))
        for key, row in judged.items():
            s = stats[key]
            packets = int(row["packets"])
            self.assertEqual(int(row["fwd_packets"]) + int(row["bwd_packets"]), packets, key)
            self.assertEqual((row["src_ip"], row["dst_ip"], row["protocol"]),
                             (s["srcIP"], s["dstIP"], s["protocol"]), key)
            self.assertEqual(row["src_port"], s["srcPort"].split("(")[0], key)
            self.assertEqual(row["dst_port"], s["dstPort"].split("(")[0], key)
            if packets <= CAP:
                got = {c: int(row[c]) for c in ("packets", "fwd_packets", "bwd_packets", "bytes",
                                                "fwd_bytes", "bwd_bytes")}
                want = {c: int(float(s[k])) for c, k in (
                    ("packets", "flowLength"), ("fwd_packets", "fwdFlowLength"),
                    ("bwd_packets", "bwdFlowLength"), ("bytes", "packetSizeTotal"),
                    ("fwd_bytes", "fwdPacketSizeTotal"), ("bwd_bytes", "bwdPacketSizeTotal"))}
                self.assertEqual(got, want, key)
            else:
                self.assertEqual(int(float(s["flowLength"])), CAP, key)

    def test_every_capture_in_both_modes(self):
        compared = 0
        for capture in captures():
            with self.subTest(capture=os.path.basename(capture)):
                table, stats = self.run_both(capture)
                self.compare(capture, table, stats)
                compared += len(stats)
                if table:
                    # The local address: the second address of the first flow, so that
                    # its flows are keyed the other way round.
                    table, stats = self.run_both(capture, table[0]["dst_ip"])
                    self.compare(capture, table, stats)
                    compared += len(stats)
        self.assertGreater(compared, 0)


if __name__ == "__main__":
    unittest.main()
