"""Several captures at once, each a job of its own through GNU parallel.

GNU parallel reads Perl ({= ... =}) and replacement strings ({}, {/}, ...) in its command
template, so the template holds nothing but column references ({1} {2} ...): every word of a
job's command line, the program, the options and the capture path, is a column of the job
list, data that parallel quotes and never reads as code. Each job writes what became of its
capture to a file of its own (its status word and the reason), which the summary shows in
place of an internal command line.
"""

import csv
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from flowanalyzer.frontdoor import children, preflight
from flowanalyzer.frontdoor.summary import count

# The outcomes a job reports (the first word of its outcome file) besides a failure.
ANALYSED, DAMAGED, NOTHING = "analysed", "damaged", "nothing"
# Beside the outcome files while a batch that Ctrl-C stopped stops its jobs: the SIGTERM that
# parallel hands on is the user's interrupt.
INTERRUPTED = "interrupted"


def write_outcome(path, word, reason=""):
    """A job's outcome for the batch that started it: one line, 'WORD REASON'."""
    if not path:
        return
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"{word} {reason}".rstrip().replace("\n", " ") + "\n")
    except OSError:
        pass


def interrupted_by_user(outcome):
    """Whether the batch that started the job (with its outcome file) was stopped by Ctrl-C."""
    return bool(outcome) and os.path.exists(os.path.join(os.path.dirname(outcome), INTERRUPTED))


