"""flowanalyzer-analyse: any capture in, every flow judged, the verdicts as a table and a page.

    flowanalyzer-analyse [-o DIR] [--model DIR] [--no-pad] [-j N] CAPTURE...
    flowanalyzer-analyse [-o DIR] [--model DIR] --live IFACE [--packets N]

Each capture (pcap or pcapng, "-" for standard input) is analysed in a work directory of its
own, DIR/NAME (NAME: the file's name without its last extension), which ends up holding:
  verdicts.csv    one row per judged flow, its last verdict
  report.html     the counts, charts and the table of Malicious flows, in one page
  analyser.log    the analyser's own log;  flow_stats.csv  its statistics CSV
  padding.txt     what the padding tool did (packets, checkpoints, ...)
By default the capture is padded at its end to the next checkpoint count (frames no flow
keeps, then one marker datagram that forms a flow of its own), so that the last checkpoint
judges every flow of 15 packets or more; --no-pad runs the analyser on the packets as they are.
Several captures run in parallel through GNU parallel (-j N, default: the number of cores).
"""

import argparse
import csv
import importlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from flowanalyzer import flowtable
from flowanalyzer.frontdoor import hostfindings, outputs, progress, summary as findings_summary
from flowanalyzer.frontdoor import verdicts

CHECKPOINTS = verdicts.CHECKPOINTS
MODEL_FILES = ("weights.txt", "intercept.txt", "mean.txt", "std.txt")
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
    print(text, flush=True)


def warn(text):
    print(f"{PROG}: {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Names and work directories


def capture_name(path):
    if path == "-":
        return "stdin"
    base = os.path.basename(path.rstrip("/"))
    stem, ext = os.path.splitext(base)
    name = stem if ext and stem else base
    return re.sub(r"[^A-Za-z0-9._+-]", "_", name) or "capture"


def unique_names(paths):
    names, used = [], {}
    for p in paths:
        base = capture_name(p)
        n = used.get(base, 0) + 1
        used[base] = n
        names.append(base if n == 1 else f"{base}-{n}")
    return names


def model_dir(args):
    d = os.path.abspath(args.model) if args.model else env_path("FLOWANALYZER_MODEL")
    missing = [f for f in MODEL_FILES if not os.path.isfile(os.path.join(d, f))]
    if missing:
        raise Failed(f"model {d}: missing {', '.join(missing)}")
    return d


def prepare_workdir(out, name, model):
    work = os.path.join(out, name)
    os.makedirs(work, exist_ok=True)
    for f in KEPT:
        if os.path.lexists(os.path.join(work, f)):
            os.remove(os.path.join(work, f))
    for d in ("packets", "ml", "flowOutput"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    # The analyser reads the model from ml/parameters/ of its working directory.
    os.makedirs(os.path.join(work, "ml"))
    os.symlink(model, os.path.join(work, "ml", "parameters"))
    os.makedirs(os.path.join(work, "packets"))
    return work


def tidy_workdir(work, name):
    csv_path = os.path.join(work, "flowOutput", f"{name}_flow_stats.csv")
    if os.path.exists(csv_path):
        os.replace(csv_path, os.path.join(work, "flow_stats.csv"))
    for d in ("packets", "ml", "flowOutput"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)


def read_padding(path):
    info = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                info[key] = value
    except FileNotFoundError:
        pass
    number = lambda k: int(info.get(k) or 0)  # noqa: E731
    return {
        "packets": number("packets"), "flows": number("flows"), "padded_to": number("padded_to"),
        "fillers": number("fillers"),
        "checkpoints": [int(c) for c in info.get("checkpoints", "").split(",") if c],
        "unjudged_packets": number("unjudged_packets"),
        "unjudged_retained": number("unjudged_retained"),
        "note": info.get("note", ""), "read_error": info.get("read_error", ""),
    }


def log_tail(path, lines=3):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-lines:])
    except OSError:
        return ""


# ---------------------------------------------------------------------------------------------
# One capture


