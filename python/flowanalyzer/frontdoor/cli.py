"""flowanalyzer-analyse: any capture in, every flow judged, the verdicts as a table and a page.

    flowanalyzer-analyse [-o DIR] [--model DIR] [--no-pad] [-j N] CAPTURE...
    flowanalyzer-analyse [-o DIR] [--model DIR] --live IFACE [--packets N] [--duration S]

Each capture (pcap or pcapng, "-" for standard input) is analysed in a work directory of its
own, DIR/NAME (NAME: the file's name without its last extension), which ends up holding:
  verdicts.csv    one row per judged flow, its last verdict
  report.html     the counts, charts and the table of Malicious flows, in one page
  analyser.log    the analyser's own log;  flow_stats.csv  its statistics CSV
  padding.txt     what the padding tool did (packets, checkpoints, ...)
  capture.pcap    live: the packets captured (--no-keep-capture: not kept)
By default the capture is padded at its end to the next checkpoint count (frames no flow
keeps, then one marker datagram that forms a flow of its own), so that the last checkpoint
judges every flow of 15 packets or more; --no-pad runs the analyser on the packets as they are.
Several captures run in parallel through GNU parallel (-j N, default: the number of cores).
"""

import argparse
import contextlib
import importlib
# logging registers fork handlers (a lock taken before a fork, released after it) when it is
# first imported. Imported here, before any thread: the report's modules, loaded by a thread
# while this process forks its writers, would otherwise register them in the middle of a
# fork, whose parent then releases a lock it never took.
import logging  # noqa: F401
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np

from flowanalyzer import analyserlog, flowtable
from flowanalyzer.frontdoor import batch, children, hostfindings, outputs, preflight, progress
from flowanalyzer.frontdoor import summary as findings_summary
from flowanalyzer.frontdoor import verdicts, workdir
from flowanalyzer.frontdoor.workdir import capture_name, unique_names  # noqa: F401

CHECKPOINTS = verdicts.CHECKPOINTS
# Exit statuses besides 0 (analysed), 1 (failed) and 2 (a usage error), also of a batch.
STATUS_DAMAGED = 3  # analysed, but the capture was cut short or damaged
STATUS_NOTHING = 4  # read, but no IPv4 TCP or UDP packet: nothing to analyse
KEPT = ("verdicts.csv", "report.html", "analyser.log", "flow_stats.csv", "padding.txt",
        "flows.csv", "flows.jsonl", "findings.csv", "findings.jsonl")
TOP_FLOWS = 5
PROG = "flowanalyzer-analyse"


class Failed(Exception):
    """One capture could not be analysed: the message says why."""


def env_path(name):
    value = os.environ.get(name)
    if not value:
        raise Failed(f"{name} is not set: start {PROG} through its launcher")
    return value


def say(text=""):
    try:
        print(text, flush=True)
    except BrokenPipeError:
        batch.reader_gone(sys.stdout)


def warn(text):
    try:
        print(f"{PROG}: {text}", file=sys.stderr, flush=True)
    except BrokenPipeError:
        batch.reader_gone(sys.stderr)


# ---------------------------------------------------------------------------------------------
# Names and work directories


def check_filter(args):
    if args.filter and "--filter" not in preflight.tool_options(env_path("FLOWANALYZER_PAD")):
        raise Failed(f"-f: {env_path('FLOWANALYZER_PAD')} has no --filter (an older padding "
                     "tool than this command)")


def model_dir(args):
    d = os.path.abspath(args.model) if args.model else env_path("FLOWANALYZER_MODEL")
    try:
        preflight.check_model(d, env_path("FLOWANALYZER_BINARY"))
    except preflight.Unfit as e:
        raise Failed(str(e)) from None
    return d


def prepare_workdir(out, name, model, inputs=()):
    """Claims DIR/NAME (workdir.claim: only a directory of the front door's own, locked for
    this process) and lays it out for the analyser."""
    try:
        work = workdir.claim(out, name, inputs, KEPT)
    except workdir.Refused as e:
        raise Failed(str(e)) from None
    # The analyser reads the model from ml/parameters/ of its working directory.
    os.makedirs(os.path.join(work, "ml"))
    os.symlink(model, os.path.join(work, "ml", "parameters"))
    os.makedirs(os.path.join(work, "packets"))
    return work


