"""A progress bar on the terminal while a capture is read, from outside the reading process:
its read position in the file, as /proc/PID/fdinfo shows it."""

import os
import sys
import threading
import time

from flowanalyzer.frontdoor.summary import count


def _size_text(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return ""


def read_position(pid, path):
    """The offset at which process pid reads the file path, or None (not open, or gone)."""
    target = os.path.realpath(path)
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != target:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                for line in f:
                    if line.startswith("pos:"):
                        return int(line.split()[1])
        except (OSError, ValueError):
            continue
    return None


def read_counts(path):
    """packets and bytes of the padding tool's progress file, or None (none yet)."""
    try:
        with open(path) as f:
            fields = dict(line.strip().partition("=")[::2] for line in f)
        return {"packets": int(fields["packets"]), "bytes": int(fields["bytes"])}
    except (OSError, TypeError, KeyError, ValueError):
        return None


class Bar:
    """Draws "name [#####-----] 42% 1.2 GiB of 2.9 GiB 0:13" on standard error, a few times a
    second, until stopped. Only on a terminal; a capture read from a pipe shows the packets and
    bytes read so far (the padding tool's progress file) and the time."""

    WIDTH = 30

    def __init__(self, name, path, size, pid, counts=None, stream=sys.stderr):
        self.name, self.path, self.size, self.pid = name, path, size, pid
        self.counts = counts  # the padding tool's progress file: packets= and bytes= so far
        self.stream = stream
        self.enabled = stream.isatty()
        self.started = time.monotonic()
        self.stage = "reading"
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        if self.enabled:
            self._thread.start()
        return self

    def stop(self):
        if self.enabled:
            self._stop.set()
            self._thread.join()
            self.stream.write("\r\x1b[K")
            self.stream.flush()

    def line(self, pos):
        elapsed = int(time.monotonic() - self.started)
        clock = f"{elapsed // 60}:{elapsed % 60:02d}"
        if self.size and pos is not None:
            part = min(pos / self.size, 1.0)
            done = int(part * self.WIDTH)
            bar = "#" * done + "-" * (self.WIDTH - done)
            rest = ", analysing the last packets" if self.stage == "finishing" else ""
            return (f"{self.name} [{bar}] {part * 100:3.0f}% "
                    f"{_size_text(pos)} of {_size_text(self.size)} {clock}{rest}")
        read = read_counts(self.counts)
        if read:
            return (f"{self.name}: {count(read['packets'], 'packet')}, "
                    f"{_size_text(read['bytes'])} read {clock}")
        return f"{self.name}: {self.stage} {clock}"

    def _run(self):
        while not self._stop.wait(0.25):
            pos = read_position(self.pid, self.path) if self.path else None
            if pos is None and self.size:
                pos = self.size  # the file is read; the analyser works on what is left
                self.stage = "finishing"
            self.stream.write("\r\x1b[K" + self.line(pos))
            self.stream.flush()
