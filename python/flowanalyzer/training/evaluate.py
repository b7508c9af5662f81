#!/usr/bin/env python3
"""Leave-one-family-out evaluation and training of the flow classifier on the broad lab.

The broad lab (lab/broad.sh) records every benign kind and every attack family from a host of
its own, and labels each host with its label and family. This command

  1. runs flowanalyzer once on every capture (with a neutral model, padded as train pads) and
     keeps its flow CSV beside the capture (NAME_flow_stats.csv, reused while newer than the
     capture), and counts every flow of the capture per family, long or short;
  2. with --model DIR, scores that model on every labelled flow (no training): how well a
     model does on traffic it never saw;
  3. otherwise, for every candidate setting (scaling, weighting, regularisation, rate policy),
     trains one model per family on all the other families and scores the family left out;
     picks the setting that meets the targets best, trains it on everything, writes the four
     model files, MODEL.md and the plots beside it, and checks the analyser's own verdicts
     with the new files on one run.

    PYTHONPATH=python python3 -m flowanalyzer.training.evaluate --binary build/flowanalyzer \
        --model ml/parameters --report before.md lab/out/broad-*.pcap
    PYTHONPATH=python python3 -m flowanalyzer.training.evaluate --binary build/flowanalyzer \
        --out ml/parameters lab/out/broad-*.pcap

The classifier itself is fixed: 39 standardised features, a logistic function, Malicious at a
probability of 0.5 or more, NaN Benign (as flowanalyzer computes it, see logistic.classify).
"""

import argparse
import json
import os
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

from flowanalyzer import interpreter

interpreter.require("numpy", "scipy", "matplotlib")
import numpy as np  # noqa: E402

from flowanalyzer import analyserlog, flowcsv, flowrules, logistic  # noqa: E402
from flowanalyzer.logistic import read_model, verdicts  # noqa: E402
from flowanalyzer.training import modelreport, train  # noqa: E402
from flowanalyzer.training.fitting import WEB_FLOODS, Setting, candidate_settings, fit  # noqa: E402
from flowanalyzer.training.labdata import extract, load, subset, total_counts, \
    training_rows  # noqa: E402
from flowanalyzer.training.plots import plot_curves, plot_families  # noqa: E402
from flowanalyzer.training.scoring import rates_by_family, summary  # noqa: E402
from flowanalyzer.training.search import Search, _pool_start  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(prog="flowanalyzer.training.evaluate",
                                 description=__doc__.split("\n\n")[0])
    ap.add_argument("inputs", nargs="+", help="captures of the broad lab (NAME.pcap with "
                    "NAME.labels beside)")
    ap.add_argument("--binary", required=True, help="the flowanalyzer binary")
    ap.add_argument("--model", help="score this model directory, no training")
    ap.add_argument("--before", help="a JSON file of a --model run, for the before column")
    ap.add_argument("--out", default="ml/parameters", help="where the model files go")
    ap.add_argument("--report", help="the report (default OUT/MODEL.md)")
    ap.add_argument("--settings", help="JSON list of settings to try instead of the grid")
    ap.add_argument("--holdout-runs", default="", help="comma-separated runs kept out for the "
                    "held-out check (default: the last two)")
    ap.add_argument("-j", "--jobs", type=int, default=min(8, os.cpu_count() or 1))
    args = ap.parse_args(argv)
    args.binary = os.path.abspath(args.binary)
    command = " ".join(["python3", "-m", "flowanalyzer.training.evaluate"]
                       + (argv if argv is not None else sys.argv[1:]))
    try:
        return run(args, command)
    except (train.TrainError, flowcsv.FormatError, flowrules.CaptureError) as e:
        print(f"evaluate: {e}", file=sys.stderr)
        return 1


def run(args, command):
    inputs = sorted(args.inputs)
    with ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for path, what in pool.map(extract, [(args.binary, p) for p in inputs]):
            print(f"{path}: {what}", file=sys.stderr)
    flows, counts = load(inputs)
    totals = total_counts(counts)
    long_share = {f: (t[1] / t[0] if t[0] else 0.0) for f, t in totals.items()}
    print(f"{len(flows.y)} labelled flows of 15+ packets, {len(set(flows.family.tolist()))} "
          f"families, {len(counts)} runs", file=sys.stderr)

    if args.model:
        return score_model(args, command, flows, totals, long_share)
    return choose_and_train(args, command, flows, counts, totals, long_share)