def tidy_workdir(work, name):
    """Moves the finished files of the scratch folders into place, then removes them."""
    moves = ((os.path.join("flowOutput", f"{name}_flow_stats.csv"), "flow_stats.csv"),
             (os.path.join("packets", "analyser.log"), "analyser.log"),
             (os.path.join("packets", "padding.txt"), "padding.txt"))
    for scratch, final in moves:
        if os.path.exists(os.path.join(work, scratch)):
            os.replace(os.path.join(work, scratch), os.path.join(work, final))
    for d in workdir.SCRATCH:
        workdir.remove(os.path.join(work, d))


def read_padding(path):
    info = workdir.read_figures(path)
    number = lambda k: int(info.get(k) or 0)  # noqa: E731
    return {
        "packets": number("packets"), "flows": number("flows"), "padded_to": number("padded_to"),
        "fillers": number("fillers"),
        "checkpoints": [int(c) for c in info.get("checkpoints", "").split(",") if c],
        "unjudged_packets": number("unjudged_packets"),
        "unjudged_retained": number("unjudged_retained"),
        "note": info.get("note", ""), "read_error": info.get("read_error", ""),
        "filter": info.get("filter", ""), "filtered_out": number("filtered_out"),
    }


def log_tail(path, lines=3):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-lines:])
    except OSError:
        return ""


def log_failure(path):
    """The analyser's last error or fatal message in its log, or ''."""
    found = ""
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if " level=error " in line or " level=fatal " in line:
                    found = analyserlog.log_message(line) or found
    except OSError:
        pass
    return found


def padding_failure(text, path):
    """The padding tool's message without its name and without the capture's path, which the
    caller's message already starts with."""
    text = text.strip().replace("flowanalyzer-pad: ", "")
    for p in {path, os.path.abspath(path)}:
        text = "\n".join(line[len(p) + 2:] if line.startswith(f"{p}: ") else line
                         for line in text.splitlines()).replace(f" {p}: ", ": ")
    return text


# ---------------------------------------------------------------------------------------------
# One capture


def run_processes(path, name, work, args, show_progress, follow=None):
    """Runs the padding tool into a named pipe and the analyser on it; returns when both end.
    follow: a verdicts.Follow, started on the analyser's log as it is written."""
    pipe = os.path.join(work, "packets", f"{name}.pcap")
    os.mkfifo(pipe)
    # The log and the padding's figures are moved into place when the run ends (tidy_workdir).
    log_path = os.path.join(work, "packets", "analyser.log")
    pad_err = os.path.join(work, "packets", "padding.err")
    # After --, and absolute: a capture named -j.pcap is never an option.
    source = path if path == "-" else os.path.abspath(path)
    progress_path = os.path.join(work, "packets", "progress.txt")
    counts = show_progress and "--progress" in preflight.tool_options(env_path("FLOWANALYZER_PAD"))
    pad_cmd = [env_path("FLOWANALYZER_PAD")] + (["--no-pad"] if args.no_pad else []) + (
        ["--filter", args.filter] if args.filter else []) + (
        ["--progress", progress_path] if counts else []) + [
        "--report", os.path.join(work, "packets", "padding.txt")] + (
        # the CSV for the front door's own writer where the compiled one is missing
        [] if outputs.flows_writer() else ["--flows", os.path.join(work, "flows.csv")]) + [
        "--flows-columns", outputs.columns_path(work), "--", source, pipe]
    analyser_cmd = [env_path("FLOWANALYZER_BINARY"), "-ifLiveCapture=false", f"-fname={name}",
                    "-maxNumPackets=0"]
    with open(log_path, "wb") as log, open(pad_err, "wb") as perr:
        analyser = subprocess.Popen(analyser_cmd, cwd=work, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=log,
                                    preexec_fn=children.ends_with_us())
        pad = subprocess.Popen(pad_cmd, stdin=sys.stdin if path == "-" else subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=perr,
                               preexec_fn=children.ends_with_us())
        if follow is not None:
            follow.start(log.fileno(), os.path.join(work, "flow_stats.csv"),
                         outputs.verdicts_path(work), work)
    size = os.path.getsize(path) if path != "-" and os.path.isfile(path) else 0
    bar = progress.Bar(name, None if path == "-" else path, size, pad.pid, progress_path)
    if show_progress:
        bar.start()
    analyser_first = False
    try:
        # An analyser that fails first is the cause: the padding tool, which may be waiting
        # for its input, goes. One that fails after the padding tool waits for a writer of the
        # pipe that will not come: it goes.
        while pad.poll() is None:
            if analyser.poll() is not None and analyser.returncode != 0:
                analyser_first = True
                pad.kill()
                break
            time.sleep(0.05)
        pad_status = pad.wait()
        if pad_status != 0 and not analyser_first:
            analyser.terminate()
        analyser_status = analyser.wait()
    finally:
        bar.stop() if show_progress else None
        for p in (pad, analyser):
            if p.poll() is None:
                p.kill()
                p.wait()
    with open(pad_err, errors="replace") as f:
        pad_text = padding_failure(f.read(), path)
    full = disk_full(work)
    if pad_status != 0 and not analyser_first:
        raise Failed(pad_text or f"the padding tool {children.status_text(pad_status)}"
                     + (f": {full}" if full else ""))
    if analyser_status != 0:
        raise Failed(f"flowanalyzer {children.status_text(analyser_status)}: "
                     f"{log_failure(log_path) or full or log_tail(log_path)}")


