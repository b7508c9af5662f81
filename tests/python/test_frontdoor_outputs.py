#!/usr/bin/env python3
"""Tests of the front door's tables (flowanalyzer.frontdoor.outputs, summary) and of the flows
table's reader (flowanalyzer.flowtable) on a small table written here."""

import datetime
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import numpy as np  # noqa: E402
from flowanalyzer import flowtable  # noqa: E402
from flowanalyzer.frontdoor import outputs, report, summary  # noqa: E402
from flowanalyzer.hosts import findings  # noqa: E402

HEADER = ",".join(flowtable.COLUMNS)


def row(key, src, dst, proto, sport, dport, packets, first_ns):
    """One line of a flows table: every packet sent by src, 60 bytes each, no payload."""
    counts = [packets, packets, 0, 60 * packets, 60 * packets, 0, 0, 0, 0]
    t = "2023-11-14T22:13:20.000000000Z"
    return ",".join([key, src, dst, proto, str(sport), str(dport), src, str(sport)]
                    + [str(v) for v in counts] + [t, t, str(first_ns), str(first_ns + 5)]
                    + ["1", "0", "0", "0", "0", "0", "2", "0"])


TABLE = "\n".join([
    HEADER,
    row("10.0.0.1--10.0.0.2--TCP--1000--80(http)", "10.0.0.1", "10.0.0.2", "TCP", 1000, 80, 20,
        1700000000 * 10**9),
    row('"10.0.0.1--10.0.0.3--UDP--5--9(a, b)"', "10.0.0.1", "10.0.0.3", "UDP", 5, 9, 3,
        1700000001 * 10**9),
    row("10.0.0.4--10.0.0.2--TCP--2000--80(http)", "10.0.0.4", "10.0.0.2", "TCP", 2000, 80, 16,
        1700000002 * 10**9),
]) + "\n"


class TablesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "flows.csv")
        with open(self.path, "w") as f:
            f.write(TABLE)

    def tearDown(self):
        self.dir.cleanup()

    def test_flowtable_columns(self):
        t = flowtable.load(self.path)
        self.assertEqual(flowtable.size(t), 3)
        self.assertEqual(t["flow"][1], "10.0.0.1--10.0.0.3--UDP--5--9(a, b)")
        self.assertEqual(t["packets"].dtype, np.int64)
        self.assertEqual(t["packets"].tolist(), [20, 3, 16])
        # the times are made from the nanoseconds when read, not kept
        self.assertIn("last_time", t)
        self.assertEqual(t["last_time"].tolist()[2], "2023-11-14T22:13:22.000000005Z")
        with open(self.path, "w") as f:
            f.write("flow,src_ip\nx,y\n")
        with self.assertRaisesRegex(flowtable.FormatError, "not a flows table"):
            flowtable.load(self.path)
        with open(self.path, "w") as f:
            f.write(HEADER + "\n")
        self.assertEqual(flowtable.size(flowtable.load(self.path)), 0)

    def test_flows_csv_and_jsonl_with_the_verdicts(self):
        t = flowtable.load(self.path)
        rows = [{"flow": "10.0.0.1--10.0.0.2--TCP--1000--80(http)", "label": "Benign",
                 "probability": "0.4"},
                {"flow": "10.0.0.4--10.0.0.2--TCP--2000--80(http)", "label": "Benign",
                 "probability": "NaN"}]
        for threshold, labels in ((None, ["Benign", "", "Benign"]),
                                  (0.3, ["Malicious", "", "Benign"])):
            with self.subTest(threshold=threshold):
                j = outputs.judge(t, rows, self.dir.name, threshold)
                self.assertEqual(j.flow_label.tolist(), labels)
        j.finding = np.array([-1, 4, -1])  # a finding covering the second flow
        j.label = np.array(["Malicious", "Malicious", "Benign"])
        outputs.FLOWS_AT_ONCE = 1  # chunks of rows, and the JSON lines' halves joined
        try:
            outputs.write_flows(self.path, self.path, j, background=True)()
        finally:
            outputs.FLOWS_AT_ONCE = 20000
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["flows.csv", "flows.jsonl"])
        back = flowtable.load(self.path)
        self.assertEqual(back["finding"].tolist(), ["", "4", ""])
        self.assertEqual(back["flow_probability"].tolist(), ["0.4", "", "NaN"])
        self.assertEqual(back["packets"].tolist(), [20, 3, 16])
        with open(os.path.join(self.dir.name, "flows.jsonl")) as f:
            objects = [json.loads(line) for line in f]
        self.assertEqual([o["flow_probability"] for o in objects], [0.4, None, None])
        self.assertEqual([o["finding"] for o in objects], [None, 4, None])
        self.assertEqual(objects[1]["flow"], "10.0.0.1--10.0.0.3--UDP--5--9(a, b)")
        self.assertEqual(objects[0]["first_ns"], 1700000000 * 10**9)


