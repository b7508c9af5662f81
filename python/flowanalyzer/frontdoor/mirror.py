"""Live capture on any interface: the analyser captures on "wlp3s0" only, so the traffic of
the chosen interface is mirrored, in both directions, onto a dummy interface of that name
(tc mirred on a clsact qdisc), and everything is removed again afterwards.

A kernel without the dummy device gets a veth pair instead, whose other end lies in a network
namespace of its own with nothing in it, where the frames end. The filters are u32 ones that
match everything (the matchall classifier is not in every kernel). wlp3s0 has no address, no
ARP and no IPv6, so the analyser sees the mirrored frames and nothing of its own.

What a run has made is recorded in a state file of its own (STATE_DIR/PID.json) as it makes
it, and removed with it: a run killed outright leaves the file, and the next run removes what
the dead one left in its network namespace before it starts."""

import ctypes
import glob
import json
import os
import signal
import subprocess

ANALYSER_INTERFACE = "wlp3s0"
SINK_INTERFACE = "sink"
MATCH_ALL = ["u32", "match", "u32", "0", "0"]
# The filters' preference on the mirrored interface, so that only they are removed when the
# clsact qdisc was there before.
FILTER_PREF = "49151"
STATE_DIR = "/run/flowanalyzer-mirror"
_PR_SET_PDEATHSIG = 1


class MirrorError(Exception):
    pass


