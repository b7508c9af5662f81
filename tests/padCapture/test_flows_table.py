#!/usr/bin/env python3
"""The padding tool's flows table against the analyser, both real binaries on real captures.

    test_flows_table.py BUILD_DIR

Each capture of tests/data (and of the folders in FLOWS_TABLE_CAPTURES, colon-separated) is
padded by the tool, which writes the flows table from the same read; the analyser then runs on
the padded copy, whose last checkpoint judges every flow. The table's flows that the analyser
judges (15 packets or more, a duration that is not negative) must be exactly the flows of the
analyser's statistics file, and their packet counts and
sizes those of the analyser wherever its 83-packet cap did not stop them. Default mode on every
capture, the local-address mode on those with flows. The same table in columns
(--flows-columns) must load as the CSV does, and the compiled writer of flows.csv and
flows.jsonl (flowanalyzer-flows) must write from it what the front door's Python writer writes
from the CSV, for verdicts of every kind.
"""

import csv
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("BUILD", "")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.dont_write_bytecode = True
from flowanalyzer import flowtable  # noqa: E402
from flowanalyzer.frontdoor import outputs  # noqa: E402

PAD = os.path.join(BUILD, "flowanalyzer-pad")
FLOWS = os.path.join(BUILD, "flowanalyzer-flows")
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
        found += sorted(glob.glob(os.path.join(d, "*.pcap"))
                        + glob.glob(os.path.join(d, "*.pcapng")))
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
        columns = os.path.join(self.dir, "flows.columns")
        pad = subprocess.run([PAD, "--report", report, "--flows", table_path,
                              "--flows-columns", columns] + extra +
                             ["--", capture, padded], capture_output=True, text=True)
        self.assertEqual(pad.returncode, 0, pad.stderr)
        self.same_columns_and_writers(table_path, columns)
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
        self.same_through_records(capture, extra, mode)
        return table, stats

    def same_columns_and_writers(self, table_path, columns):
        by_csv, by_columns = flowtable.load(table_path), flowtable.load_columns(columns)
        self.assertEqual(list(by_csv), list(by_columns))
        # the key stays bytes in the columns' table
        self.assertEqual(by_columns["flow"].dtype.kind, "S")
        by_columns["flow"] = np.array([k.decode("utf-8") for k in by_columns["flow"].tolist()],
                                      dtype=str)
        for name in by_csv:
            self.assertEqual(by_csv[name].dtype, by_columns[name].dtype, name)
            self.assertEqual(by_csv[name].tolist(), by_columns[name].tolist(), name)
        n = flowtable.size(by_csv)
        cycle = lambda values: np.array([values[k % len(values)]  # noqa: E731
                                         for k in range(n)], dtype=object)
        j = outputs.Judgement(by_csv, cycle(["", "Benign", "Malicious", "Benign"]),
                              cycle(["", "0.25", "NaN", "1e-05", "inf", "0.9999999999999999"]),
                              np.array([k % 3 - 1 for k in range(n)], dtype=np.int64),
                              cycle(["Benign", "Malicious"]).astype(str), [], 0.5, [])
        written = []
        for write in (lambda to: outputs.write_flows(to, table_path, j),
                      lambda to: outputs.write_flows_compiled(FLOWS, columns, to, j)):
            to = os.path.join(self.dir, "written", "flows.csv")
            os.makedirs(os.path.dirname(to))
            write(to)
            texts = []
            for name in ("flows.csv", "flows.jsonl"):
                with open(os.path.join(os.path.dirname(to), name), "rb") as f:
                    texts.append(f.read())
            self.assertEqual(sorted(os.listdir(os.path.dirname(to))),
                             ["flows.csv", "flows.jsonl"])
            shutil.rmtree(os.path.dirname(to))
            written.append(texts)
        self.assertEqual(written[0][0].count(b"\n"), n + 1)
        self.assertEqual(written[0], written[1])

    def same_through_records(self, capture, extra, mode):
        """A classic file goes to the analyser as its own bytes; written record by record
        instead (as a filter that passes every packet makes it), the analyser's outputs and
        the table stay the same."""
        outputs = []
        for filter_args in ([], ["-f", "len >= 0"]):
            table_path = os.path.join(self.dir, "flows.csv")
            pad = subprocess.run([PAD, "--flows", table_path] + extra + filter_args +
                                 ["--", capture, os.path.join(self.dir, "packets", "c.pcap")],
                                 capture_output=True, text=True)
            if pad.returncode != 0 and filter_args:
                return  # no filter for this link type
            self.assertEqual(pad.returncode, 0, pad.stderr)
            shutil.rmtree(os.path.join(self.dir, "flowOutput"), ignore_errors=True)
            run = subprocess.run([BINARY, "-ifLiveCapture=false", "-fname=c", "-maxNumPackets=0"]
                                 + mode, cwd=self.dir, capture_output=True, text=True)
            files = [table_path] + glob.glob(os.path.join(self.dir, "flowOutput", "*.csv"))
            texts = []
            for path in files:
                with open(path) as f:
                    texts.append(f.read())
            log = [line.split(" msg=", 1)[-1] for line in run.stderr.splitlines()]
            outputs.append((run.returncode, log, texts))
        self.assertEqual(outputs[0], outputs[1])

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
