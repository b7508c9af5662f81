#!/usr/bin/env python3
"""Tests of flowanalyzer.flowcsv's reading of the analyser's slot table: the header it
expects is the one the analyser writes, the features and rates stand where the analyser
puts them, and a missing table is a clear error."""

import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "python"))
from flowanalyzer import flowcsv  # noqa: E402


class SlotTableTest(unittest.TestCase):
    def test_header_is_the_analysers_own(self):
        # A statistics file the analyser wrote (the end-to-end tests compare it whole).
        path = os.path.join(ROOT, "tests", "data", "checkpoint", "two-checkpoints.csv")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.readline().rstrip("\n").split(","), flowcsv.CSV_HEADER)

    def test_features_and_rates(self):
        self.assertEqual(len(flowcsv.FEATURES), 39)
        self.assertEqual(flowcsv.FEATURES[0], "FlowDuration")
        self.assertEqual(flowcsv.FEATURES[19], "IATMean")  # IATTotal has no feature
        self.assertEqual(flowcsv.FEATURES[33], "FlowLengthPerTime")
        self.assertEqual(flowcsv.FEATURES[38], "BwdPacketSizeTotalPerTime")
        self.assertEqual(list(flowcsv.RATES), list(range(33, 39)))
        row = dict(zip(flowcsv.CSV_HEADER, ["k", "a", "b", "TCP", "1", "2"] + ["0"] * 33))
        row.update(flowDuration="2", flowLength="10", bwdPacketSizeTotal="4")
        v = flowcsv.feature_vector(row)
        self.assertEqual((v[33], v[38]), (5.0, 2.0))

    def test_missing_table_is_named(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("FLOWANALYZER_MODEL", "FLOWANALYZER_BINARY")}
        env["FLOWANALYZER_SLOTS"] = os.path.join(HERE, "no-such-slots.csv")
        # A copy of the package where no build lies beside it.
        code = ("import sys, shutil, tempfile, os; d = tempfile.mkdtemp(); "
                f"shutil.copytree({os.path.join(ROOT, 'python', 'flowanalyzer')!r}, "
                "os.path.join(d, 'p', 'flowanalyzer')); sys.path.insert(0, os.path.join(d, 'p'))\n"
                "try:\n    import flowanalyzer.flowcsv\nexcept RuntimeError as e:\n"
                "    print(e)\nfinally:\n    shutil.rmtree(d)")
        out = subprocess.run([sys.executable, "-B", "-c", code], env=env, capture_output=True,
                             text=True, check=True).stdout
        self.assertIn("slot table (slots.csv) is missing", out)


if __name__ == "__main__":
    unittest.main()