def run_processes(path, name, work, args, show_progress):
    """Runs the padding tool into a named pipe and the analyser on it; returns when both end."""
    pipe = os.path.join(work, "packets", f"{name}.pcap")
    os.mkfifo(pipe)
    log_path = os.path.join(work, "analyser.log")
    pad_err = os.path.join(work, "packets", "padding.err")
    pad_cmd = [env_path("FLOWANALYZER_PAD")] + (["--no-pad"] if args.no_pad else []) + [
        "--report", os.path.join(work, "padding.txt"), "--flows", os.path.join(work, "flows.csv"),
        "--", path, pipe]
    analyser_cmd = [env_path("FLOWANALYZER_BINARY"), "-ifLiveCapture=false", f"-fname={name}",
                    "-maxNumPackets=0"]
    with open(log_path, "wb") as log, open(pad_err, "wb") as perr:
        analyser = subprocess.Popen(analyser_cmd, cwd=work, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=log)
        pad = subprocess.Popen(pad_cmd, stdin=sys.stdin if path == "-" else subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=perr)
    size = os.path.getsize(path) if path != "-" and os.path.isfile(path) else 0
    bar = progress.Bar(name, None if path == "-" else path, size, pad.pid)
    if show_progress:
        bar.start()
    try:
        pad_status = pad.wait()
        if pad_status != 0:
            # The analyser waits for a writer of the pipe that will not come.
            analyser.terminate()
        analyser_status = analyser.wait()
    finally:
        bar.stop() if show_progress else None
        for p in (pad, analyser):
            if p.poll() is None:
                p.kill()
                p.wait()
    with open(pad_err, errors="replace") as f:
        pad_text = f.read().strip()
    if pad_status != 0:
        raise Failed(pad_text.replace("flowanalyzer-pad: ", "") or f"padding failed ({pad_status})")
    if analyser_status != 0:
        raise Failed(f"flowanalyzer ended with status {analyser_status}: {log_tail(log_path)}")


def analyse_capture(path, name, args, show_progress):
    if path != "-" and not os.path.exists(path):
        raise Failed(f"{path}: no such file")
    if path != "-" and os.path.isdir(path):
        raise Failed(f"{path}: is a directory")
    model = model_dir(args)
    work = prepare_workdir(args.output, name, model)
    started = time.monotonic()
    # The report's modules (matplotlib) load while the tools run: this process only waits.
    threading.Thread(target=preload, args=("flowanalyzer.frontdoor.report",), daemon=True).start()
    try:
        run_processes(path, name, work, args, show_progress)
    finally:
        tidy_workdir(work, name)
    pad = read_padding(os.path.join(work, "padding.txt"))
    table = outputs.TableLoad(work)  # loaded while the compiled reader reads the verdicts
    try:
        rows, reports = verdicts.read_verdicts(os.path.join(work, "analyser.log"),
                                               os.path.join(work, "flow_stats.csv"),
                                               pad["checkpoints"], meanwhile=table)
    except RuntimeError as e:
        raise Failed(f"reading the verdicts: {e}") from e
    try:
        judged, rows = outputs.write_run(work, rows, model, args.threshold, table)
    except (flowtable.FormatError, hostfindings.ModelError) as e:
        raise Failed(str(e)) from e
    notes = judgement_notes(pad, args) + judged.notes
    summary = {
        "packets": pad["packets"], "flows": pad["flows"], "judged": len(rows),
        "malicious": sum(r["label"] == "Malicious" for r in rows),
        "benign": sum(r["label"] == "Benign" for r in rows),
        "checkpoints": pad["checkpoints"], "padded": pad["padded_to"],
        "threshold": judged.threshold, "findings": judged.findings,
    }
    from flowanalyzer.frontdoor import report  # matplotlib loads only when a page is drawn
    try:
        report.write(os.path.join(work, "report.html"), name, summary, rows, notes, judged)
    finally:
        judged.wait()
    print_summary(name, path, work, summary, rows, reports, notes, time.monotonic() - started)


def preload(module):
    """Imports module ahead of its use; a failure shows where it is used."""
    try:
        importlib.import_module(module)
    except Exception:  # noqa: BLE001 - the import where it is used raises it again
        pass


def judgement_notes(pad, args):
    notes = []
    if pad["read_error"]:
        notes.append(f"The capture is cut after packet {pad['packets']:,} ({pad['read_error']}); "
                     "the packets before the cut were analysed.")
    last = pad["checkpoints"][-1] if pad["checkpoints"] else 0
    if pad["unjudged_retained"] > 0:
        if not pad["checkpoints"]:
            where = (f"no checkpoint was reached (the first is at {CHECKPOINTS[0]:,} packets)")
        else:
            where = f"after the last checkpoint ({last:,})"
        why = ("run without --no-pad to judge them" if args.no_pad else
               f"beyond {CHECKPOINTS[-1]:,} packets the analyser takes no checkpoint: split the "
               "capture to judge them (see the README)")
        notes.append(f"{pad['unjudged_packets']:,} packets {where} went unjudged "
                     f"({pad['unjudged_retained']:,} of them IPv4 TCP or UDP); {why}.")
    elif pad["note"] and not pad["padded_to"] and not args.no_pad:
        notes.append(f"Not padded: {pad['note']}.")
    return notes


