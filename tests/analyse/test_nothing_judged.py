#!/usr/bin/env python3
"""What flowanalyzer-analyse says of a run that judged nothing (a capture without an IPv4
TCP or UDP packet) beside one that judged flows: its summary names only files that are
there, and its page draws no count below zero.

    test_nothing_judged.py BUILD_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("BUILD", "")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
_argv, sys.argv = sys.argv, sys.argv[:1]  # test_analyse reads its own arguments
import test_analyse as lab  # noqa: E402  (the crafted captures)
sys.argv = _argv

ANALYSE = os.path.join(BUILD, "flowanalyzer-analyse")
ENV = dict(os.environ, TZ="UTC")
CASES = [  # capture, its records, status
    ("flows", lab.lab_flows(), 0),
    ("arp", [(1700000000 * 10**9, lab.ARP)] * 20, 4),
]


class NothingJudged(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="analyse-nothing-")
        cls.runs = {}
        for name, records, _ in CASES:
            capture = os.path.join(cls.tmp, f"{name}.pcap")
            lab.write_pcap(capture, records)
            cls.runs[name] = subprocess.run(
                [ANALYSE, "-o", os.path.join(cls.tmp, "out"), capture], stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=ENV,
                timeout=300)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_summary_names_only_files_that_are_there(self):
        for name, _, status in CASES:
            with self.subTest(name):
                r = self.runs[name]
                self.assertEqual(r.returncode, status, r.stderr)
                # "  flows:    DIR/flows.csv, flows.jsonl": a path, then names beside it
                named = re.findall(r"^  [a-z]+: +(/\S+)((?:, [\w.]+)*)$", r.stdout, re.M)
                self.assertEqual(len(named), 5, r.stdout)
                for path, beside in named:
                    for f in [path] + [os.path.join(os.path.dirname(path), b)
                                       for b in beside.split(", ")[1:]]:
                        self.assertTrue(os.path.isfile(f), f"{f} named in\n{r.stdout}")

    def test_the_page_draws_no_count_below_zero(self):
        for name, _, _ in CASES:
            with self.subTest(name):
                with open(os.path.join(self.tmp, "out", name, "report.html"),
                          encoding="utf-8") as f:
                    page = f.read()
                # The charts' texts, beside their glyphs: no tick label is negative.
                labels = re.findall(r"<!-- (.*?) -->", page)
                self.assertIn("flows", labels)
                self.assertEqual([t for t in labels if t.startswith("\u2212")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
