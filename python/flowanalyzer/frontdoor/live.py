"""Live runs that end like a file.

    capture tool --stdout  ->  flowanalyzer-analyse -  (padding tool -> analyser, file mode)
         |
         +-> OUT/.NAME.capture-PID.pcap, which the file-mode run moves to OUT/NAME/capture.pcap

The capture tool (flowanalyzer-capture) takes the interface's packets as they come and
writes them to a file and to standard output, which is a file-mode run on standard input
(another flowanalyzer-analyse, so that live gets exactly the file path: padding, the
analyser's checkpoints, every flow of 15+ packets judged, the same tables, report and summary
with their real counts). The run ends the capture, not the analysis: Ctrl-C, SIGTERM or
SIGHUP here, --packets N or --duration S close the stream; the padding tool then pads at its
end and the analyser's last checkpoint judges everything. While the capture runs, verdicts.csv
is rewritten after each checkpoint the analyser takes (100,000, 500,000, ... packets). Both
children run in sessions of their own (Ctrl-C at the terminal reaches only this process), and
the capture tool stops when its standard input, held open by this process, ends: so a run
killed outright still closes its capture, and the analysis of what was seen still finishes.

Flows are keyed as in file mode, by the sender of their first packet, so the host that started
a flow is its source here as in a file (the analyser's own live mode keys every flow by the
local address). No address probe, hence no route, is needed.

--analyser-live keeps the analyser's own live mode (cli.run_live, with the mirror of
mirror.py when the interface is not wlp3s0): it needs a route for the analyser's probe of the
local address, which is checked before starting.
"""

import errno
import os
import signal
import socket
import subprocess
import sys
import threading

from flowanalyzer.frontdoor import cli, outputs, verdicts, workdir
from flowanalyzer.frontdoor.summary import count

CAPTURE_TOOL = "flowanalyzer-capture"
# The address the analyser's live mode probes for the local address (a UDP connect, which
# sends nothing): it fails where there is no route.
PROBE_ADDRESS = ("198.51.100.1", 80)
READY_TIMEOUT_S = 15
# How often the analyser's statistics file is looked at for a new checkpoint while capturing.
CHECKPOINT_POLL_S = 2


# Set for the file-mode run of a live capture: the capture file it moves into its work
# directory once it has read the stream to its end (the file is whole by then).
CAPTURE_ENV = "FLOWANALYZER_LIVE_CAPTURE"


def adopt_capture(work):
    """In the file-mode run of a live capture: the kept capture becomes work/capture.pcap."""
    path = os.environ.pop(CAPTURE_ENV, None)
    if path and os.path.exists(path):
        os.replace(path, os.path.join(work, "capture.pcap"))


def capture_tool():
    """The capture tool: FLOWANALYZER_CAPTURE, else beside the padding tool (both layouts put
    them in one directory)."""
    explicit = os.environ.get("FLOWANALYZER_CAPTURE")
    if explicit:
        return explicit
    return os.path.join(os.path.dirname(cli.env_path("FLOWANALYZER_PAD")), CAPTURE_TOOL)


def human_size(n):
    for unit in ("bytes", "KB", "MB", "GB"):
        if n < 1000 or unit == "GB":
            return f"{n:,} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1000
    return f"{n:.1f} TB"


