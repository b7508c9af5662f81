#!/usr/bin/env python3
"""flowanalyzer-analyse --live, in network namespaces of its own.

LiveCapture: the front door's own capture. Stopped by Ctrl-C long before the first checkpoint,
at --packets or at --duration, it judges every flow seen exactly as the kept capture read as a
file, names each flow by the host that started it, needs no route, refuses with one line what
it cannot do, and a run killed outright still finishes its analysis.

LiveMirror: --analyser-live on an interface that is not wlp3s0: the traffic is mirrored onto a
dummy wlp3s0 and the mirror is gone afterwards, at the target count, after Ctrl-C and after
the analyser failed; what a killed run left, the next run removes.

    test_live.py BUILD_DIR

Needs root and ip netns (skipped otherwise). The analyser's own live capture hands packets
over when the kernel's 30 s block timer runs out at low traffic, so one case waits that long.
"""

import csv
import os
import shutil
import struct
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.environ.get("BUILD", "")
ANALYSE = os.path.join(BUILD, "flowanalyzer-analyse")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_analyse import ether, tcp, udp  # noqa: E402

PREFIX = f"fa-mirror-{os.getpid()}-"
INNER, PEER = PREFIX + "in", PREFIX + "pe"
IFACE = "vmirror"  # the interface analysed, deliberately not wlp3s0

# Runs in the peer namespace: sends the frames of FRAMES, then one more every half second
# until the file STOP exists (the analyser ends at the packet after its target).
SENDER = r"""
import os, socket, sys, time
frames = [bytes.fromhex(line) for line in open(sys.argv[1]).read().split()]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("vpeer", 0))
for f in frames:
    s.send(f)
while not os.path.exists(sys.argv[2]):
    s.send(frames[-1])
    time.sleep(0.5)
"""


def run(*argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def make_network():
    steps = [
        ["ip", "netns", "add", INNER], ["ip", "netns", "add", PEER],
        ["ip", "-n", INNER, "link", "set", "lo", "up"],
        ["ip", "-n", PEER, "link", "add", "vpeer", "type", "veth", "peer", "name", IFACE,
         "netns", INNER],
        ["ip", "-n", INNER, "addr", "add", "10.198.0.2/24", "dev", IFACE],
        ["ip", "-n", PEER, "addr", "add", "10.198.0.1/24", "dev", "vpeer"],
        ["ip", "-n", INNER, "link", "set", IFACE, "up"],
        ["ip", "-n", PEER, "link", "set", "vpeer", "up"],
        # The analyser's address probe needs a route.
        ["ip", "-n", INNER, "route", "add", "default", "via", "10.198.0.1"],
    ]
    for ns in (INNER, PEER):
        steps.insert(2, ["ip", "netns", "exec", ns, "sh", "-c",
                         "for f in all default; do p=/proc/sys/net/ipv6/conf/$f/disable_ipv6; "
                         "[ -e $p ] && echo 1 > $p; done; true"])
    for step in steps:
        r = run(*step)
        if r.returncode != 0:
            return f"{' '.join(step)}: {r.stdout.strip()}"
    return None


def mirror_left(pid):
    """What of the mirror made by the front door of process `pid` is still there (empty when
    nothing). Only its own sink namespace counts: other runs on the machine make theirs."""
    left = []
    if run("ip", "-n", INNER, "link", "show", "wlp3s0").returncode == 0:
        left.append("wlp3s0")
    qdiscs = run("tc", "-n", INNER, "qdisc", "show", "dev", IFACE).stdout
    if "clsact" in qdiscs:
        left.append("clsact on " + IFACE)
    if os.path.exists(f"/run/netns/flowanalyzer-sink-{pid}"):
        left.append(f"flowanalyzer-sink-{pid}")
    return left


def wait_until(predicate, seconds=20):
    for _ in range(int(seconds * 10)):
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def processes_in(path):
    """Pids of processes working in path or naming it on their command line."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().decode(errors="replace")
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            continue
        if path in cmdline or cwd == path or cwd.startswith(path + "/"):
            found.append(int(pid))
    return found


def end_run(proc, out):
    """After a test, also a failed one: the run and whatever it started end (it stops its
    capture when it goes; the processes still working under out are killed after a while)."""
    if proc.poll() is None:
        proc.kill()
    proc.communicate()
    if not wait_until(lambda: not processes_in(out), 20):
        for pid in processes_in(out):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def pcap_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    frames, at = [], 24
    while at + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, at + 8)[0]
        frames.append(data[at + 16:at + 16 + caplen])
        at += 16 + caplen
    return frames


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


class LiveOptions(unittest.TestCase):
    def test_live_options_out_of_place_or_range_are_refused(self):
        cases = [
            (["--packets", "5", "a.pcap"], "go with --live"),
            (["--duration", "5", "a.pcap"], "go with --live"),
            (["--analyser-live", "a.pcap"], "go with --live"),
            (["--live", "lo", "--duration", "-1"], "need a positive number"),
            (["--live", "lo", "--duration", "nan"], "need a positive number"),
            (["--live", "lo", "--packets", "-3"], "need a positive number"),
            (["--live", "lo", "--analyser-live", "--duration", "5"],
             "--duration needs the front door's capture"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = subprocess.run([ANALYSE, *args], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(said, r.stderr)


CAP_IN, CAP_PE = PREFIX + "cin", PREFIX + "cpe"
CAP_IFACE = "vcap0"
MONITORED, OTHER = "10.231.0.2", "10.231.0.1"  # the captured host, and the one it talks to

# Sends the frames of a file (hex, one a line) from the peer namespace, in turn until COUNT
# are sent (default: each once), at most 50,000 a second.
SEND_ONCE = r"""
import socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("vpeer", 0))
frames = [bytes.fromhex(line) for line in open(sys.argv[1]).read().split()]
started = time.monotonic()
for i in range(int(sys.argv[2]) if len(sys.argv) > 2 else len(frames)):
    if i % 5000 == 4999:
        time.sleep(max(0.0, started + i / 50000 - time.monotonic()))
    while True:
        try:
            s.send(frames[i % len(frames)])
            break
        except OSError:  # the device queue is full
            time.sleep(0.0001)
