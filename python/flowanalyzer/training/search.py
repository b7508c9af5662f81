"""The search over settings: each scored leave-one-family-out in a pool of processes, forward
selection of features, and refinement around the best."""

import math
import sys

from flowanalyzer import flowcsv
from flowanalyzer.training.scoring import balanced, leave_one_family_out, objective, \
    rates_by_family, summary

_POOL = {}


def _pool_start(flows, keep):
    _POOL["flows"], _POOL["keep"] = flows, keep


def lofo_scores(setting):
    """Leave-one-family-out verdicts and probabilities of every flow for one setting (in a
    worker of the pool: the flows and the training mask are the pool's)."""
    return leave_one_family_out(_POOL["flows"], setting, _POOL["keep"])


class Search:
    """Scores settings leave-one-family-out in a pool of processes and remembers them all."""

    def __init__(self, pool, flows, long_share):
        self.pool, self.flows, self.long_share = pool, flows, long_share
        self.results = []  # (objective, setting, per family, summary, pred, prob, stage)

    def score(self, settings, stage):
        out = []
        for st, (pred, prob) in zip(settings, self.pool.map(lofo_scores, settings)):
            per = rates_by_family(self.flows, pred)
            sm = summary(per, self.long_share)
            r = (objective(sm), st, per, sm, pred, prob, stage)
            print(f"  {st.name()}: FPR {sm['fpr_pooled']:.3f}/{sm['fpr_mean']:.3f}, recall "
                  f"{sm['recall_pooled']:.3f}/{sm['recall_mean']:.3f}, objective {r[0]:.3f}",
                  file=sys.stderr)
            self.results.append(r)
            out.append(r)
        return out

    def forward_selection(self, base, most=14, patience=3):
        """Adds one feature at a time, the one that raises the balanced family accuracy
        (the mean over all families of the share classified right) most; goes on for
        `patience` steps past the best set, and returns the best set seen."""
        chosen, best, best_set, since = [], -math.inf, [], 0
        while len(chosen) < most and since < patience:
            cands = [base.but(features=chosen + [k]) for k in range(39) if k not in chosen]
            scored = self.score(cands, f"forward step {len(chosen) + 1} ({base.name()})")
            top = max(scored, key=lambda r: balanced(r[2], self.long_share))
            chosen = top[1].features
            value = balanced(top[2], self.long_share)
            names = ", ".join(flowcsv.FEATURES[k] for k in chosen)
            print(f"forward step {len(chosen)}: {names}: balanced {value:.3f}, "
                  f"objective {top[0]:.3f}", file=sys.stderr)
            if value > best + 0.002:
                best, best_set, since = value, chosen, 0
            else:
                since += 1
        return base.but(features=best_set)

    def refine(self, start, rounds=10):
        """From a setting, tries every one-feature change (one added or one dropped) under
        three benign weights, the penalty ten times weaker or stronger, and the other
        scaling; keeps the best while it raises the objective."""
        best = max((r for r in self.results if r[1] is start), key=lambda r: r[0])
        for step in range(rounds):
            st = best[1]
            sets = [st.features + [k] for k in range(39) if k not in st.features]
            sets += [[k for k in st.features if k != d] for d in st.features
                     if len(st.features) > 1]
            cands = [st.but(features=f, benign=b) for f in sets
                     for b in sorted({st.benign, st.benign / 1.5, st.benign * 1.5})]
            cands += [st.but(C=st.C * 10), st.but(C=st.C / 10),
                      st.but(scaling="robust" if st.scaling == "standard" else "standard")]
            top = max(self.score(cands, f"refinement {step + 1}"), key=lambda r: r[0])
            if top[0] <= best[0] + 1e-4:
                break
            best = top
            print(f"refinement {step + 1}: {best[1].name()}: objective {best[0]:.3f}",
                  file=sys.stderr)
        return best[1]
