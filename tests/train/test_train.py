#!/usr/bin/env python3
"""Tests of the training command (flowanalyzer.training.train).

    test_train.py [path/to/flowanalyzer]

Without the binary (argument or FLOWANALYZER_BINARY) the tests that run it are skipped.
Fixtures in data/: flows-a/-b.csv, rows of flowanalyzer's CSV files from two lab captures;
tiny-a/-b.pcap, a few whole flows of each class cut from two other lab captures; a labels
file beside each.
"""

import csv
import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(HERE, "data")
sys.dont_write_bytecode = True  # nothing left behind in the source tree
sys.path.insert(0, os.path.join(ROOT, "python"))

import numpy as np  # noqa: E402
from flowanalyzer import analyserlog, flowcsv, flowrules, logistic  # noqa: E402
from flowanalyzer.training import train  # noqa: E402

BINARY = os.environ.get("FLOWANALYZER_BINARY", "")


def data(name):
    return os.path.join(DATA, name)


def write_pcap(path, records, link=1, nano=True, big_endian=False, tail=b""):
    order = ">" if big_endian else "<"
    magic = 0xA1B23C4D if nano else 0xA1B2C3D4
    with open(path, "wb") as f:
        f.write(struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 262144, link))
        for sec, frac, frame in records:
            f.write(struct.pack(order + "IIII", sec, frac, len(frame), len(frame)) + frame)
        f.write(tail)


def read_records(path):
    with open(path, "rb") as f:
        raw = f.read()
    order, nano, link = flowrules.read_pcap_header(raw, path)
    recs = [(sec, frac, raw[off + 16:off + 16 + caplen])
            for off, sec, frac, caplen in flowrules.pcap_records(raw, order)]
    return recs, order, nano, link


def udp_frame(src_last_octet):
    """Ethernet, IPv4 from 192.0.2.N to 192.0.2.2, UDP 40000 to 53, no payload."""
    header = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 0, 0, 64, 17, 0,
                                   bytes([192, 0, 2, src_last_octet]), bytes([192, 0, 2, 2])))
    total = sum(struct.unpack("!10H", bytes(header)))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("!H", header, 10, ~total & 0xFFFF)
    return bytes(12) + b"\x08\x00" + bytes(header) + struct.pack("!HHHH", 40000, 53, 8, 0)


def reads_back_as_float32(text, value):
    """True when text, rounded correctly to binary32, is value (exact, no double rounding)."""
    x = np.float32(value)
    if not np.isfinite(x):
        return text in ("inf", "-inf", "nan")
    with np.errstate(over="ignore"):
        lo = np.nextafter(x, np.float32(-np.inf))
        hi = np.nextafter(x, np.float32(np.inf))
    q, fx = Fraction(text), Fraction(float(x))
    # Past the largest value the next one is taken one step further on.
    flo = Fraction(float(lo)) if np.isfinite(lo) else fx - (Fraction(float(hi)) - fx)
    fhi = Fraction(float(hi)) if np.isfinite(hi) else fx + (fx - flo)
    low_mid, high_mid = (flo + fx) / 2, (fx + fhi) / 2
    even = (int(np.array(x).view(np.uint32)) & 1) == 0
    if low_mid < q < high_mid:
        return True
    return even and q in (low_mid, high_mid)


def numbers_of(path):
    with open(path, encoding="ascii") as f:
        return f.read().split()


