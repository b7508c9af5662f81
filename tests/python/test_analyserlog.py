#!/usr/bin/env python3
"""Tests of flowanalyzer.analyserlog: the messages of the analyser's log lines, their escapes
(against the analyser's own quoting when its binary is given: argument or
FLOWANALYZER_BINARY) and the flow reports."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from flowanalyzer import analyserlog  # noqa: E402

BINARY = os.environ.get("FLOWANALYZER_BINARY", "")
T = 'time="2026-01-01T00:00:00Z" level=info msg='


def report(key, verdict, length, start="2026-01-01 00:00:01.5 +0000 UTC"):
    """The 51 lines of one flow report, as the analyser logs them."""
    lines = [f'{T}"{key}: {verdict}"', f'{T}"Source IP: {key.split("--")[0]}"',
             f'{T}"Flow Length: {length}"', f'{T}"Flow Duration: 1.25ms"',
             f'{T}"Flow Start Time: {start}"', f'{T}"Flow Latest Time: {start}"']
    return lines + [f'{T}" "'] * (51 - len(lines))


class MessageTest(unittest.TestCase):
    def test_escapes(self):
        cases = [  # the value as logged, the text it stands for
            ('Bare', "Bare"),
            ('"a\\"b\\\\c"', 'a"b\\c'),
            ('"\\a\\b\\f\\n\\r\\t\\v"', "\a\b\f\n\r\t\v"),
            ('"x\\x01y\\x7f"', "x\x01y\x7f"),
            ('"caf\u00e9 \\u200b \\U000e0001"', "caf\u00e9 \u200b \U000e0001"),
            ('"\\xff\\xc3"', b"\xff\xc3".decode("utf-8", "surrogateescape")),
            ('"ends with a quote\\""', 'ends with a quote"'),
        ]
        for logged, text in cases:
            with self.subTest(logged=logged):
                self.assertEqual(analyserlog.log_message(f"{T}{logged}\n"), text)
        self.assertIsNone(analyserlog.log_message("level=info"))

    def test_unquote_undoes_the_analysers_quoting(self):
        if not BINARY:
            self.skipTest("no analyser binary given")
        value = b"a\tb\x01c\xff" + "\u00e9\u200bd\"q\\\U0001F600\U000E0001\x7f\n".encode()
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([os.fsencode(BINARY), b"-maxNumPackets=" + value], cwd=d,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
        line = r.stderr.decode("utf-8", "surrogateescape").splitlines()[0]
        self.assertTrue(line.startswith('invalid value "'), line)
        quoted = line[len('invalid value "'):line.rindex('" for flag')]
        self.assertIn("\\u200b", quoted)  # escaped, not raw: the case is the one meant
        self.assertEqual(analyserlog.unquote(quoted).encode("utf-8", "surrogateescape"), value)


class ReportTest(unittest.TestCase):
    def test_report_first_lines_are_found(self):
        log = [
            f'{T}"Live Capture: false"',
            f'{T}"10.0.0.1--10.0.0.2--TCP--4000--80(http): Malicious 0.99"',
            f'{T}" "',
            f'{T}"Source IP: 10.0.0.1"',
            f'{T}"10.0.0.3--10.0.0.2--UDP--5--3283(Net Assistant): Benign NaN"',
            f'{T}"say \\"hi\\": Benign 1"',
        ]
        self.assertEqual(analyserlog.last_verdicts(log), {
            "10.0.0.1--10.0.0.2--TCP--4000--80(http)": ("Malicious", "0.99"),
            "10.0.0.3--10.0.0.2--UDP--5--3283(Net Assistant)": ("Benign", "NaN"),
        })

    def test_reports_are_read_whole_and_in_order(self):
        a, b = "10.0.0.1--10.0.0.2--TCP--4000--80", "10.0.0.3--10.0.0.2--UDP--5--53"
        lines = ([f'{T}"Live Capture: false"'] + report(a, "Benign 0.25", 15)
                 + report(b, "Malicious 0.75", 83) + report(a, "Malicious 0.5", 20))
        got = list(analyserlog.reports(iter(lines)))
        self.assertEqual([(r["key"], r["label"], r["probability"], r["packets"]) for r in got],
                         [(a, "Benign", "0.25", 15), (b, "Malicious", "0.75", 83),
                          (a, "Malicious", "0.5", 20)])
        self.assertEqual(got[0]["duration_ns"], 1250000)
        self.assertEqual(got[0]["first_time"], "2026-01-01T00:00:01.5+00:00")
        self.assertEqual(analyserlog.epoch_ns(got[0]["first_time"]),
                         1767225601 * 10**9 + 5 * 10**8)
        self.assertEqual(analyserlog.last_verdicts(lines)[a], ("Malicious", "0.5"))

    def test_durations(self):
        for text, ns in (("0s", 0), ("1.5s", 1500000000), ("921.504ms", 921504000),
                         ("73µs", 73000), ("73us", 73000), ("1m2s", 62000000000),
                         ("1h0m0.000000001s", 3600000000001), ("-2ns", -2)):
            with self.subTest(text=text):
                self.assertEqual(analyserlog.duration_ns(text), ns)
        for bad in ("", "1.5", "s", "1x"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                analyserlog.duration_ns(bad)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BINARY = sys.argv.pop(1)
    unittest.main()