def disk_full(work):
    """'no space left on ...' when work's file system is full, else '': a tool that failed to
    write its log or its tables there could not say so itself."""
    try:
        s = os.statvfs(work)
    except OSError:
        return ""
    return f"no space left on the device of {work}" if s.f_bavail * s.f_frsize < 64 << 10 \
        else ""


def analyse_capture(path, name, args, show_progress):
    """Analyses one capture in DIR/NAME; returns the exit status (0, STATUS_DAMAGED or
    STATUS_NOTHING) and what was wrong with the capture. Everything is checked before the
    work directory is touched; a run that fails or is stopped leaves FAILED there with the
    reason."""
    problem = preflight.capture_problem(path)
    if problem:
        raise Failed(problem)
    check_filter(args)
    model = model_dir(args)
    work = prepare_workdir(args.output, name, model, inputs=[path])
    try:
        with children.stopping_on(signal.SIGTERM, signal.SIGHUP):
            pad = produce_results(path, name, work, args, show_progress, model)
    except BaseException as e:
        if isinstance(e, children.Stopped) and batch.interrupted_by_user(args.job_outcome):
            e = KeyboardInterrupt()  # parallel's SIGTERM, handed on from Ctrl-C
        workdir.mark_failed(work, failure_text(e))
        raise e
    workdir.mark_done(work)
    if pad["read_error"]:
        return STATUS_DAMAGED, f"cut after packet {pad['packets']:,}: {pad['read_error']}"
    if pad["flows"] == 0:
        return STATUS_NOTHING, pad["note"] or "no IPv4 TCP or UDP packet"
    return 0, ""


def failure_text(e):
    if isinstance(e, children.Stopped):
        return f"stopped by {e}"
    if isinstance(e, KeyboardInterrupt):
        return "interrupted (SIGINT)"
    if isinstance(e, OSError):
        text = e.strerror or str(e)
        return f"{text}: {e.filename}" if e.filename else text
    return str(e) or type(e).__name__


def produce_results(path, name, work, args, show_progress, model):
    """The run itself and its outputs, each written whole (workdir.replaced); returns the
    padding's figures."""
    started = time.monotonic()
    # The report's modules (matplotlib) load while the tools run: this process only waits.
    threading.Thread(target=preload, args=("flowanalyzer.frontdoor.report",), daemon=True).start()
    # The compiled reader of the verdicts reads the log while the analyser writes it.
    follow = verdicts.Follow()
    try:
        try:
            try:
                run_processes(path, name, work, args, show_progress, follow)
            finally:
                tidy_workdir(work, name)
            pad = read_padding(os.path.join(work, "padding.txt"))
            table = outputs.TableLoad(work)  # loaded while the compiled reader ends its work
            reports = follow.finish(os.path.join(work, "analyser.log"), pad["checkpoints"],
                                    meanwhile=table)
        except RuntimeError as e:
            raise Failed(f"reading the verdicts: {e}") from e
        finally:
            follow.stop()
        return _results(path, name, work, args, model, pad, table, reports, started)
    finally:  # the scratch files of the tables, however the run ends
        workdir.remove(outputs.verdicts_path(work))
        workdir.remove(outputs.columns_path(work))
        # and the padding tool's temporary tables, which a stop leaves (the tool is gone)
        for p in workdir.tool_temporaries(work, ["flows.csv", os.path.basename(
                outputs.columns_path(work))]):
            workdir.remove(p)