class PaddingTest(unittest.TestCase):
    """Training pads captures with flowanalyzer-pad (beside the analyser); its own tests check
    the padding, these the hand-over: the figures read back and its refusals as errors."""

    def setUp(self):
        if not (BINARY and os.access(BINARY, os.X_OK)):
            self.skipTest("needs the flowanalyzer binary")

    def test_capture_keeps_its_packets_and_ends_on_the_first_checkpoint(self):
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.pcap"), os.path.join(d, "out.pcap")
            originals = [(100, 5, udp_frame(1)), (100, 999999999, udp_frame(2)),
                         (101, 7, udp_frame(3))]
            write_pcap(src, originals)
            self.assertEqual(train.pad_capture(BINARY, src, dst), (3, 100000))
            recs, order, nano, link = read_records(dst)
            self.assertEqual((nano, link, len(recs)), (True, 1, 100000))
            self.assertEqual(recs[:3], originals)
            self.assertEqual(sorted(os.listdir(d)), ["in.pcap", "out.pcap"])  # no report left

    def test_refusals_and_a_missing_tool_are_errors_with_the_reason(self):
        with tempfile.TemporaryDirectory() as d:
            text = os.path.join(d, "text")
            with open(text, "wb") as f:
                f.write(b"not a capture at all, just some text")
            with self.assertRaisesRegex(train.TrainError, "cannot pad .*text: .+"):
                train.pad_capture(BINARY, text, os.path.join(d, "out"))
            with self.assertRaisesRegex(train.TrainError, "cannot pad .*missing.pcap"):
                train.pad_capture(BINARY, os.path.join(d, "missing.pcap"), os.path.join(d, "o"))
            lonely = os.path.join(d, "bin", "flowanalyzer")
            os.makedirs(os.path.dirname(lonely))
            shutil.copy(BINARY, lonely)
            env = dict(os.environ)
            os.environ.pop("FLOWANALYZER_PAD", None)
            try:
                with self.assertRaisesRegex(train.TrainError, "no padding tool at .*bin"):
                    train.pad_capture(lonely, text, os.path.join(d, "out"))
            finally:
                os.environ.clear()
                os.environ.update(env)


class FeatureTest(unittest.TestCase):
    def row(self, **values):
        row = {name: "0.000000" for name in flowcsv.CSV_HEADER}
        row.update({k: str(v) for k, v in values.items()})
        return row

    def test_first_33_from_the_columns_then_six_rates_per_nanosecond(self):
        numeric = {name: f"{k + 1}.500000" for k, name in enumerate(flowcsv.CSV_NUMERIC)}
        numeric.update(flowDuration="2000000000.000000", flowLength="10.000000",
                       fwdFlowLength="6.000000", bwdFlowLength="4.000000",
                       packetSizeTotal="3000.000000", fwdPacketSizeTotal="1000.000000",
                       bwdPacketSizeTotal="2000.000000")
        x = flowcsv.feature_vector(self.row(**numeric))
        self.assertEqual(len(x), 39)
        self.assertEqual(x[0], 2e9)
        self.assertEqual(x[5], 6.5)  # packetSizeMean, column 12
        self.assertEqual(x[32], 33.5)  # bwdIATMax, the last column
        self.assertEqual(x[33:], [10 / 2e9, 6 / 2e9, 4 / 2e9, 3000 / 2e9, 1000 / 2e9, 2000 / 2e9])
        self.assertEqual(x[33], 5e-9)

    def test_zero_duration_gives_inf_or_nan_and_such_flows_are_not_trained_on(self):
        x = flowcsv.feature_vector(self.row(flowLength="15.000000", fwdFlowLength="15.000000",
                                          packetSizeTotal="900.000000",
                                          fwdPacketSizeTotal="900.000000"))
        self.assertEqual(x[33:35], [math.inf, math.inf])
        self.assertTrue(math.isnan(x[35]) and math.isnan(x[38]))
        item = train.Input("x.csv")
        item.flows = [("k1", "a", x, 1), ("k2", "a", [1.0] * 39, 0)]
        features, labels, dropped = train.finite_rows([item])
        self.assertEqual((features.shape, labels.tolist(), dropped), ((1, 39), [0], 1))

    def test_flow_csv_reading(self):
        rows = flowcsv.read(data("flows-a.csv"))
        self.assertEqual(len(rows), 24)
        key, src, x = rows[0]
        self.assertTrue(key.startswith(src + "--"))
        self.assertEqual(len(x), 39)
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.csv")
            with open(bad, "w") as f:
                f.write("fiveTuple,srcIP\nk,1.2.3.4\n")
            with self.assertRaisesRegex(flowcsv.FormatError, "unexpected header"):
                flowcsv.read(bad)
            # A quoted key holding a comma is one field.
            quoted = os.path.join(d, "quoted.csv")
            with open(quoted, "w", newline="") as f:
                w = csv.writer(f, lineterminator="\n")
                w.writerow(flowcsv.CSV_HEADER)
                w.writerow(['a,b--c', "10.0.0.1", "10.0.0.2", "TCP", "1", "2"] + ["1.000000"] * 33)
            self.assertEqual(flowcsv.read(quoted)[0][0], "a,b--c")

    def test_labels_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x.labels")
            with open(path, "w") as f:
                f.write("# made by hand\n\n10.0.0.1 Benign web client\n10.0.0.2  Malicious # scanner\n")
            roles = {}
            self.assertEqual(train.read_labels(path, roles),
                             {"10.0.0.1": "Benign", "10.0.0.2": "Malicious"})
            self.assertEqual(roles, {"": "made by hand", "10.0.0.1": "web client",
                                     "10.0.0.2": "Malicious"})
            for bad in ("10.0.0.3 benign\n", "10.0.0.3\n"):
                with open(path, "w") as f:
                    f.write(bad)
                with self.assertRaisesRegex(train.TrainError, "x.labels:1"):
                    train.read_labels(path)
        self.assertEqual(train.labels_path_for("d/lab-1.pcap"), "d/lab-1.labels")
        self.assertEqual(train.labels_path_for("d/lab-1_flow_stats.csv"), "d/lab-1.labels")