def route_problem():
    """Why the analyser's own live mode cannot find the local address here, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(PROBE_ADDRESS)
        return None
    except OSError as e:
        if e.errno in (errno.ENETUNREACH, errno.EHOSTUNREACH):
            return "no route to other networks (no default route)"
        return e.strerror or str(e)
    finally:
        s.close()


def run(args):
    if args.analyser_live:
        if os.geteuid() != 0:
            cli.warn("--analyser-live needs root (the analyser opens the interface itself and "
                     "may mirror it): run it with sudo")
            return 1
        problem = route_problem()
        if problem:
            cli.warn(f"--analyser-live: the analyser finds the local address through the "
                     f"default route, and here there is {problem}: add one (ip route add "
                     f"default via GATEWAY) or leave out --analyser-live (the front door's own "
                     f"capture needs no route)")
            return 1
        return cli.run_live(args)
    return run_captured(args)


def rewrite_tables_at_checkpoints(work, name, capturing, done):
    """While capturing() holds: after each checkpoint the analyser takes (its statistics file
    is rewritten then), verdicts.csv is written from the verdicts so far. Only while the
    capture runs: the file-mode run writes the final table after its end."""
    stats = os.path.join(work, "flowOutput", f"{name}_flow_stats.csv")
    seen = None
    while not done.wait(CHECKPOINT_POLL_S):
        try:
            stamp = os.stat(stats).st_mtime_ns
        except OSError:
            continue
        if stamp == seen:
            continue
        seen = stamp
        try:
            # The run's log stays under packets/ until the run ends.
            rows, _ = verdicts.verdicts(os.path.join(work, "packets", "analyser.log"), stats)
            tmp = os.path.join(work, ".verdicts.csv.part")
            outputs.write_verdicts(tmp, interim_rows(rows))
            if capturing() and not done.is_set():
                os.replace(tmp, os.path.join(work, "verdicts.csv"))
            else:
                os.remove(tmp)
        except (OSError, ValueError):
            continue  # the next checkpoint, or the end, writes it


def interim_rows(rows):
    """verdicts.csv's rows while the capture runs, in the final table's columns: the
    analyser's capped statistics as stats_*, the real totals (from the flows table, which is
    complete only at the end) and the findings left empty until then."""
    return [dict(r, stats_packets=r["packets"], stats_duration_s=r["duration_s"],
                 stats_last_time=r["last_time"], packets="", duration_s="", last_time="",
                 finding="") for r in rows]


class _Stopper:
    """Ends the capture once: the tool's standard input is closed (it then takes what the
    kernel holds and closes the stream)."""

    def __init__(self):
        self.capture = None
        self.why = None

    def attach(self, capture):
        """The capture to stop; stopped at once when a stop came before it started."""
        self.capture = capture
        if self.why is not None:
            self.stop(self.why)

    def stop(self, why):
        if self.why is None:
            self.why = why
        if self.capture is not None and self.capture.stdin is not None:
            try:
                self.capture.stdin.close()
            except OSError:
                pass

    def on_signal(self, signum, frame):
        first = self.why is None
        self.stop(signal.Signals(signum).name)
        if first:
            cli.say("\nstopping the capture; judging what it saw")


def run_captured(args):
    # ".x": the whole interface name is kept (eth0.100 is not eth0).
    name = args.job_name or cli.capture_name(f"live-{args.live}.x")
    cli.model_dir(args)  # a missing model fails before the capture starts
    tool = capture_tool()
    if not os.access(tool, os.X_OK):
        raise cli.Failed(f"no capture tool at {tool} (make install puts it beside "
                         f"flowanalyzer-pad)")
    check = subprocess.run([tool, "--check", args.live], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if check.returncode != 0:
        cli.warn(check.stderr.strip().replace(f"{CAPTURE_TOOL}: ", "")
                 or f"cannot capture on {args.live}")
        return 1
    os.makedirs(args.output, exist_ok=True)
    # Names of this run's own: a second run of the same name must not write over them.
    partial = os.path.join(args.output, f".{name}.capture-{os.getpid()}.pcap")
    figures_path = os.path.join(args.output, f".{name}.capture-{os.getpid()}.txt")
    capture_cmd = [tool, "--stdout", "--stop-at-stdin-end", "--report", figures_path]
    if args.keep_capture:
        capture_cmd += ["-w", partial]
    if args.packets > 0:
        capture_cmd += ["--packets", str(args.packets)]
    if args.duration > 0:
        capture_cmd += ["--duration", repr(args.duration)]
    capture_cmd.append(args.live)
    analyse_cmd = [os.environ.get("FLOWANALYZER_ANALYSE", cli.PROG), "-o", args.output,
                   "--name", name] + (["--model", os.path.abspath(args.model)]
                                      if args.model else []) + (
                                          ["--no-pad"] if args.no_pad else []) + ["-"]

    stopper = _Stopper()
    old = {s: signal.signal(s, stopper.on_signal)
           for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    capture = analysis = None
    tool_lines = []
    ready = threading.Event()
    try:
        capture = subprocess.Popen(capture_cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        stopper.attach(capture)

        def read_tool_lines():
            for raw in capture.stderr:
                line = raw.decode(errors="replace").rstrip("\n")
                tool_lines.append(line)
                if "capturing" in line:
                    ready.set()
            ready.set()

        reader = threading.Thread(target=read_tool_lines, daemon=True)
        reader.start()
        env = dict(os.environ, **({CAPTURE_ENV: partial} if args.keep_capture else {}))
        analysis = subprocess.Popen(analyse_cmd, stdin=capture.stdout, start_new_session=True,
                                    env=env)
        capture.stdout.close()  # the analysis holds the stream now
        if not ready.wait(READY_TIMEOUT_S) and stopper.why is None:
            stopper.stop("no start")
        if capture.poll() is None and stopper.why is None:
            limits = []
            if args.packets > 0:
                limits.append(count(args.packets, "packet"))
            if args.duration > 0:
                limits.append(f"{args.duration:g} s")
            cli.say(f"{name}: capturing {args.live}"
                    + (f" for {' or '.join(limits)}" if limits else "")
                    + "; Ctrl-C to stop: every flow seen is judged at the end")
        done = threading.Event()
        tables = threading.Thread(target=rewrite_tables_at_checkpoints, daemon=True,
                                  args=(os.path.join(args.output, name), name,
                                        lambda: capture.poll() is None, done))
        tables.start()
        capture_status = capture.wait()
        done.set()
        tables.join()
        reader.join(timeout=5)
        analysis_status = analysis.wait()
    finally:
        for s, h in old.items():
            signal.signal(s, h)
        for p in (capture, analysis):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()

    figures = workdir.read_figures(figures_path)
    try:
        os.remove(figures_path)
    except FileNotFoundError:
        pass
    kept = None
    if args.keep_capture:
        # Left where it was written when the file-mode run failed, else moved by it into the
        # work directory.
        for path in (partial, os.path.join(args.output, name, "capture.pcap")):
            if os.path.exists(path):
                kept = path
                break
    print_capture(figures, kept, stopper.why)
    status = analysis_status
    if capture_status != 0:
        problem = [ln for ln in tool_lines if not ln.startswith(f"{CAPTURE_TOOL}: {args.live}:")]
        cli.warn(f"{args.live}: capture failed: "
                 + " | ".join(ln.replace(f"{CAPTURE_TOOL}: ", "") for ln in problem[-2:]))
        status = status or 1
    return status


def print_capture(figures, kept, why):
    packets = int(figures.get("packets") or 0)
    stopped = {"signal": f"stopped by {why or 'a signal'}".replace("SIGINT", "Ctrl-C"),
               "packets": "stopped at --packets", "duration": "stopped at --duration",
               "stdin": f"stopped by {why or 'the front door'}".replace("SIGINT", "Ctrl-C"),
               "error": "ended by an error"}.get(figures.get("stopped_by", ""), "ended")
    dropped = int(figures.get("kernel_dropped") or 0) + int(figures.get("interface_dropped")
                                                            or 0)
    text = (f"{count(packets, 'packet')} in {float(figures.get('seconds') or 0):.1f} s, {stopped}"
            + (f"; {dropped:,} dropped before the capture took them" if dropped else ""))
    if kept:
        cli.say(f"  capture:  {kept} ({human_size(os.path.getsize(kept))}, {text})")
    else:
        cli.say(f"  capture:  not kept ({text})")
    sys.stdout.flush()