def reader_gone(stream):
    """The reader of stream (standard output or error) went away (| head, a pager that
    quit): what follows goes to /dev/null, so that the run goes on and keeps its results."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, stream.fileno())
    os.close(devnull)


def _read_outcome(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            word, _, reason = f.read().strip().partition(" ")
            return word, reason
    except OSError:
        return None, ""


class Status:
    """One line on a terminal's standard error while a batch runs: how many captures are done
    and the names of those being analysed (a job's outcome file says 'running' meanwhile)."""

    def __init__(self, jobs, stream=sys.stderr):
        self.jobs, self.stream = jobs, stream
        self.enabled = stream.isatty()
        self.started = time.monotonic()
        self.shown = False

    def line(self):
        words = [_read_outcome(path)[0] for _, path in self.jobs]
        running = [name for (name, _), w in zip(self.jobs, words) if w == "running"]
        done = sum(w not in (None, "running") for w in words)
        elapsed = int(time.monotonic() - self.started)
        return (f"{done} of {count(len(self.jobs), 'capture')} done"
                + (f"; analysing {', '.join(running)}" if running else "")
                + f"  {elapsed // 60}:{elapsed % 60:02d}")

    def draw(self):
        if self.enabled:
            columns = shutil.get_terminal_size().columns
            self.stream.write("\r\x1b[K" + self.line()[:columns - 1])
            self.stream.flush()
            self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


def _follow(par, status, deadline=None):
    """Passes parallel's output on (each job's as a whole, when it ends) and keeps the status
    line below it, until parallel ends (or the deadline passes)."""
    streams = {par.stdout.fileno(): sys.stdout, par.stderr.fileno(): sys.stderr}
    while streams and (deadline is None or time.monotonic() < deadline):
        ready, _, _ = select.select(list(streams), [], [], 0.25)
        for fd in ready:
            data = os.read(fd, 65536)
            if not data:
                del streams[fd]
                continue
            status.clear()
            out = streams[fd]
            try:
                out.flush()
                out.buffer.write(data)
                out.flush()
            except BrokenPipeError:
                reader_gone(out)
        status.draw()
    if not streams:
        par.wait()


def run(program, captures, names, out, options, jobs, say, statuses, failed_names=None):
    """Analyses the captures (CAPTURE -> NAME) as jobs of `program -o out OPTIONS`; returns
    the exit status: 1 when any failed, else statuses[DAMAGED] when any was damaged, else
    statuses[NOTHING] when any held nothing to analyse, else 0. The names of the captures
    that failed go into the list failed_names, when one is given."""
    if shutil.which("parallel") is None:
        raise preflight.Unfit("GNU parallel is needed for several captures (Debian: apt-get "
                              "install parallel)")
    for value in [program, out, *options]:
        if "\t" in value or "\n" in value:
            raise preflight.Unfit(f"{value!r}: tabs and line feeds are not supported here")
    failed, damaged, nothing, stopped = [], [], [], None
    runnable = []
    for i, (path, name) in enumerate(zip(captures, names)):
        problem = preflight.capture_problem(path)
        if problem:
            failed.append((path, problem))
            if failed_names is not None:
                failed_names.append(name)
        else:
            runnable.append(i)
    with tempfile.TemporaryDirectory(prefix="flowanalyzer-batch-") as tmp:
        outcome = [os.path.join(tmp, f"outcome-{i}") for i in range(len(captures))]
        job_list = os.path.join(tmp, "jobs")
        width = 0
        with open(job_list, "w", encoding="utf-8") as f:
            for i in runnable:
                words = [program, "--job-name", names[i], "--job-outcome", outcome[i], "-o", out,
                         *options, "--", os.path.abspath(captures[i])]
                width = len(words)
                f.write("\t".join(words) + "\n")
        joblog = os.path.join(tmp, "joblog")
        cmd = ["parallel", "--will-cite", "-q", "-j", str(jobs), "--colsep", "\t", "--halt",
               "never", "--joblog", joblog, "-a", job_list]
        cmd += [f"{{{k}}}" for k in range(1, width + 1)]
        if runnable:
            # parallel hands a SIGTERM on to its jobs, which then clean up after themselves.
            # A session of its own: a terminal's Ctrl-C comes here alone, which says so to the
            # jobs before parallel stops them.
            par = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True,
                                   preexec_fn=children.ends_with_us(signal.SIGTERM))
            status = Status([(names[i], outcome[i]) for i in runnable])
            try:
                with children.stopping_on(signal.SIGTERM, signal.SIGHUP):
                    _follow(par, status)
            except (children.Stopped, KeyboardInterrupt) as e:
                stopped = e.signum if isinstance(e, children.Stopped) else signal.SIGINT
                if stopped == signal.SIGINT:
                    with open(os.path.join(tmp, INTERRUPTED), "w"):
                        pass
                if par.poll() is None:
                    par.send_signal(signal.SIGTERM)
                _follow(par, status, time.monotonic() + 30)
                if par.poll() is None:
                    par.kill()
                    _follow(par, status)
            status.clear()
            ended = {}
            if os.path.exists(joblog):
                with open(joblog, newline="") as f:
                    for row in csv.DictReader(f, delimiter="\t"):
                        ended[int(row["Seq"])] = (int(row["Exitval"]), int(row["Signal"]))
        for seq, i in enumerate(runnable, 1):
            word, reason = _read_outcome(outcome[i])
            if word == ANALYSED:
                continue
            if word == DAMAGED:
                damaged.append((captures[i], reason))
            elif word == NOTHING:
                nothing.append((captures[i], reason))
            else:
                if not reason:
                    exitval, sig = ended.get(seq, (None, 0))
                    reason = ("not started: the batch was stopped" if exitval is None
                              else f"killed by {children.signal_name(sig)}" if sig
                              else f"ended with status {exitval}")
                failed.append((captures[i], reason))
                if failed_names is not None:
                    failed_names.append(names[i])
    done = len(captures) - len(failed)
    extra = [f"{len(x)} {what}" for x, what in
             ((damaged, "damaged"), (nothing, "with nothing to analyse")) if x]
    say(f"{count(len(captures), 'capture')}: {done} analysed"
        + (f" ({', '.join(extra)})" if extra else "")
        + f", {len(failed)} failed (results under {out})")
    for label, items in (("damaged", damaged), ("nothing to analyse", nothing),
                         ("failed", failed)):
        for path, reason in items:
            say(f"  {label}: {path}: {reason}")
    if stopped is not None:
        say(f"  stopped by {children.signal_name(stopped)}")
        return children.exit_status(stopped)
    if failed:
        return 1
    if damaged:
        return statuses[DAMAGED]
    return statuses[NOTHING] if nothing else 0
