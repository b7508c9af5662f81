#!/usr/bin/env python3
"""flowanalyzer-analyse under attack and misuse: it removes only what it made, locks a work
directory, takes no code through GNU parallel, writes every output whole or not at all, checks
names, paths and the model before starting, takes its children with it when stopped or
killed, and ends with a status that tells a damaged or an empty capture apart.

    test_safety.py BUILD_DIR
"""

import hashlib
import os
import pty
import re
import select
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
PAD = os.path.join(BUILD, "flowanalyzer-pad")
ROOT = os.path.dirname(os.path.dirname(HERE))
MODEL = os.path.join(ROOT, "ml", "parameters")
ENV = dict(os.environ, TZ="UTC")


def tree(path):
    """Every entry under path (links not followed) with its content's digest: what a run must
    leave as it was."""
    out = {}
    for top, dirs, files in os.walk(path):
        for n in dirs + files:
            p = os.path.join(top, n)
            rel = os.path.relpath(p, path)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[rel] = "dir" if os.path.isdir(p) else "other"
    return out


def descendants(pid):
    """The pids of every living process below pid."""
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    parent[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, todo = set(), [pid]
    while todo:
        p = todo.pop()
        for child, ppid in parent.items():
            if ppid == p and child not in found:
                found.add(child)
                todo.append(child)
    return found


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def run_analyser(pid, under):
    """An analyser of the run itself (working in its work directory below under), not the
    short one that checks the model before the run."""
    try:
        return (exe_name(pid) == "flowanalyzer"
                and os.readlink(f"/proc/{pid}/cwd").startswith(os.path.realpath(under)))
    except OSError:
        return False


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def pad_has(option):
    """Whether the padding tool has an option (its filter and progress file came later)."""
    usage = subprocess.run([PAD, "--help"], stdout=subprocess.PIPE, text=True).stdout
    return re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", usage) is not None


def wait_for(check, seconds=30, what="the condition"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Safety(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="analyse-safety-")
        cls.capture = os.path.join(cls.tmp, "lab.pcap")
        lab.write_pcap(cls.capture, lab.lab_flows())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def analyse(self, *args, cwd=None, stdin=None, command=ANALYSE):
        return subprocess.run([command, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=stdin if stdin is not None else subprocess.DEVNULL,
                              text=True, env=ENV, cwd=cwd or self.dir, timeout=300)

    def start(self, *args, stdin=subprocess.DEVNULL, text=True):
        return subprocess.Popen([ANALYSE, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=stdin, text=text, env=ENV,
                                cwd=self.dir)

    def assert_result(self, work, flows=3):
        self.assertFalse(os.path.exists(os.path.join(work, "FAILED")))
        rows = lab.read_csv(os.path.join(work, "verdicts.csv"))
        self.assertEqual(len(rows), flows)
        self.assertTrue(os.path.getsize(os.path.join(work, "report.html")) > 1000)

    # -----------------------------------------------------------------------------------------
    # Only what it made

    def test_a_directory_it_did_not_make_is_left_alone(self):
        def study_layout():  # the plain analyser's own layout, run from its folder with -o .
            os.makedirs(self.path("study", "packets"))
            shutil.copy(self.capture, self.path("study", "packets", "study.pcap"))
            shutil.copytree(MODEL, self.path("study", "ml", "parameters"))
            return ["-o", ".", "study/packets/study.pcap"], "study"

        def user_files():  # DIR/NAME exists and holds files of the user's
            os.makedirs(self.path("out", "lab", "packets"))
            with open(self.path("out", "lab", "packets", "keep.pcap"), "w") as f:
                f.write("mine\n")
            return ["-o", "out", self.capture], "out"

        def linked_work():  # DIR/NAME is a symbolic link to a folder of the user's
            os.makedirs(self.path("elsewhere", "packets"))
            shutil.copy(self.capture, self.path("elsewhere", "packets", "x.pcap"))
            os.makedirs(self.path("out"))
            os.symlink(self.path("elsewhere"), self.path("out", "lab"))
            return ["-o", "out", self.capture], "."

        cases = [(study_layout, "study/packets/study.pcap lies inside the work directory"),
                 (user_files, "holds files that flowanalyzer-analyse did not write"),
                 (linked_work, "is a symbolic link")]
        for make, message in cases:
            with self.subTest(make.__name__):
                self.dir = tempfile.mkdtemp(dir=self.tmp)
                args, watched = make()
                before = tree(self.path(watched))
                r = self.analyse(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(tree(self.path(watched)), before)

    def test_its_own_directory_is_cleared_without_following_links(self):
        # What a run left before runs marked their directories: only the outputs' files.
        os.makedirs(self.path("out", "lab"))
        for name in ("verdicts.csv", "report.html", "analyser.log"):
            with open(self.path("out", "lab", name), "w") as f:
                f.write("old\n")
        r = self.analyse("-o", "out", self.capture)
        self.assertEqual(r.returncode, 0, r.stderr)
        work = self.path("out", "lab")
        self.assert_result(work)
        self.assertTrue(os.path.isfile(os.path.join(work, ".flowanalyzer-work")))
        # Links where a run clears: they go, what they point to stays.
        os.makedirs(self.path("mine"))
        with open(self.path("mine", "notes.txt"), "w") as f:
            f.write("mine\n")
        before = tree(self.path("mine"))
        os.symlink(self.path("mine"), os.path.join(work, "packets"))
        os.unlink(os.path.join(work, "report.html"))
        os.symlink(self.path("mine", "notes.txt"), os.path.join(work, "report.html"))
        r = self.analyse("-o", "out", self.capture)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_result(work)
        self.assertFalse(os.path.islink(os.path.join(work, "report.html")))
        self.assertEqual(tree(self.path("mine")), before)
        # An input inside the directory a run would clear is refused before anything goes.
        shutil.copy(self.capture, os.path.join(work, "lab.pcap"))
        before = tree(work)
        r = self.analyse("-o", "out", os.path.join(work, "lab.pcap"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("lies inside the work directory", r.stderr)
        self.assertEqual(tree(work), before)

    # -----------------------------------------------------------------------------------------
    # One run per directory

    def test_names_are_unique_over_a_batch(self):
        for name in ("a.pcap", "a.pcapng", "a-2.pcap"):
            shutil.copy(self.capture, self.path(name))
        r = self.analyse("-j", "3", "-o", "out", "a.pcap", "a.pcapng", "a-2.pcap")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("3 captures: 3 analysed, 0 failed", r.stdout)
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["a", "a-2", "a-3"])
        for name in ("a", "a-2", "a-3"):
            self.assert_result(self.path("out", name))

    def test_a_second_run_into_a_work_directory_is_refused(self):
        first = self.start("-o", "out", "--name", "busy", "-", stdin=subprocess.PIPE,
                           text=False)
        marker = self.path("out", "busy", ".flowanalyzer-work")

        def locked():
            with open(marker) as f:
                return f"pid={first.pid}" in f.read()
        wait_for(lambda: os.path.exists(marker) and locked(), what="the first run's lock")
        r = self.analyse("-o", "out", "--name", "busy", self.capture)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"is in use by another run (pid {first.pid}: ", r.stderr)
        with open(self.capture, "rb") as f:
            out, err = first.communicate(f.read(), timeout=120)
        self.assertEqual(first.returncode, 0, err)
        self.assert_result(self.path("out", "busy"))

    def test_parallel_takes_paths_as_data_not_code(self):
        shutil.copy(self.capture, self.path("b.pcap"))
        model = self.path("m{}{/}")
        shutil.copytree(MODEL, model)
        for out in ('x{= system("touch pwned") =}', "x{}", "x{/}{1}"):
            with self.subTest(out):
                r = self.analyse("-j", "2", "-o", out, "--model", model, self.capture, "b.pcap")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(self.path("pwned")))
                self.assertEqual(sorted(os.listdir(self.path(out))), ["b", "lab"])
                self.assert_result(self.path(out, "lab"))

    # -----------------------------------------------------------------------------------------
    # Whole outputs, clear failures

    def test_a_full_disk_names_the_file_and_leaves_no_half_output(self):
        if shutil.which("unshare") is None or os.geteuid() != 0:
            self.skipTest("needs root and unshare to mount a small tmpfs")
        os.makedirs(self.path("small"))
        # In a mount namespace of its own, a tmpfs with room for everything a run writes but
        # half of the page (the sizes of a run elsewhere, in pages); then what the run left.
        r = self.analyse("-o", "measure", self.capture)
        self.assertEqual(r.returncode, 0, r.stderr)
        pages = 3  # FAILED and a temporary file besides the files of the run
        for f in os.listdir(self.path("measure", "lab")):
            size = os.path.getsize(self.path("measure", "lab", f))
            pages += (size // 2 if f == "report.html" else size) // 4096 + 1
        script = (f'mount -t tmpfs -o size={pages * 4}k tmpfs "$1" && d=$1 && shift && "$@"; '
                  's=$?; echo "status $s"; ls -A "$d/lab"; cat "$d/lab/FAILED"')
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                            "sh", self.path("small"), ANALYSE, "-o", self.path("small"),
                            self.capture], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=ENV, timeout=300)
        self.assertIn("status 1\n", r.stdout, r.stderr)
        message = (f"{self.path('small', 'lab', 'report.html')}: cannot write: "
                   "No space left on device")
        self.assertIn(message, r.stderr)
        left = r.stdout.split("status 1\n", 1)[1].splitlines()
        self.assertIn("FAILED", left[:-1])
        self.assertNotIn("report.html", left[:-1])
        self.assertEqual([f for f in left[:-1] if f.endswith(".part")], [])  # no half files
        self.assertEqual(left[-1], message)  # FAILED says why

    def test_checks_before_starting(self):
        shutil.copy(self.capture, self.path("-j.pcap"))
        os.makedirs(self.path("folder.pcap"))
        long_name = "L" * 250 + ".pcap"
        shutil.copy(self.capture, self.path(long_name))
        broken = self.path("broken-model")
        shutil.copytree(MODEL, broken)
        with open(os.path.join(broken, "weights.txt"), "w") as f:
            f.write("0.5 0.25 1\n")
        cases = [  # arguments, status, text on standard error, a work directory made
            (["--name", ".", self.capture], 2, "--name '.': not a directory name", None),
            (["--name", "..", self.capture], 2, "--name '..': not a directory name", None),
            (["--name", ".x", self.capture], 2, "--name .x: would make a hidden directory", None),
            (["--name", "N" * 241, self.capture], 2, "--name: 241 bytes long, at most 240",
             None),
            (["--name", "x", self.capture, self.capture], 2, "--name names the work directory "
             "of one capture", None),
            (["folder.pcap"], 1, "flowanalyzer-analyse: folder.pcap: is a directory\n", None),
            (["--model", broken, self.capture], 1, f"model {broken}: incomplete model: "
             "weights.txt holds 3 numbers, 39 needed", None),
            (["--", "-j.pcap"], 0, "", "-j"),
            ([long_name], 0, "", "L" * 200),
        ]
        for args, status, message, made in cases:
            with self.subTest(args[:2]):
                r = self.analyse("-o", "out", *args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Broken pipe", r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                if made is None:
                    self.assertFalse(os.path.exists(self.path("out")) and
                                     os.listdir(self.path("out")), os.listdir(self.path()))
                else:
                    self.assert_result(self.path("out", made))
                    shutil.rmtree(self.path("out"))

    # -----------------------------------------------------------------------------------------
    # Statuses a script can tell apart

    def test_damaged_and_empty_captures_have_statuses_of_their_own(self):
        with open(self.capture, "rb") as f:
            whole = f.read()
        with open(self.path("cut.pcap"), "wb") as f:
            f.write(whole[:-30])  # the last record cut short
        lab.write_pcap(self.path("arp.pcap"), [(1700000000 * 10**9, lab.ARP)] * 20)
        with open(self.path("junk.pcap"), "w") as f:
            f.write("not a capture\n")
        shutil.copy(self.capture, self.path("good.pcap"))
        cases = [  # captures, status, lines of the summary
            (["cut.pcap"], 3, ["note: The capture is cut after packet 72"]),
            (["arp.pcap"], 4, ["arp: 20 packets, 0 flows"]),
            (["good.pcap", "cut.pcap"], 3,
             ["2 captures: 2 analysed (1 damaged), 0 failed",
              "  damaged: cut.pcap: cut after packet 72: "]),
            (["good.pcap", "arp.pcap"], 4,
             ["2 captures: 2 analysed (1 with nothing to analyse), 0 failed",
              "  nothing to analyse: arp.pcap: "]),
            (["good.pcap", "cut.pcap", "junk.pcap", "missing.pcap"], 1,
             ["4 captures: 2 analysed (1 damaged), 2 failed",
              "  failed: junk.pcap: open: unknown file format\n",
              "  failed: missing.pcap: no such file\n"]),
        ]
        for captures, status, lines in cases:
            with self.subTest(captures):
                out = self.path("out-" + "-".join(c[:-5] for c in captures))
                r = self.analyse("-o", out, *captures)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                for line in lines:
                    self.assertIn(line, r.stdout)
                self.assertNotIn(ANALYSE, r.stdout)  # no internal command line
        # The damaged capture keeps its results; the failed one says why in FAILED.
        self.assert_result(self.path("out-good-cut-junk-missing", "cut"), flows=3)
        work = self.path("out-good-cut-junk-missing", "junk")
        with open(os.path.join(work, "FAILED")) as f:
            self.assertEqual(f.read(), "open: unknown file format\n")
        self.assertFalse(os.path.exists(os.path.join(work, "verdicts.csv")))
        self.assertFalse(os.path.exists(self.path("out-good-cut-junk-missing", "missing")))

    def test_counts_of_one_read_in_the_singular(self):
        lab.write_pcap(self.path("one.pcap"), [  # one UDP packet and an ARP one, filtered out
            (1700000000 * 10**9, lab.ether(lab.udp("10.1.0.3", "10.2.0.2", 5000, 53, 20))),
            (1700000001 * 10**9, lab.ARP)])
        r = self.analyse("-o", self.path("out"), "-f", "udp", "one.pcap")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("one: 1 packet (padded to 100,000), 1 flow, 0 judged: ", r.stdout)
        self.assertIn("  note: Capture filter 'udp' applied: 1 packet left out before anything "
                      "was counted.\n", r.stdout)

    # -----------------------------------------------------------------------------------------
    # Signals

    def test_a_stopped_or_killed_run_takes_its_children_and_marks_its_directory(self):
        os.mkfifo(self.path("held-1.pcap"))  # the padding tool waits on them: runs in flight
        os.mkfifo(self.path("held-2.pcap"))
        cases = [  # arguments, signal, status, message, work directories
            (["held-1.pcap"], signal.SIGTERM, 143, "held-1.pcap: stopped by SIGTERM",
             ["held-1"]),
            (["held-1.pcap"], signal.SIGINT, 130, "held-1.pcap: interrupted (SIGINT)",
             ["held-1"]),
            (["held-1.pcap"], signal.SIGKILL, -9, None, ["held-1"]),
            (["-j", "2", "held-1.pcap", "held-2.pcap"], signal.SIGTERM, 143,
             "stopped by SIGTERM", ["held-1", "held-2"]),
            (["-j", "2", "held-1.pcap", "held-2.pcap"], signal.SIGKILL, -9, None,
             ["held-1", "held-2"]),
        ]
        for args, sig, status, message, works in cases:
            with self.subTest(args=args, signal=sig.name):
                out = tempfile.mkdtemp(dir=self.dir)
                run = self.start("-o", out, *args)
                # Every analyser running: each holds its capture's named pipe open for reading.
                wait_for(lambda: sum(run_analyser(p, out) for p in
                                     descendants(run.pid)) == len(works), what="the analysers")
                below = descendants(run.pid)
                run.send_signal(sig)
                stdout, stderr = run.communicate(timeout=60)
                self.assertEqual(run.returncode, status, stdout + stderr)
                if message:
                    self.assertIn(message, stdout + stderr)
                wait_for(lambda: not any(alive(p) for p in below), what="the children to end")
                for w in works:
                    wait_for(lambda: os.path.exists(os.path.join(out, w, "FAILED")))
                    self.assertFalse(os.path.exists(os.path.join(out, w, "verdicts.csv")))
                    with open(os.path.join(out, w, "FAILED")) as f:
                        text = f.read()
                    self.assertRegex(text, r"^(stopped by SIGTERM|interrupted \(SIGINT\)|"
                                           r"incomplete: )", w)

    def test_ctrl_c_in_a_batch_reads_as_the_user_s_interrupt_in_every_capture(self):
        os.mkfifo(self.path("held-1.pcap"))
        os.mkfifo(self.path("held-2.pcap"))
        run = subprocess.Popen([ANALYSE, "-j", "2", "-o", "out", "held-1.pcap", "held-2.pcap"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL, env=ENV, cwd=self.dir,
                               start_new_session=True)
        wait_for(lambda: sum(run_analyser(p, self.path("out")) for p in descendants(run.pid))
                 == 2, what="the analysers")
        os.killpg(run.pid, signal.SIGINT)  # as a terminal's Ctrl-C: the whole group
        stdout, stderr = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 130, stdout + stderr)
        self.assertIn("\n  failed: held-1.pcap: interrupted (SIGINT)\n"
                      "  failed: held-2.pcap: interrupted (SIGINT)\n"
                      "  stopped by SIGINT\n", stdout)
        for w in ("held-1", "held-2"):
            with open(self.path("out", w, "FAILED")) as f:
                self.assertEqual(f.read(), "interrupted (SIGINT)\n")

    def test_batch_progress_names_the_captures_being_analysed(self):
        os.mkfifo(self.path("held.pcap"))
        shutil.copy(self.capture, self.path("quick.pcap"))
        terminal, side = pty.openpty()
        run = subprocess.Popen([ANALYSE, "-j", "2", "-o", "out", "quick.pcap", "held.pcap"],
                               stdout=side, stderr=side, stdin=subprocess.DEVNULL, env=ENV,
                               cwd=self.dir)
        os.close(side)

        def read_until(text):
            nonlocal seen
            deadline = time.monotonic() + 60
            while text not in seen:
                self.assertLess(time.monotonic(), deadline, seen)
                if select.select([terminal], [], [], 0.5)[0]:
                    try:
                        chunk = os.read(terminal, 65536)
                    except OSError:  # the other side closed
                        chunk = b""
                    self.assertTrue(chunk, seen)
                    seen += chunk
        seen = b""
        read_until(b"quick: 73 packets")
        read_until(b"\x1b[K1 of 2 captures done; analysing held  ")
        self.assertIn(b"0 of 2 captures done; analysing ", seen)
        run.send_signal(signal.SIGTERM)
        read_until(b"  failed: held.pcap: stopped by SIGTERM\r\n")
        run.wait(timeout=60)
        os.close(terminal)
        self.assertNotIn(b"--job-name", seen)  # no internal command line

    def test_a_killed_analyser_reads_as_its_signal(self):
        os.mkfifo(self.path("held.pcap"))
        run = self.start("-o", "out", "held.pcap")
        analyser = wait_for(lambda: [p for p in descendants(run.pid)
                                     if run_analyser(p, self.path("out"))],
                            what="the analyser")[0]
        os.kill(analyser, signal.SIGKILL)
        stdout, stderr = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 1, stderr)
        self.assertIn("held.pcap: flowanalyzer was killed by SIGKILL", stderr)
        self.assertNotRegex(stderr, r"status -\d")

    # -----------------------------------------------------------------------------------------
    # The command as one of the field expects it

    def test_version_and_manual_page_of_an_installed_copy(self):
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            version = re.search(r"project\(flowanalyzer VERSION (\S+)", f.read()).group(1)
        prefix = self.path("prefix")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        installed = os.path.join(prefix, "bin", "flowanalyzer-analyse")
        r = self.analyse("--version", command=installed)
        self.assertEqual((r.returncode, r.stdout), (0, f"flowanalyzer-analyse {version}\n"))
        with open(os.path.join(prefix, "share", "man", "man1", "flowanalyzer-analyse.1")) as f:
            page = f.read()
        self.assertIn(f'"flowanalyzer {version}"', page)
        # Every option of --help is in the manual page, and every exit status of --help.
        usage = self.analyse("--help", command=installed).stdout
        text = re.sub(r"\\f[BIRP]", " ", page).replace("\\-", "-")
        for option in sorted(set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", usage))):
            self.assertRegex(text, rf"(?<![\w-]){re.escape(option)}(?![\w-])", option)
        for status in re.findall(r"^  (\d+)  ", usage, re.M):
            self.assertIn(f".B {status}\n", page)
        if shutil.which("groff"):
            r = subprocess.run(["groff", "-man", "-ww", "-z"], input=page, text=True,
                               stderr=subprocess.PIPE)
            self.assertEqual((r.returncode, r.stderr), (0, ""))

    @unittest.skipUnless(pad_has("--filter"), "a padding tool without --filter")
    def test_a_capture_filter_is_applied_and_said(self):
        shutil.copy(self.capture, self.path("two.pcap"))
        udp = "10.1.0.3--10.2.0.2--UDP--5000(commplex-main)--53(domain)"
        cases = [  # arguments, status, the flows judged in each work directory, a message
            (["-f", "udp", "--name", "u", self.capture], 0, {"u": [udp]},
             "note: Capture filter 'udp' applied: 38 packets left out before anything was "
             "counted."),
            (["--filter", "udp and port 53", self.capture, "two.pcap"], 0,
             {"lab": [udp], "two": [udp]}, "2 captures: 2 analysed, 0 failed"),
            # a filter that does not compile is refused before anything runs
            (["-f", "nonsense here", self.capture], 2, {},
             'flowanalyzer-analyse: error: -f: filter "nonsense here": '),
            (["-f", "bogus (", self.capture, "two.pcap"], 2, {},
             'flowanalyzer-analyse: error: -f: filter "bogus (": can\'t parse filter '
             f"expression: syntax error (for {self.capture})\n"),
        ]
        for args, status, judged, message in cases:
            with self.subTest(args):
                out = tempfile.mkdtemp(dir=self.dir)
                r = self.analyse("-o", out, *args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(message, r.stdout + r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                if not judged:
                    self.assertEqual(os.listdir(out), [])
                for name, flows in judged.items():
                    rows = lab.read_csv(os.path.join(out, name, "verdicts.csv"))
                    self.assertEqual([row["flow"] for row in rows], flows)
                    with open(os.path.join(out, name, "report.html")) as f:
                        self.assertIn("Capture filter", f.read())

    @unittest.skipUnless(pad_has("--progress"), "a padding tool without --progress")
    def test_standard_input_shows_packets_and_bytes_read(self):
        lab.write_pcap(self.path("three.pcap"), lab.lab_flows() * 3)
        with open(self.path("three.pcap"), "rb") as f:
            whole = f.read()
        terminal, side = pty.openpty()
        run = subprocess.Popen([ANALYSE, "-o", "out", "-"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=side, env=ENV, cwd=self.dir)
        os.close(side)
        run.stdin.write(whole[:len(whole) * 9 // 10])  # 64 packets and more; then it waits
        run.stdin.flush()
        seen, deadline = b"", time.monotonic() + 60
        while not re.search(rb"stdin: [0-9,]+ packets, [0-9.]+ KiB read [0-9]+:[0-9]{2}", seen):
            self.assertLess(time.monotonic(), deadline, seen)
            if select.select([terminal], [], [], 0.5)[0]:
                seen += os.read(terminal, 65536)
        run.stdin.write(whole[len(whole) * 9 // 10:])
        run.stdin.close()
        stdout = run.stdout.read()
        self.assertEqual(run.wait(timeout=60), 0)
        os.close(terminal)
        self.assertIn(b"stdin: 219 packets (padded to 100,000)", stdout)

    def test_the_readme_split_example_works_as_written(self):
        if shutil.which("tcpdump") is None:
            self.skipTest("no tcpdump")
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = f.read()
        block = re.search(r"\n    (tcpdump -r big\.pcap -w part -C 250)[^\n]*\n"
                          r"    (flowanalyzer-analyse [^\n]*part\*)\n", readme)
        self.assertIsNotNone(block, "the split example in the README")
        split, analyse = block.groups()
        # The same commands on a capture of about 2.5 MB, cut into parts of 1 MB; as root
        # with the option the README gives for it.
        frames = lab.lab_flows() * 75
        lab.write_pcap(self.path("big.pcap"), [(1700000000 * 10**9 + i * 1000, frame)
                                               for i, (_, frame) in enumerate(frames)])
        split = split.replace("-C 250", "-C 1") + (" -Z root" if os.geteuid() == 0 else "")
        self.assertIn("-Z root", readme)
        r = subprocess.run(split, shell=True, cwd=self.dir, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        parts = sorted(f for f in os.listdir(self.dir) if f.startswith("part"))
        self.assertEqual(parts, ["part"] + [f"part{k}" for k in range(1, len(parts))])
        self.assertGreater(len(parts), 1)
        r = subprocess.run(analyse.replace("flowanalyzer-analyse", ANALYSE, 1), shell=True,
                           cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=ENV)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(f"{len(parts)} captures: {len(parts)} analysed, 0 failed", r.stdout)


class Names(unittest.TestCase):
    """The work directory names, without running anything."""

    def test_names(self):
        sys.path.insert(0, os.path.join(ROOT, "python"))
        from flowanalyzer.frontdoor import workdir
        for path, name in [(".hidden.pcap", "_hidden"), ("...pcap", "_..pcap"), ("..", "_."),
                           ("a b;c.pcap", "a_b_c"), ("x/y/.pcap", "_pcap"), ("-", "stdin"),
                           ("dir/", "dir"), ("L" * 250 + ".pcap", "L" * 200)]:
            self.assertEqual(workdir.capture_name(path), name, path)
        self.assertEqual(
            workdir.unique_names(["a.pcap", "a.pcapng", "a-2.pcap", "b/a.pcap", "a-3.pcap"]),
            ["a", "a-4", "a-2", "a-5", "a-3"])
        self.assertEqual(workdir.chosen_name("run 1/x"), "run_1_x")
        for bad in ("", ".", "..", ".x", "N" * 241):
            with self.assertRaises(workdir.Refused, msg=bad):
                workdir.chosen_name(bad)


if __name__ == "__main__":
    if not os.path.exists(ANALYSE):
        print(f"no front door at {ANALYSE}: give the build directory", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
