#!/usr/bin/env python3
"""flowanalyzer-analyse when what surrounds it gives way: a reader of its summary that goes
away (| head), a disk that fills at any point of a run, a Ctrl-C while the tables are
written. The results that were made are kept and said to be whole, or the run fails with a
message that says why and leaves no half file; never a traceback.

    test_surroundings.py BUILD_DIR
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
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

    def test_a_disk_that_fills_anywhere_gives_a_reason_not_a_traceback(self):
        if shutil.which("unshare") is None or os.geteuid() != 0:
            self.skipTest("needs root and unshare to mount a small tmpfs")
        r = subprocess.run([ANALYSE, "-o", self.path("measure"), self.path("one.pcap")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        self.assertEqual(r.returncode, 0, r.stderr)
        work = self.path("measure", "one")
        pages = sum(os.path.getsize(os.path.join(work, f)) // 4096 + 1 for f in os.listdir(work))
        pages += 8  # the scratch folders, FAILED and the temporary files of a run
        # In a mount namespace of its own, one tmpfs; before each run a file takes all of it
        # but FREE pages, from one page up to room for the whole run.
        os.makedirs(self.path("small"))
        script = r'''
            mount -t tmpfs -o size=$(($2 * 4))k tmpfs "$1" || exit 1
            small=$1 pages=$2; shift 2
            for free in $(seq 1 "$pages"); do
                rm -rf "$small"/*
                head -c $(((pages - free) * 4096)) /dev/zero > "$small/fill"
                "$@" -o "$small/out" > /dev/null 2> "$small.err"
                echo "=== $free $?"
                cat "$small.err"
                echo "--- left"
                ls -A "$small/out/one" 2> /dev/null
            done'''
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                            "sh", self.path("small"), str(pages), ANALYSE,
                            self.path("one.pcap")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV,
                           timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        runs = [part.split("\n", 1) for part in r.stdout.split("=== ")[1:]]
        self.assertEqual(len(runs), pages)
        for head, rest in runs:
            free, status = map(int, head.split())
            stderr, left = rest.split("--- left\n")
            with self.subTest(free_pages=free):
                self.assertNotIn("Traceback", stderr)
                self.assertIn(status, (0, 1), stderr)
                if status == 0:
                    self.assertEqual(sorted(left.split()), RESULTS)
                    continue
                self.assertEqual(len(stderr.splitlines()), 1, stderr)
                self.assertRegex(stderr, r"(?i)no space left on (the )?device")
                self.assertEqual([f for f in left.split() if f.endswith(".part")], [])
        self.assertEqual(runs[-1][0].split()[1], "0", runs[-1][1])  # room for it all: analysed

    def many_flows(self):
        """One-packet flows enough that the tables take a while to write (~1 s here)."""
        capture = self.path("many.pcap")
        if not os.path.exists(capture):
            lab.write_pcap(capture, [
                (1700000000 * 10**9 + i * 1000,
                 lab.ether(lab.udp(f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}", "10.255.0.1",
                                   1024 + i % 60000, 53)))
                for i in range(300_000)])
        return capture

    def test_ctrl_c_while_the_tables_are_written_stops_the_run_cleanly(self):
        capture = self.many_flows()
        work = self.path("ctrl-c", "many")
        run = subprocess.Popen([ANALYSE, "-o", self.path("ctrl-c"), capture],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL, env=ENV, start_new_session=True)
        deadline = time.monotonic() + 120

        def writing():  # the tools done, a table or the page on its way (a temporary file)
            try:
                names = os.listdir(work)
            except FileNotFoundError:
                return False
            return "padding.txt" in names and any(f.endswith(".part") for f in names)
        while not writing():
            self.assertIsNone(run.poll(), "ended before its tables were written")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.002)
        os.killpg(run.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole group
        stdout, stderr = run.communicate(timeout=120)
        self.assertEqual(run.returncode, 130, stderr)
        self.assertEqual(stderr, f"flowanalyzer-analyse: {capture}: interrupted (SIGINT)\n")
        with open(os.path.join(work, "FAILED")) as f:
            self.assertEqual(f.read(), "interrupted (SIGINT)\n")
        self.assertEqual([f for f in os.listdir(work) if f.endswith((".part", ".tail"))], [])

    def test_a_stop_while_the_padding_tool_writes_its_table_leaves_no_temporary(self):
        capture = self.many_flows()
        made = re.compile(r".*\.[A-Za-z0-9]{6}")  # the tool's NAME.XXXXXX
        cases = [  # whom the signal goes to, the signal, the status
            ("the group, as a terminal's Ctrl-C", signal.SIGINT, 130),
            ("the front door alone", signal.SIGTERM, 143),
        ]
        for k, (whom, sig, status) in enumerate(cases):
            with self.subTest(whom):
                out = self.path(f"pad-stop-{k}")
                work = os.path.join(out, "many")
                run = subprocess.Popen([ANALYSE, "-o", out, capture], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True,
                                       stdin=subprocess.DEVNULL, env=ENV,
                                       start_new_session=True)
                deadline = time.monotonic() + 120

                def temporaries():
                    try:
                        return [f for f in os.listdir(work) if made.fullmatch(f)]
                    except FileNotFoundError:
                        return []
                while not temporaries():
                    self.assertIsNone(run.poll(), "ended before the tool wrote its table")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.001)
                if sig == signal.SIGINT:
                    os.killpg(run.pid, sig)
                else:
                    run.send_signal(sig)
                stdout, stderr = run.communicate(timeout=120)
                self.assertEqual(run.returncode, status, stderr)
                self.assertTrue(os.path.exists(os.path.join(work, "FAILED")))
                self.assertEqual(temporaries(), [])
        # One that a killed run left is cleared by the next run into the directory.
        out = self.path("pad-leftover")
        work = os.path.join(out, "one")
        for _ in range(2):
            r = subprocess.run([ANALYSE, "-o", out, self.path("one.pcap")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL, env=ENV, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(os.listdir(work)), RESULTS)
            for name in ("flows.csv.Ab12Cd", ".flows-columns.part.xY9zW0"):
                with open(os.path.join(work, name), "w") as f:
                    f.write("half\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