class ModelTest(unittest.TestCase):
    def test_classification_follows_the_analyser(self):
        x = [1.0] * 39
        zeros, ones = [0.0] * 39, [1.0] * 39
        p, cls = logistic.classify((zeros, 0.0, zeros, ones), x)
        self.assertEqual((p, cls), (0.5, 1))
        self.assertEqual(logistic.classify((zeros, -800.0, zeros, ones), x), (0.0, 0))
        self.assertEqual(logistic.classify((zeros, 40.0, zeros, ones), x), (1.0, 1))
        # A deviation of 0 where the feature equals its mean: NaN, and NaN is Benign.
        std = [1.0] * 38 + [0.0]
        p, cls = logistic.classify((ones, 0.0, x, std), x)
        self.assertTrue(math.isnan(p))
        self.assertEqual(cls, 0)

    def test_fit_matches_scikit_learn_without_the_rate_floor(self):
        from sklearn.linear_model import LogisticRegression
        item = train.load_input(data("flows-a.csv"), None, None)
        x, y, _ = train.finite_rows([item])
        model, _ = train.fit(x, y, 1.0, -math.inf)
        weights, intercept, mean, std = model
        lr = LogisticRegression(class_weight="balanced", C=1.0, max_iter=100000, tol=1e-10)
        lr.fit((x - np.array(mean)) / np.array(std), y)
        np.testing.assert_allclose(weights, lr.coef_[0], rtol=2e-3, atol=2e-3)
        self.assertAlmostEqual(intercept, lr.intercept_[0], delta=2e-3)

    def test_rate_floor_and_zero_deviation(self):
        item = train.load_input(data("flows-a.csv"), None, None)
        x, y, _ = train.finite_rows([item])
        x[:, 21] = 60.0  # bwdPacketSizeMin the same in every flow
        with redirect_stderr(io.StringIO()):
            model, zero = train.fit(x, y, 1.0, 0.001)
        weights, _, mean, std = model
        self.assertEqual(zero, [21])
        self.assertEqual((mean[21], std[21]), (60.0, 1.0))
        self.assertTrue(all(weights[k] >= np.float32(0.001) for k in flowcsv.RATES))
        # With every rate weight positive, a zero-duration flow with packets both ways
        # (every rate +Inf) is Malicious with p 1.
        burst = [0.0] * 33 + [math.inf] * 6
        self.assertEqual(logistic.classify(model, burst), (1.0, 1))

    def test_float32_texts_read_back_exactly(self):
        values = [0.1, -1.25e-3, 1e10, 14303392000.0, 3.4028235e38, 1e-45, 0.0, -0.0,
                  2.2241202e-05, 123456789.0, 1.0 / 3.0]
        for v in values:
            text = logistic.float32_text(v)
            self.assertTrue(reads_back_as_float32(text, v), (v, text))
            self.assertLessEqual(len(text.replace("-", "").replace(".", "")), 16, text)