def _results(path, name, work, args, model, pad, table, reports, started):
    """The tables, the report and the summary of a run whose analyser's verdicts are read."""
    from flowanalyzer.frontdoor import report  # matplotlib loads only when a page is drawn
    rows = outputs.VerdictTable(outputs.verdicts_path(work), args.threshold)
    threshold = 0.5 if args.threshold is None else args.threshold
    verdict = {}

    def before_hosts(flow_label, row_flow):
        """The charts of the flow verdicts, drawn by a child while the host model runs."""
        labels = outputs.verdict_labels(rows, flow_label, row_flow)
        is_malicious = labels == "Malicious"
        verdict["labels"] = labels
        verdict["probabilities"] = {
            label: [p for p, is_label in zip(rows.probability, labels == label) if is_label]
            for label in ("Benign", "Malicious")}
        sources = [rows.whole[k] for k in np.nonzero(is_malicious)[0].tolist()]
        verdict["charts"] = report.Ahead(report.verdict_charts(
            [dict(r, label="Malicious") for r in sources], threshold,
            verdict["probabilities"]))

    try:
        judged, malicious = outputs.write_run(work, rows, model, args.threshold, table,
                                              before_hosts)
    except (flowtable.FormatError, hostfindings.ModelError) as e:
        if "charts" in verdict:
            verdict["charts"].charts()  # the child waited for
        raise Failed(str(e)) from e
    notes = judgement_notes(pad, args) + judged.notes
    labels = verdict["labels"]
    summary = {
        "packets": pad["packets"], "flows": pad["flows"], "judged": len(rows),
        "malicious": int((labels == "Malicious").sum()),
        "benign": int((labels == "Benign").sum()),
        "checkpoints": pad["checkpoints"], "padded": pad["padded_to"],
        "threshold": judged.threshold, "findings": judged.findings,
    }
    try:
        with workdir.replaced(os.path.join(work, "report.html")) as tmp:
            report.write(tmp, name, summary, malicious, notes, judged,
                         verdict["probabilities"], verdict["charts"].charts())
    except BaseException:
        # Ctrl-C or a failed page: that is what the run ends with, not the writers it stopped
        with contextlib.suppress(OSError):
            judged.wait()
        raise
    judged.wait()
    if path == "-":
        from flowanalyzer.frontdoor import live
        live.adopt_capture(work)
    print_summary(name, path, work, summary, malicious, reports, notes,
                  time.monotonic() - started)
    return pad


def preload(module):
    """Imports module ahead of its use; a failure shows where it is used."""
    try:
        importlib.import_module(module)
    except Exception:  # noqa: BLE001 - the import where it is used raises it again
        pass


def judgement_notes(pad, args):
    notes = []
    if pad["filter"]:
        notes.append(f"Capture filter {pad['filter']!r} applied: "
                     f"{findings_summary.count(pad['filtered_out'], 'packet')} "
                     "left out before anything was counted.")
    if pad["read_error"]:
        notes.append(f"The capture is cut after packet {pad['packets']:,} ({pad['read_error']}); "
                     "the packets before the cut were analysed.")
    last = pad["checkpoints"][-1] if pad["checkpoints"] else 0
    if pad["unjudged_retained"] > 0:
        if not pad["checkpoints"]:
            what = (f"No checkpoint was reached (the first is at {CHECKPOINTS[0]:,} packets): "
                    f"the {findings_summary.count(pad['unjudged_packets'], 'packet')}")
        else:
            what = (f"{findings_summary.count(pad['unjudged_packets'], 'packet')} after the last "
                    f"checkpoint ({last:,})")
        why = ("run without --no-pad to judge them" if args.no_pad else
               f"beyond {CHECKPOINTS[-1]:,} packets the analyser takes no checkpoint: split the "
               "capture to judge them (see the README)")
        notes.append(f"{what} went unjudged ({pad['unjudged_retained']:,} of them IPv4 TCP or "
                     f"UDP); {why}.")
    elif pad["note"] and not pad["padded_to"] and not args.no_pad:
        notes.append(f"Not padded: {pad['note']}.")
    return notes