"""


def live_frames():
    """Four flows, interleaved, each starting with a packet of the host that started it: the
    other host's TCP and UDP flows to the monitored one, the monitored host's TCP flow out,
    and three packets of a flow too short to be judged. None is addressed to the monitored
    interface's MAC, so its kernel answers none."""
    flows = [
        [tcp(OTHER, MONITORED, 40001, 22, 10 + i) if i % 2 == 0 else
         tcp(MONITORED, OTHER, 22, 40001, 200) for i in range(20)],
        [udp(MONITORED, OTHER, 53, 40002, 90) if i % 3 == 1 else
         udp(OTHER, MONITORED, 40002, 53, 30 + i) for i in range(16)],
        [tcp(MONITORED, OTHER, 50003, 443, 5 * i) if i % 2 == 0 else
         tcp(OTHER, MONITORED, 443, 50003, 600) for i in range(18)],
        [udp(OTHER, MONITORED, 40004, 123, 48) for _ in range(3)],
    ]
    starters = {"22": OTHER, "53": OTHER, "443": MONITORED}
    frames = []
    for i in range(max(map(len, flows))):
        frames += [ether(f[i]) for f in flows if i < len(f)]
    return frames, starters


def make_capture_network():
    steps = [
        ["ip", "netns", "add", CAP_IN], ["ip", "netns", "add", CAP_PE],
        ["ip", "-n", CAP_PE, "link", "add", "vpeer", "type", "veth", "peer", "name", CAP_IFACE,
         "netns", CAP_IN],
        ["ip", "-n", CAP_IN, "link", "set", CAP_IFACE, "address", "02:00:00:00:00:aa"],
        ["ip", "-n", CAP_IN, "addr", "add", MONITORED + "/24", "dev", CAP_IFACE],
        ["ip", "-n", CAP_IN, "link", "set", CAP_IFACE, "up"],
        ["ip", "-n", CAP_PE, "link", "set", "vpeer", "up"],
        # No default route: the front door's capture needs none.
    ]
    for ns in (CAP_IN, CAP_PE):
        steps.insert(2, ["ip", "netns", "exec", ns, "sh", "-c",
                         "for f in all default; do p=/proc/sys/net/ipv6/conf/$f/disable_ipv6; "
                         "[ -e $p ] && echo 1 > $p; done; true"])
    for step in steps:
        r = run(*step)
        if r.returncode != 0:
            return f"{' '.join(step)}: {r.stdout.strip()}"
    return None


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip"), "needs root and ip")
class LiveCapture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="analyse-capture-")
        why = make_capture_network()
        if why:
            cls.tearDownClass()
            raise unittest.SkipTest(f"no test network here: {why}")
        cls.frames, cls.starters = live_frames()
        cls.frames_file = os.path.join(cls.tmp, "frames")
        with open(cls.frames_file, "w") as f:
            f.write("\n".join(fr.hex() for fr in cls.frames))

    @classmethod
    def tearDownClass(cls):
        run("ip", "netns", "del", CAP_IN)
        run("ip", "netns", "del", CAP_PE)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def out(self, name=""):
        return os.path.join(self.tmp, "out", name)

    def start(self, *args, prefix=(), iface=CAP_IFACE):
        proc = subprocess.Popen(["ip", "netns", "exec", CAP_IN, *prefix, ANALYSE, "--live",
                                 iface, "-o", self.out(), *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        self.addCleanup(end_run, proc, self.out())
        return proc

    def capture_and_send(self, *args):
        """Starts a run, waits until it captures, sends the frames; returns the run and the
        lines it printed so far."""
        proc = self.start(*args)
        timer = threading.Timer(30, proc.kill)
        timer.start()
        first = proc.stdout.readline()
        timer.cancel()
        self.assertIn(f"capturing {CAP_IFACE}", first, proc.stderr.read() if not first else "")
        before = self.rx_packets()
        sent = run("ip", "netns", "exec", CAP_PE, sys.executable, "-c", SEND_ONCE,
                   self.frames_file)
        self.assertEqual(sent.returncode, 0, sent.stdout)
        self.assertTrue(wait_until(lambda: self.rx_packets() >= before + len(self.frames), 5))
        time.sleep(0.2)
        return proc, first

    def rx_packets(self):
        r = run("ip", "netns", "exec", CAP_IN, "cat",
                f"/sys/class/net/{CAP_IFACE}/statistics/rx_packets")
        return int(r.stdout) if r.returncode == 0 else -1

    def test_ctrl_c_judges_what_was_seen_as_the_same_packets_read_as_a_file(self):
        proc, _ = self.capture_and_send("--name", "live")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, out + err)
        n = len(self.frames)
        self.assertIn(f"live: {n} packets (padded to 100,000), 4 flows, 3 judged:", out)
        capture = self.out("live/capture.pcap")
        self.assertIn(f"  capture:  {capture} (", out)
        self.assertIn(f"{n} packets in ", out)
        self.assertIn("stopped by Ctrl-C", out)
        self.assertEqual(pcap_frames(capture), self.frames)

        again = subprocess.run([ANALYSE, "-o", self.out(), "--name", "file", capture],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertIn(f"file: {n} packets (padded to 100,000), 4 flows, 3 judged:", again.stdout)
        live_rows = read_rows(self.out("live/verdicts.csv"))
        self.assertEqual(live_rows, read_rows(self.out("file/verdicts.csv")))
        # Each flow is named by the host that started it, the monitored one or not.
        starters = {r["dst_port"].split("(")[0]: r["src_ip"] for r in live_rows}
        self.assertEqual(starters, self.starters)

    def test_a_limit_ends_the_capture_and_what_it_took_is_judged(self):
        cases = [(("--packets", "30"), 30, "stopped at --packets"),
                 (("--duration", "2"), len(self.frames), "stopped at --duration")]
        for args, packets, said in cases:
            with self.subTest(args=args):
                started = time.monotonic()
                proc, _ = self.capture_and_send("--name", "limit", *args)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0, out + err)
                self.assertIn(f"limit: {packets} packets (padded to 100,000)", out)
                self.assertIn(said, out)
                self.assertLess(time.monotonic() - started, 30)

    def test_what_cannot_be_done_is_refused_in_one_line_before_starting(self):
        nobody = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  "--inh-caps=-all", "--bounding-set=-all")
        cases = [
            ("not root", nobody, (), f"capturing on {CAP_IFACE} needs root"),
            ("not root, the analyser's own mode", nobody, ("--analyser-live",),
             "--analyser-live needs root"),
            ("no interface", (), ("--live", "nosuch0"), "no interface nosuch0 here"),
            ("no route for the analyser's probe", (), ("--analyser-live",),
             "the analyser finds the local address through the default route"),
        ]
        for what, prefix, args, said in cases:
            with self.subTest(what):
                proc = self.start("--name", "refused", *args, prefix=prefix)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 1, out + err)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(said, err)
                self.assertFalse(os.path.exists(self.out("refused")))

    def test_verdicts_are_written_at_each_checkpoint_while_capturing(self):
        proc = self.start("--name", "long")
        timer = threading.Timer(30, proc.kill)
        timer.start()
        self.assertIn("capturing", proc.stdout.readline())
        timer.cancel()
        past_checkpoint = 110_000
        sent = run("ip", "netns", "exec", CAP_PE, sys.executable, "-c", SEND_ONCE,
                   self.frames_file, str(past_checkpoint))
        self.assertEqual(sent.returncode, 0, sent.stdout)
        table = self.out("long/verdicts.csv")
        if not wait_until(lambda: os.path.exists(table), 30):
            proc.send_signal(signal.SIGINT)
            self.fail("no table after the first checkpoint: " + "".join(proc.communicate(60)))
        self.assertIsNone(proc.poll())
        rows = read_rows(table)
        self.assertEqual({r["checkpoint"] for r in rows}, {"100000"})
        self.assertEqual(len(rows), 4)  # repeated, the short flow is long enough too
        self.assertEqual({r["packets"] for r in rows}, {""})  # real totals come at the end
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn(f"long: {past_checkpoint:,} packets (padded to 500,000), 4 flows, 4 judged",
                      out)
        final = read_rows(table)
        self.assertEqual({r["checkpoint"] for r in final}, {"500000"})
        self.assertEqual(list(final[0]), list(rows[0]))  # one set of columns, during and after

    def test_the_work_directory_keeps_the_whole_interface_name(self):
        made = run("ip", "-n", CAP_IN, "link", "add", "vc.7", "type", "veth", "peer", "name",
                   "vc.8")
        self.assertEqual(made.returncode, 0, made.stdout)
        try:
            run("ip", "-n", CAP_IN, "link", "set", "vc.7", "up")
            proc = self.start("--duration", "0.5", iface="vc.7")
            out, err = proc.communicate(timeout=30)
        finally:
            run("ip", "-n", CAP_IN, "link", "del", "vc.7")
        self.assertEqual(proc.returncode, 4, out + err)  # nothing seen: nothing to analyse
        self.assertTrue(os.path.exists(self.out("live-vc.7/capture.pcap")), out)

    def test_a_killed_run_still_judges_what_it_saw(self):
        proc, _ = self.capture_and_send("--name", "killed")
        proc.kill()
        proc.communicate(timeout=10)
        work = self.out("killed")
        self.assertTrue(wait_until(lambda: not processes_in(work), 30), processes_in(work))
        rows = read_rows(os.path.join(work, "verdicts.csv"))
        self.assertEqual(len(rows), 3)
        self.assertEqual(pcap_frames(os.path.join(work, "capture.pcap")), self.frames)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ip") and shutil.which("tc"),
                     "needs root, ip and tc")