class TrainingRunTest(unittest.TestCase):
    """Whole runs of the command: files, formats, report."""

    def check_model_files(self, directory):
        for name, count in (("weights.txt", 39), ("intercept.txt", 1), ("mean.txt", 39),
                            ("std.txt", 39)):
            path = os.path.join(directory, name)
            with open(path, encoding="ascii") as f:
                lines = f.read().split("\n")
            self.assertEqual(lines[-1], "", name)  # every line ends with a line feed
            words = lines[:-1]
            self.assertEqual(len(words), count, name)
            for w in words:
                v = float(w)
                self.assertTrue(math.isfinite(v), (name, w))
                self.assertTrue(reads_back_as_float32(w, v), (name, w))
            if name == "std.txt":
                self.assertTrue(all(float(w) > 0 for w in words), words)

    def run_train(self, argv):
        err = io.StringIO()
        with redirect_stderr(err):
            status = train.main(argv)
        return status, err.getvalue()

    def test_csv_inputs_with_a_held_out_one(self):
        with tempfile.TemporaryDirectory() as d:
            status, err = self.run_train(["--out", d, "--holdout", "flows-b",
                                          data("flows-a.csv"), data("flows-b.csv")])
            self.assertEqual(status, 0, err)
            self.check_model_files(d)
            self.assertIn("flows-a: 12 Benign, 12 Malicious, 0 unlabelled flows", err)
            with open(os.path.join(d, "MODEL.md"), encoding="utf-8") as f:
                report = f.read()
            for text in ("| training: flows-a |", "| held out: flows-b |",
                         "| actual Benign |", "| actual Malicious |", "## Retraining",
                         "| 39 | `BwdPacketSizeTotalPerTime` |", "Held-out flows (flows-b"):
                self.assertIn(text, report)
            held = report.split("Held-out flows (flows-b")[1]
            self.assertRegex(held, r"accuracy \d\.\d{4}, .* 24 flows")

    def test_input_errors(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                (["--out", d, "--holdout", "nope", data("flows-a.csv")], "no input named nope"),
                (["--out", d, "--holdout", "flows-a", data("flows-a.csv")], "nothing to train"),
                (["--out", d, data("tiny-a.pcap")], "needs --binary"),
                (["--out", d, os.path.join(d, "missing.csv")], "cannot read labels"),
            ]
            for argv, message in cases:
                status, err = self.run_train(argv)
                self.assertEqual(status, 1, argv)
                self.assertIn(message, err)
            self.assertFalse(os.path.exists(os.path.join(d, "weights.txt")))