def print_summary(name, path, work, s, rows, reports, notes, seconds):
    padded = (f" (padded to {s['padded']:,})" if s["padded"] else "")
    found = s.get("findings") or []
    say(f"{name}: {len(found):,} host finding{'' if len(found) == 1 else 's'}:" if found
        else f"{name}: no host finding")
    for line in findings_summary.finding_lines(found):
        say(f"  {line}")
    say(f"{name}: {s['packets']:,} packets{padded}, {s['flows']:,} flows, {s['judged']:,} judged: "
        f"{s['malicious']:,} Malicious, {s['benign']:,} Benign  [{seconds:.1f} s]")
    if reports > s["judged"]:
        say(f"  {reports:,} verdicts in the log at {len(s['checkpoints'])} checkpoints; "
            "the last one of each flow counts")
    for n in notes:
        say(f"  note: {n}")
    top = sorted((r for r in rows if r["label"] == "Malicious"),
                 key=lambda r: -float(r["probability"]))[:TOP_FLOWS]
    if top:
        say("  top Malicious flows:")
        for r in top:
            say(f"    {float(r['probability']):.4f}  {r['flow']}  "
                f"({r['packets']} packets, {r['duration_s']} s)")
    say(f"  verdicts: {os.path.join(work, 'verdicts.csv')}")
    say(f"  flows:    {os.path.join(work, 'flows.csv')}, flows.jsonl")
    say(f"  findings: {os.path.join(work, 'findings.csv')}, findings.jsonl")
    say(f"  report:   {os.path.join(work, 'report.html')}")
    say(f"  analyser: {os.path.join(work, 'analyser.log')}, flow_stats.csv")


# ---------------------------------------------------------------------------------------------
# Many captures


def run_parallel(args, names):
    if "-" in args.captures:
        raise Failed("standard input (-) can only be analysed alone")
    if shutil.which("parallel") is None:
        raise Failed("GNU parallel is needed for several captures (Debian: apt-get install "
                     "parallel)")
    jobs = args.jobs or os.cpu_count() or 1
    with tempfile.TemporaryDirectory(prefix="flowanalyzer-") as tmp:
        job_list = os.path.join(tmp, "jobs")
        with open(job_list, "w") as f:
            for path, name in zip(args.captures, names):
                if "\t" in path or "\n" in path:
                    raise Failed(f"{path!r}: tabs and line feeds in names are not supported")
                f.write(f"{os.path.abspath(path)}\t{name}\n")
        joblog = os.path.join(tmp, "joblog")
        cmd = ["parallel", "--will-cite", "-q", "-j", str(jobs), "--colsep", "\t", "--halt",
               "never", "--joblog", joblog, "-a", job_list]
        if sys.stderr.isatty():
            cmd.append("--bar")
        cmd += [os.environ.get("FLOWANALYZER_ANALYSE", PROG), "--job-name", "{2}", "-o",
                args.output] + (["--model", os.path.abspath(args.model)] if args.model else []) + (
                    ["--no-pad"] if args.no_pad else []) + (
                    ["--threshold", repr(args.threshold)] if args.threshold is not None
                    else []) + ["{1}"]
        subprocess.run(cmd, stdin=subprocess.DEVNULL)
        failed = []
        with open(joblog) as f:
            for row in csv.DictReader(f, delimiter="\t"):
                if row["Exitval"] != "0" or row["Signal"] != "0":
                    failed.append(row["Command"])
    done = len(names) - len(failed)
    say(f"{len(names)} captures: {done} analysed, {len(failed)} failed "
        f"(results under {args.output})")
    for c in failed:
        say(f"  failed: {c}")
    return 1 if failed else 0


# ---------------------------------------------------------------------------------------------
# Live


class Stop(Exception):
    pass


def _stop(signum, frame):
    raise Stop()


