"""How well a model does, family by family: the figures the evaluation compares settings by,
its targets and its objective, and the left-out scores of one setting."""

import math

import numpy as np

from flowanalyzer.logistic import verdicts
from flowanalyzer.training.fitting import fit

TARGET_FPR, TARGET_KIND_FPR, TARGET_RECALL = 0.02, 0.10, 0.6


def rates_by_family(flows, pred):
    """Family -> (label, flows, classified right)."""
    out = {}
    for fam in sorted(set(flows.family.tolist())):
        sel = flows.family == fam
        label = int(flows.y[sel][0])
        out[fam] = (label, int(sel.sum()), int((pred[sel] == label).sum()))
    return out


def summary(per_family, long_share):
    """FPR over benign kinds (pooled flows and the mean of the kinds), the worst kind, recall
    over the attack families that have flows of 15+ packets (pooled and mean), the families
    at 0."""
    ben = {f: v for f, v in per_family.items() if v[0] == 0}
    mal = {f: v for f, v in per_family.items() if v[0] == 1 and long_share.get(f, 1) > 0}
    fp = sum(n - ok for _, n, ok in ben.values())
    nb = sum(n for _, n, _ in ben.values())
    tp = sum(ok for _, _, ok in mal.values())
    nm = sum(n for _, n, _ in mal.values())
    kind_fpr = {f: (n - ok) / n for f, (_, n, ok) in ben.items()}
    fam_recall = {f: ok / n for f, (_, n, ok) in mal.items()}
    return {
        "fpr_pooled": fp / nb if nb else math.nan,
        "fpr_mean": float(np.mean(list(kind_fpr.values()))) if kind_fpr else math.nan,
        "worst_kind": max(kind_fpr.items(), key=lambda kv: kv[1]) if kind_fpr else ("-", 0.0),
        "recall_pooled": tp / nm if nm else math.nan,
        "recall_mean": float(np.mean(list(fam_recall.values()))) if fam_recall else math.nan,
        "zero_families": sorted(f for f, r in fam_recall.items() if r == 0.0),
        "balanced": float(np.mean([1 - v for v in kind_fpr.values()]
                                  + list(fam_recall.values()))),
    }


def objective(s):
    """Higher is better: the mean recall over the attack families that have flows of 15+
    packets, less every excess over the benign targets (the pooled and the mean
    false-positive rate over 0.02, the worst kind over 0.10)."""
    excess = max(0.0, s["fpr_mean"] - TARGET_FPR) + max(0.0, s["fpr_pooled"] - TARGET_FPR) \
        + max(0.0, s["worst_kind"][1] - TARGET_KIND_FPR)
    return s["recall_mean"] - excess


def balanced(per_family, long_share):
    """The mean over the families (attack families with flows of 15+ packets) of the share
    of their flows classified right."""
    rates = [ok / n for f, (label, n, ok) in per_family.items()
             if label == 0 or long_share.get(f, 1) > 0]
    return float(np.mean(rates))


def leave_one_family_out(flows, setting, keep=None):
    """Each family scored by a model trained on every other family (on the rows of the mask
    keep only, when given). Returns verdicts and probabilities of every flow."""
    pred = np.zeros(len(flows.y), dtype=int)
    prob = np.zeros(len(flows.y))
    for fam in sorted(set(flows.family.tolist())):
        test = flows.family == fam
        tr = ~test if keep is None else keep & ~test
        model = fit(flows.x[tr], flows.y[tr], flows.family[tr], setting)
        pred[test], prob[test] = verdicts(model, flows.x[test])
    return pred, prob