class WithAnalyserTest(unittest.TestCase):
    """Training from captures through the analyser, and the analyser on the trained model."""

    def setUp(self):
        if not (BINARY and os.access(BINARY, os.X_OK)):
            self.skipTest("needs the flowanalyzer binary")

    def test_captures_to_model_to_analyser(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "model")
            err = io.StringIO()
            with redirect_stderr(err):
                status = train.main(["--binary", BINARY, "--out", out, "--holdout", "tiny-b",
                                     data("tiny-a.pcap"), data("tiny-b.pcap")])
            self.assertEqual(status, 0, err.getvalue())
            self.assertIn("tiny-a: 5 Benign, 4 Malicious, 0 unlabelled flows", err.getvalue())
            self.assertIn("tiny-b: 5 Benign, 4 Malicious, 0 unlabelled flows", err.getvalue())
            # flowanalyzer's own reports, with the trained files, match the computed classes.
            self.assertIn("flowanalyzer agrees on 9 of 9 held-out flows", err.getvalue())
            TrainingRunTest.check_model_files(self, out)

            # The analyser reads the files back as a complete model and classifies with it.
            work = os.path.join(d, "run")
            os.makedirs(os.path.join(work, "packets"))
            shutil.copytree(out, os.path.join(work, "ml", "parameters"))
            train.pad_capture(BINARY, data("tiny-b.pcap"),
                              os.path.join(work, "packets", "tiny.pcap"))
            proc = subprocess.run([BINARY, "-ifLiveCapture=false", "-fname=tiny",
                                   "-maxNumPackets=0"], cwd=work, capture_output=True,
                                  text=True, env=dict(os.environ, TZ="UTC"), timeout=300)
            self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
            self.assertEqual(proc.stdout, "")
            self.assertNotIn("level=error", proc.stderr)
            self.assertNotIn("ml/parameters", proc.stderr)
            self.assertNotIn("incomplete model", proc.stderr)
            reports = analyserlog.last_verdicts(proc.stderr.splitlines())
            self.assertEqual(len(reports), 9)
            labels = train.read_labels(data("tiny-b.labels"))
            for key, (label, p) in reports.items():
                self.assertIn(label, train.LABELS)
                self.assertTrue(0.0 <= float(p) <= 1.0, p)
                self.assertIn(key.split("--")[0], labels)


class ShippedModelTest(unittest.TestCase):
    """The default model in ml/parameters on the bundled sample, as `make run` shows it."""

    def test_default_model_files(self):
        TrainingRunTest.check_model_files(self, os.path.join(ROOT, "ml", "parameters"))

    def test_sample_run_flags_no_benign_client_and_most_attackers(self):
        if not (BINARY and os.access(BINARY, os.X_OK)):
            self.skipTest("needs the flowanalyzer binary")
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "packets"))
            shutil.copytree(os.path.join(ROOT, "ml", "parameters"),
                            os.path.join(work, "ml", "parameters"))
            with open(os.path.join(work, "packets", "lab-sample.pcap"), "wb") as f:
                subprocess.run(["xz", "-dc", os.path.join(ROOT, "samples", "lab-sample.pcap.xz")],
                               stdout=f, check=True)
            proc = subprocess.run([BINARY, "-ifLiveCapture=false", "-fname=lab-sample",
                                   "-maxNumPackets=100000"], cwd=work, capture_output=True,
                                  text=True, env=dict(os.environ, TZ="UTC"), timeout=300)
            self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
            self.assertNotIn("level=error", proc.stderr)
            self.assertTrue(proc.stderr.endswith('msg="Target number packets reached."\n'))
            reports = analyserlog.last_verdicts(proc.stderr.splitlines())
            rows = flowcsv.read(os.path.join(work, "flowOutput",
                                                    "lab-sample_flow_stats.csv"))
            self.assertEqual(sorted(reports), sorted(key for key, _, _ in rows))
            truth = train.read_labels(os.path.join(ROOT, "samples", "lab-sample.labels"))
            verdicts = {"Benign": [], "Malicious": []}  # by the label of the flow's host
            for key, (label, _) in reports.items():
                verdicts[truth[key.split("--")[0]]].append(label)
            self.assertEqual({label for label, _ in reports.values()}, set(train.LABELS))
            # The sample is a run of the first lab, which the model never saw: no benign
            # client's flow is flagged, and most of the attackers' flows are (the slow-read
            # connections and the floods at the web port are not).
            self.assertEqual(set(verdicts["Benign"]), {"Benign"})
            caught = verdicts["Malicious"].count("Malicious")
            self.assertGreaterEqual(caught / len(verdicts["Malicious"]), 0.75,
                                    (caught, len(verdicts["Malicious"])))


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