def _run(argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise MirrorError(f"{' '.join(argv)}: {r.stdout.strip() or 'status %d' % r.returncode}")
    return r.stdout


# IPv6 off for a namespace's interfaces to come (no link-local address, no solicitations).
_NO_IPV6 = ("for f in all default; do p=/proc/sys/net/ipv6/conf/$f/disable_ipv6; "
            "[ -e $p ] && echo 1 > $p; done; true")


def _quiet_ipv6(name):
    """No IPv6 on an interface (no link-local address, no solicitations); a kernel without
    IPv6 has no such switch, which is as good."""
    try:
        with open(f"/proc/sys/net/ipv6/conf/{name}/disable_ipv6", "w") as f:
            f.write("1")
    except OSError:
        pass


def interface_exists(name):
    return os.path.exists(f"/sys/class/net/{name}")


def counter(name, which):
    try:
        with open(f"/sys/class/net/{name}/statistics/{which}") as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def die_with_parent():
    """In a child before exec: it gets SIGKILL when this process dies, however it dies."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _start_time(pid):
    """The start time of a process (clock ticks since boot), None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def _own_namespace():
    return os.stat("/proc/self/ns/net").st_ino


def _records():
    for path in sorted(glob.glob(os.path.join(STATE_DIR, "*.json"))):
        try:
            with open(path) as f:
                yield path, json.load(f)
        except (OSError, ValueError):
            continue


def _alive(record):
    started = _start_time(record.get("pid", -1))
    return started is not None and started == record.get("started")


def _describe(record):
    made = []
    if record.get("dummy"):
        made.append(f"interface {ANALYSER_INTERFACE}")
    if record.get("qdisc"):
        made.append(f"the clsact qdisc of {record.get('source')}")
    elif record.get("filters"):
        made.append(f"the mirred filters of {record.get('source')} (pref {FILTER_PREF})")
    if record.get("sink_namespace"):
        made.append(f"namespace {record['sink_namespace']}")
    return ", ".join(made) or "nothing"


def _namespace_exists(inode):
    """True when some process or named namespace still holds the network namespace."""
    for pattern in ("/run/netns/*", "/proc/[0-9]*/ns/net"):
        for path in glob.glob(pattern):
            try:
                if os.stat(path).st_ino == inode:
                    return True
            except OSError:
                continue
    return False


def clear_dead_runs():
    """Removes what killed runs left in this network namespace; the lines to tell the user.
    A dead run's namespace that is gone took its interfaces and filters with it: only its
    sink namespace (named, so not in it) can be left then."""
    told = []
    for path, record in _records():
        if _alive(record):
            continue
        if record.get("netns") != _own_namespace():
            if _namespace_exists(record.get("netns")):
                continue  # another namespace's: a run there removes it
            record = {"sink_namespace": record.get("sink_namespace"), "pid": record.get("pid")}
            if not record["sink_namespace"]:
                _remove_quietly(path)
                continue
        dead = Mirror(record.get("source", ""))
        dead.made_dummy = bool(record.get("dummy"))
        dead.made_qdisc = bool(record.get("qdisc"))
        dead.filters = list(record.get("filters", []))
        dead.sink_namespace = record.get("sink_namespace")
        dead.stop()
        told.append(f"removed what a killed run (pid {record.get('pid')}) left: "
                    f"{_describe(record)}")
        _remove_quietly(path)
    return told


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _owner_of_interface():
    """The live run of this command that made wlp3s0 here, or None."""
    for _, record in _records():
        if record.get("dummy") and record.get("netns") == _own_namespace() and _alive(record):
            return record
    return None


class Mirror:
    """Set up by start(), removed by stop() (idempotent). Use as a context manager."""

    def __init__(self, source):
        self.source = source
        self.made_dummy = False
        self.made_qdisc = False
        self.filters = []
        self.sink_namespace = None
        self.state_path = None
        self.cleared = []  # what start() removed of killed runs, as lines to show

    def _record(self, making_dummy=False):
        """Writes what is made so far and what is being made (before each step, so that a
        kill at any point leaves a record of it)."""
        if self.state_path is None:
            os.makedirs(STATE_DIR, mode=0o700, exist_ok=True)
            self.state_path = os.path.join(STATE_DIR, f"{os.getpid()}.json")
        record = {"pid": os.getpid(), "started": _start_time(os.getpid()),
                  "netns": _own_namespace(), "source": self.source,
                  "dummy": self.made_dummy or making_dummy, "qdisc": self.made_qdisc,
                  "filters": self.filters, "sink_namespace": self.sink_namespace}
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.replace(tmp, self.state_path)

    def start(self):
        if not interface_exists(self.source):
            raise MirrorError(f"no interface {self.source}")
        self.cleared = clear_dead_runs()
        if interface_exists(ANALYSER_INTERFACE):
            owner = _owner_of_interface()
            if owner:
                raise MirrorError(f"an interface {ANALYSER_INTERFACE} exists already: run "
                                  f"{owner['pid']} of this command mirrors "
                                  f"{owner.get('source')} onto it")
            raise MirrorError(f"an interface {ANALYSER_INTERFACE} exists already, not made by "
                              f"this command: capture on it directly (--live "
                              f"{ANALYSER_INTERFACE} --analyser-live) or remove it (ip link "
                              f"del {ANALYSER_INTERFACE})")
        try:
            # Recorded before it is made: a kill between the two leaves a record of
            # something that is not there, which removing again does no harm to.
            self._record(making_dummy=True)
            try:
                _run(["ip", "link", "add", ANALYSER_INTERFACE, "type", "dummy"])
            except MirrorError:
                self.sink_namespace = f"flowanalyzer-sink-{os.getpid()}"
                self._record(making_dummy=True)
                _run(["ip", "netns", "add", self.sink_namespace])
                _run(["ip", "netns", "exec", self.sink_namespace, "sh", "-c", _NO_IPV6])
                _run(["ip", "link", "add", ANALYSER_INTERFACE, "type", "veth", "peer", "name",
                      SINK_INTERFACE, "netns", self.sink_namespace])
                _run(["ip", "-n", self.sink_namespace, "link", "set", SINK_INTERFACE, "up"])
            self.made_dummy = True
            _quiet_ipv6(ANALYSER_INTERFACE)
            _run(["ip", "link", "set", ANALYSER_INTERFACE, "arp", "off", "up"])
            qdiscs = _run(["tc", "qdisc", "show", "dev", self.source])
            if "clsact" not in qdiscs:
                self.made_qdisc = True
                self._record()
                _run(["tc", "qdisc", "add", "dev", self.source, "clsact"])
            for direction in ("ingress", "egress"):
                self.filters.append(direction)
                self._record()
                _run(["tc", "filter", "add", "dev", self.source, direction, "pref", FILTER_PREF,
                      *MATCH_ALL, "action", "mirred", "egress", "mirror", "dev",
                      ANALYSER_INTERFACE])
        except (MirrorError, OSError) as e:
            self.stop()
            raise MirrorError(f"cannot mirror {self.source} onto {ANALYSER_INTERFACE}: {e}")
        return self

    def stop(self):
        """Removes what start() made; reports nothing, so that it can run on every way out."""
        def quiet(argv):
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.made_qdisc:
            quiet(["tc", "qdisc", "del", "dev", self.source, "clsact"])
        else:
            for direction in self.filters:
                quiet(["tc", "filter", "del", "dev", self.source, direction, "pref", FILTER_PREF])
        self.filters, self.made_qdisc = [], False
        if self.made_dummy:
            quiet(["ip", "link", "del", ANALYSER_INTERFACE])
            self.made_dummy = False
        if self.sink_namespace:
            quiet(["ip", "netns", "del", self.sink_namespace])
            self.sink_namespace = None
        if self.state_path:
            _remove_quietly(self.state_path)
            self.state_path = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