class SummaryTest(unittest.TestCase):
    def test_finding_lines(self):
        def finding(behaviour, victims, ports=1, flows=10, packets=20, seconds=3.1):
            f = findings.Finding(1, "198.51.100.7", behaviour, 0.99, 0, int(seconds * 1e9),
                                 len(victims), ports, flows, packets, victims, "", 0, 0.0, [])
            f.service = f"{victims[0]}:22/TCP"
            return f
        cases = [
            (finding("scan", ["10.0.0.2"], ports=1024),
             "198.51.100.7: port scan of 10.0.0.2, 1,024 ports in 3.1 s"),
            (finding("sweep", [f"10.0.0.{k}" for k in range(1, 6)], ports=2),
             "198.51.100.7: sweep of 5 hosts (10.0.0.1, 10.0.0.2, 10.0.0.3 and 2 more), "
             "2 ports in 3.1 s"),
            (finding("password guessing", ["10.0.0.2"], flows=60, seconds=150),
             "198.51.100.7: password guessing against 10.0.0.2:22/TCP, 60 sessions in 2.5 min"),
            (finding("unusual", ["10.0.0.9"]),
             "198.51.100.7: unusual traffic to 10.0.0.9, 10 flows in 3.1 s"),
            # One of a thing is said in the singular.
            (finding("unusual", ["10.0.0.9"], flows=1),
             "198.51.100.7: unusual traffic to 10.0.0.9, 1 flow in 3.1 s"),
            (finding("flood", ["10.0.0.2"], flows=1, packets=1),
             "198.51.100.7: flood of 10.0.0.2:22/TCP, 1 flow, 1 packet in 3.1 s"),
            (finding("password guessing", ["10.0.0.2"], flows=1),
             "198.51.100.7: password guessing against 10.0.0.2:22/TCP, 1 session in 3.1 s"),
            (finding("slow connections", ["10.0.0.2"], flows=1),
             "198.51.100.7: slow connections to 10.0.0.2:22/TCP, 1 flow held open in 3.1 s"),
            (finding("sweep", ["10.0.0.2"], ports=1),
             "198.51.100.7: sweep of 1 host (10.0.0.2), 1 port in 3.1 s"),
            (finding("scan", ["10.0.0.2"], ports=10, seconds=0.00006),
             "198.51.100.7: port scan of 10.0.0.2, 10 ports in less than 0.1 s"),
        ]
        for f, line in cases:
            self.assertEqual(summary.finding_line(f), line)
        self.assertEqual(summary.finding_lines([cases[0][0]] * 12, most=10)[-1],
                         "... and 2 more in findings.csv")

    def test_strongest_host_first_then_its_findings(self):
        def finding(host, behaviour, p, flows, start):
            return findings.Finding(start, host, behaviour, p, start, start + 1, 1, 1, flows,
                                    flows, ["10.0.0.2"], "", 0, 0.0, [])
        found = [finding("10.0.0.8", "unusual", 1.0, 900, 1),      # loud but unnamed
                 finding("10.0.0.7", "flood", 0.98, 50, 2),
                 finding("10.0.0.5", "scan", 0.9999, 10, 3),
                 finding("10.0.0.7", "scan", 0.9999, 30, 4),
                 finding("10.0.0.7", "unusual", 0.99, 5, 5),
                 finding("10.0.0.5", "flood", 0.9999, 10, 6)]        # a tie: start order
        self.assertEqual([f.id for f in summary.strongest_first(found)], [4, 2, 5, 3, 6, 1])
        lines = summary.finding_lines(found, most=2)
        self.assertEqual(lines[0][:22], "10.0.0.7: port scan of")
        self.assertEqual(lines[-1], "... and 4 more in findings.csv")
        # at most two of one host: the next host's strongest before 10.0.0.7's weakest
        lines = summary.finding_lines(found, most=4, per_host=2)
        self.assertEqual([line[:8] for line in lines[:4]],
                         ["10.0.0.7", "10.0.0.7", "10.0.0.5", "10.0.0.5"])
        self.assertEqual(lines[-1], "... and 2 more in findings.csv")


class TimeTicksTest(unittest.TestCase):
    def test_ticks_are_few_distinct_and_name_their_time(self):
        """From a second to a year, starting on and off round times: three to five ticks
        (they fit the chart's width), no two labels alike, each label the tick's own time."""
        s = 10**9
        starts = [1798735768387633000, 1798735768 * s, 1798761599 * s + s - 1]
        spans = [s, 1300 * 10**6, 3300 * 10**6, 42 * s, 600 * s, 3600 * s, 7 * 3600 * s,
                 86400 * s, 3 * 86400 * s, 40 * 86400 * s, 400 * 86400 * s]
        formats = ["%H:%M:%S.%f", "%H:%M:%S", "%H:%M", "%d %b %H:%M", "%d %b", "%d %b %Y"]
        for lo in starts:
            for span in spans:
                with self.subTest(lo=lo, span=span):
                    ticks, labels = report.time_ticks(lo, lo + span)
                    self.assertTrue(3 <= len(ticks) <= 5, labels)
                    self.assertEqual(len(set(labels)), len(labels), labels)
                    self.assertTrue(all(lo <= t <= lo + span for t in ticks))
                    for t, label in zip(ticks, labels):
                        when = datetime.datetime.fromtimestamp(
                            t // s, tz=datetime.timezone.utc).replace(microsecond=t % s // 1000)
                        fmt = next(f for f in formats if self.parses(label, f))
                        got = datetime.datetime.strptime(label, fmt)
                        fields = [("%Y", "year"), ("%d", "day"), ("%b", "month"),
                                  ("%H", "hour"), ("%M", "minute"), ("%S", "second"),
                                  ("%f", "microsecond")]
                        for code, field in fields:
                            if code in fmt:
                                self.assertEqual(getattr(got, field), getattr(when, field),
                                                 (label, field))

    @staticmethod
    def parses(label, fmt):
        try:
            datetime.datetime.strptime(label, fmt)
        except ValueError:
            return False
        return True


if __name__ == "__main__":
    unittest.main()