def score_model(args, command, flows, totals, long_share):
    """--model: the model's figures on every flow, as a report and as JSON (the "before" of a
    later training)."""
    model = read_model(args.model)
    pred, prob = verdicts(model, flows.x)
    per = rates_by_family(flows, pred)
    s = summary(per, long_share)
    report = args.report or "before.md"
    lines = ["# The shipped model on the broad lab", "",
             f"Model: `{args.model}`. Command: `{command}`.", "",
             *modelreport.summary_lines(s, "All flows"), "",
             *modelreport.family_table(per, None, long_share, totals), "",
             *modelreport.confusion(flows.y, pred), ""]
    with open(report, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    with open(os.path.splitext(report)[0] + ".json", "w", encoding="utf-8") as f:
        json.dump({"per_family": per, "summary": s, "prob": prob.tolist(),
                   "model": model}, f)
    for line in modelreport.summary_lines(s, "shipped model"):
        print(line, file=sys.stderr)
    print(f"wrote {report}", file=sys.stderr)
    return 0


def search_settings(args, flows, keep, long_share):
    """Every setting scored (the given ones, or the search), as Search.results."""
    with ProcessPoolExecutor(max_workers=args.jobs, initializer=_pool_start,
                             initargs=(flows, keep)) as pool:
        search = Search(pool, flows, long_share)
        if args.settings:
            with open(args.settings, encoding="utf-8") as f:
                search.score([Setting(**d) for d in json.load(f)], "given")
        else:
            base = Setting(C=0.01)
            search.score([base.but(scaling=sc, C=C, exclude=ex) for sc in ("standard", "robust")
                          for C in (0.01, 1.0) for ex in ((), WEB_FLOODS)],
                         "all features")
            for benign in (1.0, 2.0):
                selected = search.forward_selection(base.but(benign=benign, exclude=WEB_FLOODS))
                search.score(candidate_settings(selected), "grid on the selected features")
            search.refine(max(search.results, key=lambda r: r[0])[1])
    return search.results


def write_search(args, setting, results):
    """setting.json beside the model (--settings with it trains the same model) and every
    setting tried in search.json beside the lab's captures."""
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "setting.json"), "w", encoding="utf-8") as f:
        json.dump([setting.as_dict()], f)
    search_log = os.path.join(os.path.dirname(os.path.abspath(args.inputs[0])), "search.json")
    with open(search_log, "w", encoding="utf-8") as f:
        json.dump([{"setting": r[1].as_dict(), "stage": r[6], "objective": r[0],
                    "summary": r[3], "per_family": r[2]} for r in results], f)


def choose_and_train(args, command, flows, counts, totals, long_share):
    keep = training_rows(flows)
    results = search_settings(args, flows, keep, long_share)
    best = max(results, key=lambda r: r[0])
    _, setting, per_after, s_after, pred_after, prob_after, _ = best
    write_search(args, setting, results)

    model = fit(flows.x[keep], flows.y[keep], flows.family[keep], setting)
    runs = sorted(set(flows.run.tolist()), key=lambda r: (len(r), r))
    held = args.holdout_runs.split(",") if args.holdout_runs else runs[-2:]
    test = np.isin(flows.run, held)
    held_model = fit(flows.x[keep & ~test], flows.y[keep & ~test],
                     flows.family[keep & ~test], setting)
    held_pred, _ = verdicts(held_model, flows.x[test])
    before = None
    if args.before:
        with open(args.before, encoding="utf-8") as f:
            before = json.load(f)
    out = args.out
    logistic.write_model(out, *model)
    model = read_model(out)  # every figure below from the stored texts
    agreement = analyser_agreement(args.binary, out, [p for p in args.inputs
                                   if os.path.basename(p).startswith(held[0] + ".")], flows,
                                   model)
    plot_curves(os.path.join(out, "lofo-curves.png"), flows.y, prob_after,
                "every family scored by the model trained without it (threshold marked)")
    plot_families(os.path.join(out, "lofo-scores.png"), flows, prob_after,
                  "score per flow, each family left out of training (blue Benign, red Malicious)")
    if before is not None:
        plot_families(os.path.join(out, "before-scores.png"), flows,
                      np.array(before["prob"], dtype=float),
                      "the model shipped before, on the broad lab")
    report = args.report or os.path.join(out, "MODEL.md")
    modelreport.write_report(report, modelreport.Outcome(
        command=command, setting=setting, results=results, flows=flows, counts=counts,
        totals=totals, long_share=long_share, before=before, per_after=per_after,
        s_after=s_after, pred_after=pred_after, held=held, test=test, held_pred=held_pred,
        per_held=rates_by_family(subset(flows, test), held_pred),
        all_pred=verdicts(model, flows.x)[0], model=model, agreement=agreement))
    for line in modelreport.summary_lines(s_after, "chosen, left out"):
        print(line, file=sys.stderr)
    print(f"wrote {out}/weights.txt, intercept.txt, mean.txt, std.txt and {report}",
          file=sys.stderr)
    return 0


def analyser_agreement(binary, model_dir, paths, flows, model):
    """flowanalyzer run with the written files on the given captures: (same verdict, flows)."""
    same = total = 0
    for path in paths:
        with tempfile.TemporaryDirectory(prefix="flowcheck-") as work:
            _, _, _, log = train.run_analyser(binary, path, work, model_dir)
            reported = analyserlog.read_last_verdicts(log)
        rows = {k: i for i, k in enumerate(flows.key)}
        for key, (label, _) in reported.items():
            i = rows.get(key)
            if i is None:
                continue
            total += 1
            same += label == train.LABELS[verdicts(model, flows.x[i:i + 1])[0][0]]
    return same, total


if __name__ == "__main__":
    sys.exit(main())