def run_live(args):
    from flowanalyzer.frontdoor import mirror
    name = args.job_name or capture_name(f"live-{args.live}")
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
            say(f"{name}: {args.live} mirrored onto {mirror.ANALYSER_INTERFACE} "
                "(removed again at the end)")
        with open(log_path, "wb") as log:
            analyser = subprocess.Popen(
                [env_path("FLOWANALYZER_BINARY"), f"-fname={name}",
                 f"-maxNumPackets={args.packets}"], cwd=work, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=log)
        say(f"{name}: capturing" + (f" {args.packets:,} packets" if args.packets > 0 else "")
            + "; Ctrl-C to stop. Verdicts come at the checkpoint counts "
            f"({CHECKPOINTS[0]:,}, {CHECKPOINTS[1]:,}, ... packets).")
        tty = sys.stderr.isatty()
        while analyser.poll() is None:
            if tty:
                seen = sum(mirror.counter(mirror.ANALYSER_INTERFACE, c) or 0
                           for c in ("rx_packets", "tx_packets"))
                elapsed = int(time.monotonic() - started)
                sys.stderr.write(f"\r\x1b[K{name}: {seen:,} packets on "
                                 f"{mirror.ANALYSER_INTERFACE}, {elapsed // 60}:{elapsed % 60:02d}")
                sys.stderr.flush()
            time.sleep(0.5)
        if tty:
            sys.stderr.write("\r\x1b[K")
        if analyser.returncode != 0:
            status = 1
            warn(f"flowanalyzer ended with status {analyser.returncode}: {log_tail(log_path)}")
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
        return status
    rows, reports = verdicts.verdicts(log_path, os.path.join(work, "flow_stats.csv"))
    verdicts.write_csv(os.path.join(work, "verdicts.csv"), rows)
    summary = {"packets": 0, "flows": 0, "judged": len(rows),
               "malicious": sum(r["label"] == "Malicious" for r in rows),
               "benign": sum(r["label"] == "Benign" for r in rows), "checkpoints": [],
               "padded": 0}
    from flowanalyzer.frontdoor import report
    notes = ["Live capture: flows are judged at the checkpoint counts only."]
    report.write(os.path.join(work, "report.html"), name, summary, rows, notes)
    say(f"{name}: {len(rows):,} flows judged: {summary['malicious']:,} Malicious, "
        f"{summary['benign']:,} Benign")
    say(f"  verdicts: {os.path.join(work, 'verdicts.csv')}")
    say(f"  report:   {os.path.join(work, 'report.html')}")
    return status


# ---------------------------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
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
    p.add_argument("--live", metavar="IFACE", help="capture live on IFACE (mirrored onto a "
                   "dummy wlp3s0 when it is another interface; needs root)")
    p.add_argument("--packets", type=int, default=0, metavar="N",
                   help="live: stop after N packets (default: until Ctrl-C)")
    p.add_argument("--name", metavar="NAME", help="name of the work directory (one capture)")
    p.add_argument("--together", action="store_true",
                   help="several captures of one network: judge the hosts over all their "
                   "flows as one timeline (one findings.csv in DIR)")
    p.add_argument("--threshold", type=float, metavar="P",
                   help="the probability at which a flow counts as Malicious in the tables "
                   "and the report (default: the model's, 0.5)")
    p.add_argument("--job-name", help=argparse.SUPPRESS)  # set for each job of a parallel run
    args = p.parse_args(argv)
    if args.name:
        args.job_name = capture_name(args.name + ".x")
    if args.live and args.captures:
        p.error("--live takes no capture files")
    if not args.live and not args.captures:
        p.error("no capture given")
    if args.jobs < 0:
        p.error("-j needs a positive number")
    if args.threshold is not None and not 0.0 <= args.threshold <= 1.0:
        p.error("--threshold needs a probability from 0 to 1")
    args.output = os.path.abspath(args.output)
    return args


def main(argv):
    args = parse_args(argv)
    try:
        if args.live:
            return run_live(args)
        if len(args.captures) > 1:
            names = unique_names(args.captures)
            status = run_parallel(args, names)
            if args.together:
                from flowanalyzer.frontdoor import together
                together.run(args.output, names, model_dir(args), say)
            return status
        path = args.captures[0]
        name = args.job_name or unique_names([path])[0]
        show = sys.stderr.isatty() and not os.environ.get("PARALLEL_SEQ")
        analyse_capture(path, name, args, show)
        if args.together:  # one capture: DIR/findings.csv all the same, for scripts
            from flowanalyzer.frontdoor import together
            together.run(args.output, [name], model_dir(args), say)
        return 0
    except Failed as e:
        warn(f"{' '.join(args.captures) or args.live}: {e}")
        return 1
    except OSError as e:  # the output folder, the work directory, the named pipe
        warn(f"{' '.join(args.captures) or args.live}: {e.strerror or e}: {e.filename or ''}")
        return 1
    except KeyboardInterrupt:
        warn("interrupted")
        return 130