def print_summary(name, path, work, s, rows, reports, notes, seconds):
    padded = (f" (padded to {s['padded']:,})" if s["padded"] else "")
    found = s.get("findings") or []
    count = findings_summary.count
    say(f"{name}: {count(len(found), 'host finding')}:" if found else f"{name}: no host finding")
    for line in findings_summary.finding_lines(found):
        say(f"  {line}")
    say(f"{name}: {count(s['packets'], 'packet')}{padded}, {count(s['flows'], 'flow')}, "
        f"{s['judged']:,} judged: {s['malicious']:,} Malicious, {s['benign']:,} Benign  "
        f"[{seconds:.1f} s]")
    if reports > s["judged"]:
        say(f"  {count(reports, 'verdict')} in the log at "
            f"{count(len(s['checkpoints']), 'checkpoint')}; "
            "the last one of each flow counts")
    for n in notes:
        say(f"  note: {n}")
    top = sorted((r for r in rows if r["label"] == "Malicious"),
                 key=lambda r: -float(r["probability"]))[:TOP_FLOWS]
    if top:
        say("  top Malicious flows:")
        for r in top:
            packets = r["packets"]  # a number, or a number's text ("" where none was read)
            packets = count(int(packets), "packet") if str(packets).isdigit() else packets
            say(f"    {float(r['probability']):.4f}  {r['flow']}  ({packets}, {r['duration_s']} s)")
    say(f"  verdicts: {os.path.join(work, 'verdicts.csv')}")
    say(f"  flows:    {os.path.join(work, 'flows.csv')}, flows.jsonl")
    say(f"  findings: {os.path.join(work, 'findings.csv')}, findings.jsonl")
    say(f"  report:   {os.path.join(work, 'report.html')}")
    stats = os.path.exists(os.path.join(work, "flow_stats.csv"))  # none without a verdict
    say(f"  analyser: {os.path.join(work, 'analyser.log')}" + (", flow_stats.csv" if stats else ""))


# ---------------------------------------------------------------------------------------------
# Many captures


def run_parallel(args, names, failed=None):
    if "-" in args.captures:
        raise Failed("standard input (-) can only be analysed alone")
    check_filter(args)  # once, before any job starts
    model_dir(args)
    options = (["--model", os.path.abspath(args.model)] if args.model else []) + (
        ["--no-pad"] if args.no_pad else []) + (
        ["--filter", args.filter] if args.filter else []) + (
        ["--threshold", repr(args.threshold)] if args.threshold is not None else [])
    try:
        return batch.run(os.environ.get("FLOWANALYZER_ANALYSE", PROG), args.captures, names,
                         args.output, options, args.jobs or os.cpu_count() or 1, say,
                         {batch.DAMAGED: STATUS_DAMAGED, batch.NOTHING: STATUS_NOTHING},
                         failed)
    except preflight.Unfit as e:
        raise Failed(str(e)) from None


# ---------------------------------------------------------------------------------------------
# Live


class Stop(Exception):
    pass


def _stop(signum, frame):
    raise Stop()