class LiveMirror(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="analyse-live-")
        why = make_network()
        if why:
            cls.tearDownClass()
            raise unittest.SkipTest(f"no test network here: {why}")

    @classmethod
    def tearDownClass(cls):
        run("ip", "netns", "del", INNER)
        run("ip", "netns", "del", PEER)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, *args):
        proc = subprocess.Popen(["ip", "netns", "exec", INNER, ANALYSE, "--live", IFACE,
                                 "--analyser-live", "-o", os.path.join(self.tmp, "out"), *args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(end_run, proc, os.path.join(self.tmp, "out"))
        return proc

    def wait_for_mirror(self, proc):
        for _ in range(100):
            if run("ip", "-n", INNER, "link", "show", "wlp3s0").returncode == 0:
                return
            if proc.poll() is not None:
                self.fail(f"ended with status {proc.returncode}: {proc.communicate()}")
            time.sleep(0.1)
        self.fail("no mirror after 10 s")

    def test_mirrored_traffic_reaches_the_analyser_and_the_mirror_goes(self):
        frames = os.path.join(self.tmp, "frames")
        stop = os.path.join(self.tmp, "stop")
        frame = ether(udp("10.198.0.1", "10.198.0.9", 4000, 5000, 30))
        frame = bytes([2, 0, 0, 0, 0, 0xBB]) + frame[6:]  # not for the inner host: no replies
        with open(frames, "w") as f:
            f.write("\n".join([frame.hex()] * 20))
        proc = self.start("--packets", "20", "--name", "mirrored")
        self.wait_for_mirror(proc)
        sender = subprocess.Popen(["ip", "netns", "exec", PEER, sys.executable, "-c", SENDER,
                                   frames, stop])
        try:
            out, err = proc.communicate(timeout=120)
        finally:
            open(stop, "w").close()
            sender.wait(timeout=10)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn(f"{IFACE} mirrored onto wlp3s0", out)
        with open(os.path.join(self.tmp, "out", "mirrored", "analyser.log")) as f:
            log = f.read()
        self.assertIn('msg="Live capture of packets."', log)
        self.assertIn('msg="Target number packets reached."', log)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "out", "mirrored", "verdicts.csv")))
        self.assertEqual(mirror_left(proc.pid), [])

    def test_ctrl_c_removes_the_mirror(self):
        proc = self.start("--name", "interrupted")
        self.wait_for_mirror(proc)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130, out + err)
        self.assertEqual(mirror_left(proc.pid), [])

    def test_failed_analyser_removes_the_mirror(self):
        model = os.path.join(self.tmp, "empty-model")
        os.makedirs(model, exist_ok=True)
        for name in ("weights.txt", "intercept.txt", "mean.txt", "std.txt"):
            open(os.path.join(model, name), "w").close()
        proc = self.start("--name", "failed", "--model", model)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, out + err)
        # The model is checked before the mirror is made.
        self.assertIn(f"model {model}: incomplete model: weights.txt holds 0 numbers", err)
        self.assertEqual(mirror_left(proc.pid), [])

    def test_an_existing_wlp3s0_is_not_touched(self):
        made = run("ip", "-n", INNER, "link", "add", "wlp3s0", "type", "veth", "peer", "name",
                   "wlp3s0-other")
        self.assertEqual(made.returncode, 0, made.stdout)
        try:
            proc = self.start("--name", "clash")
            out, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 1, out + err)
            self.assertIn("an interface wlp3s0 exists already, not made by this command", err)
            self.assertIn("(ip link del wlp3s0)", err)
            self.assertEqual(run("ip", "-n", INNER, "link", "show", "wlp3s0").returncode, 0)
        finally:
            run("ip", "-n", INNER, "link", "del", "wlp3s0")

    def test_what_a_killed_run_left_the_next_run_removes(self):
        killed = self.start("--name", "killed")
        # Killed once the mirror is whole.
        timer = threading.Timer(30, killed.kill)
        timer.start()
        line = killed.stdout.readline()
        timer.cancel()
        self.assertIn(f"{IFACE} mirrored onto wlp3s0", line)
        killed.kill()
        killed.communicate(timeout=10)
        self.assertIn("clsact on " + IFACE, mirror_left(killed.pid))
        # The analyser died with it.
        killed_work = os.path.join(self.tmp, "out", "killed")
        self.assertTrue(wait_until(lambda: not processes_in(killed_work)))
        again = self.start("--name", "again")
        self.wait_for_mirror(again)
        time.sleep(0.5)
        again.send_signal(signal.SIGINT)
        out, err = again.communicate(timeout=30)
        self.assertIn(f"removed what a killed run (pid {killed.pid}) left: interface wlp3s0, "
                      f"the clsact qdisc of {IFACE}", out)
        self.assertEqual(mirror_left(killed.pid), [])
        self.assertEqual(mirror_left(again.pid), [])


if __name__ == "__main__":
    if not os.path.exists(ANALYSE):
        print(f"no front door at {ANALYSE}: give the build directory", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
