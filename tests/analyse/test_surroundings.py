#!/usr/bin/env python3
"""flowanalyzer-analyse when what surrounds it gives way: a reader of its summary that goes
away (| head). The results that were made are kept and said to be whole.

    test_surroundings.py BUILD_DIR
"""

import os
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
RESULTS = [".flowanalyzer-work", "analyser.log", "findings.csv", "findings.jsonl",
           "flow_stats.csv", "flows.csv", "flows.jsonl", "padding.txt", "report.html",
           "verdicts.csv"]


class Surroundings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="analyse-surroundings-")
        for name in ("one.pcap", "two.pcap"):
            lab.write_pcap(os.path.join(cls.tmp, name), lab.lab_flows())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def test_a_reader_that_goes_away_leaves_the_results_whole(self):
        for captures in (["one.pcap"], ["-j", "2", "one.pcap", "two.pcap"]):
            with self.subTest(captures):
                out = tempfile.mkdtemp(dir=self.tmp)
                # Standard output a pipe nobody reads any more: the first line meets EPIPE.
                read, write = os.pipe()
                os.close(read)
                try:
                    r = subprocess.run([ANALYSE, "-o", out, *captures], stdout=write,
                                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                       text=True, env=ENV, cwd=self.tmp, timeout=300)
                finally:
                    os.close(write)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("Broken pipe", r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                for c in captures:
                    if c.endswith(".pcap"):
                        work = os.path.join(out, c[:-5])
                        self.assertEqual(sorted(os.listdir(work)), RESULTS, work)
                        self.assertEqual(len(lab.read_csv(os.path.join(work, "verdicts.csv"))),
                                         3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