def run_live(args):
    from flowanalyzer.frontdoor import mirror
    name = args.job_name or capture_name(f"live-{args.live}.x")  # eth0.100 is not eth0
    model = model_dir(args)
    work = prepare_workdir(args.output, name, model)
    log_path = os.path.join(work, "analyser.log")
    mirrored = args.live != mirror.ANALYSER_INTERFACE
    m = mirror.Mirror(args.live)
    # Ctrl-C too, also where the shell started this with interrupts ignored.
    old = {s: signal.signal(s, _stop) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    analyser = None
    status = 0
    started = time.monotonic()
    try:
        if mirrored:
            m.start()
            for line in m.cleared:
                say(f"{name}: {line}")
            say(f"{name}: {args.live} mirrored onto {mirror.ANALYSER_INTERFACE} "
                "(removed again at the end)")
        with open(log_path, "wb") as log:
            analyser = subprocess.Popen(
                [env_path("FLOWANALYZER_BINARY"), f"-fname={name}",
                 f"-maxNumPackets={args.packets}"], cwd=work, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=log, preexec_fn=mirror.die_with_parent)
        say(f"{name}: capturing"
            + (f" {findings_summary.count(args.packets, 'packet')}" if args.packets > 0 else "")
            + "; Ctrl-C to stop. Verdicts come at the checkpoint counts "
            f"({CHECKPOINTS[0]:,}, {CHECKPOINTS[1]:,}, ... packets).")
        tty = sys.stderr.isatty()
        while analyser.poll() is None:
            if tty:
                seen = sum(mirror.counter(mirror.ANALYSER_INTERFACE, c) or 0
                           for c in ("rx_packets", "tx_packets"))
                elapsed = int(time.monotonic() - started)
                sys.stderr.write(f"\r\x1b[K{name}: {findings_summary.count(seen, 'packet')} on "
                                 f"{mirror.ANALYSER_INTERFACE}, {elapsed // 60}:{elapsed % 60:02d}")
                sys.stderr.flush()
            time.sleep(0.5)
        if tty:
            sys.stderr.write("\r\x1b[K")
        if analyser.returncode != 0:
            status = 1
            warn(f"flowanalyzer {children.status_text(analyser.returncode)}: "
                 f"{log_failure(log_path) or log_tail(log_path)}")
    except (KeyboardInterrupt, Stop):
        status = 130
        say(f"\n{name}: stopped")
    except mirror.MirrorError as e:
        warn(str(e))
        status = 1
    finally:
        if analyser is not None and analyser.poll() is None:
            analyser.terminate()
            try:
                analyser.wait(timeout=5)
            except subprocess.TimeoutExpired:
                analyser.kill()
                analyser.wait()
        m.stop()
        for s, h in old.items():
            signal.signal(s, h)
        tidy_workdir(work, name)
    if analyser is None:
        workdir.mark_failed(work, "the live capture did not start")
        return status
    rows, reports = verdicts.verdicts(log_path, os.path.join(work, "flow_stats.csv"))
    verdicts.write_csv(os.path.join(work, "verdicts.csv"), rows)
    summary = {"packets": 0, "flows": 0, "judged": len(rows),
               "malicious": sum(r["label"] == "Malicious" for r in rows),
               "benign": sum(r["label"] == "Benign" for r in rows), "checkpoints": [],
               "padded": 0}
    from flowanalyzer.frontdoor import report
    notes = ["The analyser's own live capture: flows are judged at the checkpoint counts "
             "only, and each is keyed by the local address, so this host is the source of "
             "every flow, whoever started it. Without --analyser-live, every flow seen is "
             "judged and named by the host that started it."]
    report.write(os.path.join(work, "report.html"), name, summary, rows, notes)
    say(f"{name}: {findings_summary.count(len(rows), 'flow')} judged: "
        f"{summary['malicious']:,} Malicious, {summary['benign']:,} Benign")
    workdir.mark_done(work)
    say(f"  verdicts: {os.path.join(work, 'verdicts.csv')}")
    say(f"  report:   {os.path.join(work, 'report.html')}")
    return status


# ---------------------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=EXIT_STATUSES)
    p.add_argument("captures", nargs="*", metavar="CAPTURE",
                   help="capture files (pcap, pcapng); - for standard input")
    p.add_argument("-o", "--output", default="flowanalyzer-out", metavar="DIR",
                   help="output folder; each capture gets DIR/NAME (default: flowanalyzer-out)")
    p.add_argument("--model", metavar="DIR", help="model directory (weights.txt, intercept.txt, "
                   "mean.txt, std.txt); default: the installed model")
    p.add_argument("--no-pad", action="store_true",
                   help="run on the packets as they are: flows after the last checkpoint "
                   "stay unjudged")
    p.add_argument("-j", "--jobs", type=int, default=0, metavar="N",
                   help="captures analysed at once (default: the number of cores)")
    p.add_argument("--live", metavar="IFACE", help="capture IFACE until Ctrl-C (or --packets, "
                   "--duration), then judge every flow seen as in a file; needs root")
    p.add_argument("--packets", type=int, default=0, metavar="N",
                   help="live: stop after N packets (default: until Ctrl-C)")
    p.add_argument("--duration", type=float, default=0, metavar="S",
                   help="live: stop after S seconds (default: until Ctrl-C)")
    p.add_argument("--keep-capture", action=argparse.BooleanOptionalAction, default=True,
                   help="live: keep the packets as NAME/capture.pcap (default: kept)")
    p.add_argument("--analyser-live", action="store_true",
                   help="live: the analyser's own live mode instead (flows judged at the "
                   "checkpoint counts only, keyed by the local address; IFACE mirrored onto a "
                   "dummy wlp3s0 when it is another interface)")
    p.add_argument("--name", metavar="NAME", help="name of the work directory (one capture)")
    p.add_argument("--together", action="store_true",
                   help="several captures of one network: judge the hosts over all their "
                   "flows as one timeline (one findings.csv in DIR)")
    p.add_argument("--threshold", type=float, metavar="P",
                   help="the probability at which a flow counts as Malicious in the tables "
                   "and the report (default: the model's, 0.5)")
    p.add_argument("-f", "--filter", metavar="EXPR",
                   help="analyse only the packets that pass the capture filter EXPR (tcpdump's "
                   "filter language), left out before anything is counted")
    p.add_argument("--version", action="version", version=version_text())
    p.add_argument("--job-name", help=argparse.SUPPRESS)  # set for each job of a parallel run
    p.add_argument("--job-outcome", help=argparse.SUPPRESS)  # where a job says how it went
    args = p.parse_args(argv)
    if args.name is not None:
        if len(args.captures) > 1:
            p.error("--name names the work directory of one capture; several get the names "
                    "of their files")
        try:
            args.job_name = workdir.chosen_name(args.name)
        except workdir.Refused as e:
            p.error(str(e))
    if args.live and args.captures:
        p.error("--live takes no capture files")
    if not args.live and not args.captures:
        p.error("no capture given")
    if args.jobs < 0:
        p.error("-j needs a positive number")
    if args.threshold is not None and not 0.0 <= args.threshold <= 1.0:
        p.error("--threshold needs a probability from 0 to 1")
    if args.packets < 0 or not 0 <= args.duration < 1e9:  # not NaN either
        p.error("--packets and --duration need a positive number")
    if not args.live and (args.packets or args.duration or args.analyser_live):
        p.error("--packets, --duration and --analyser-live go with --live")
    if args.analyser_live and args.duration:
        p.error("--duration needs the front door's capture (leave out --analyser-live)")
    for capture in args.captures if args.filter else ():  # before any run starts
        problem = preflight.filter_problem(capture, args.filter)
        if problem:
            p.error(f"-f: {problem}" + (f" (for {capture})" if len(args.captures) > 1 else ""))
    args.output = os.path.abspath(args.output)
    return args


EXIT_STATUSES = f"""exit status:
  0  every capture analysed
  1  a capture (or the run) failed; its work directory holds FAILED with the reason
  2  an error in the options (also a capture filter that does not compile for a capture
     file's link type)
  {STATUS_DAMAGED}  analysed, but a capture was cut short or damaged: the packets before the
     damage were analysed (the summary and padding.txt say where)
  {STATUS_NOTHING}  read, but a capture held no IPv4 TCP or UDP packet: nothing to analyse
  128+N  stopped by signal N (130: Ctrl-C, 143: SIGTERM)
A batch exits 1 when any capture failed, else {STATUS_DAMAGED} when any was damaged, else
{STATUS_NOTHING} when any held nothing to analyse."""


def version_text():
    return f"{PROG} {os.environ.get('FLOWANALYZER_VERSION', '(unknown version)')}"


def main(argv):
    args = parse_args(argv)
    label = args.live or (args.captures[0] if len(args.captures) == 1 else "")
    outcome = {0: batch.ANALYSED, STATUS_DAMAGED: batch.DAMAGED, STATUS_NOTHING: batch.NOTHING}
    try:
        if args.live:
            from flowanalyzer.frontdoor import live
            return live.run(args)
        if len(args.captures) > 1:
            failed = []
            status = run_parallel(args, unique_names(args.captures), failed)
            if args.together:
                from flowanalyzer.frontdoor import together
                together.run(args.output, unique_names(args.captures), model_dir(args), say,
                             failed)
            return status
        name = args.job_name or unique_names([label])[0]
        show = sys.stderr.isatty() and not os.environ.get("PARALLEL_SEQ")
        batch.write_outcome(args.job_outcome, "running")
        status, why = analyse_capture(label, name, args, show)
        batch.write_outcome(args.job_outcome, outcome[status], why)
        if args.together:  # one capture: DIR/findings.csv all the same, for scripts
            from flowanalyzer.frontdoor import together
            together.run(args.output, [name], model_dir(args), say)
        return status
    except (Failed, workdir.Refused) as e:
        why, status = str(e), 1
    except OSError as e:  # the output folder, the work directory, the named pipe
        why, status = failure_text(e), 1
    except children.Stopped as e:
        why, status = f"stopped by {e}", children.exit_status(e.signum)
        if batch.interrupted_by_user(args.job_outcome):
            why, status = "interrupted (SIGINT)", children.exit_status(signal.SIGINT)
    except KeyboardInterrupt:
        why, status = "interrupted (SIGINT)", children.exit_status(signal.SIGINT)
    warn(f"{label}: {why}" if label else why)
    batch.write_outcome(args.job_outcome, "failed", why)
    return status
