#!/usr/bin/env python3
"""Tests of the evaluation's choices (flowanalyzer.training: scoring, fitting, search,
labdata, modelreport) on small fixed tables: the figures a setting is judged by, the
objective that picks the shipped setting, the sample weights, the forward selection of
features and the report's tables."""

import math
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "python"))

import numpy as np  # noqa: E402
from flowanalyzer.training import fitting, labdata, modelreport, scoring, search  # noqa: E402

# family -> (label, flows, classified right): two benign kinds, three attack families, one of
# which has no flow of 15 packets (so no recall of its own).
PER_FAMILY = {
    "web": (0, 100, 99), "dns": (0, 50, 40),
    "scan": (1, 10, 0), "flood": (1, 40, 30), "tiny": (1, 5, 0),
}
LONG_SHARE = {"web": 1.0, "dns": 1.0, "scan": 0.5, "flood": 1.0, "tiny": 0.0}


def flows_table(rng, n_per_family=12, informative=5):
    """Four families of random flows in two runs; feature `informative` alone tells the
    classes apart."""
    families = ["web", "dns", "scan", "flood"]
    labels = {"web": 0, "dns": 0, "scan": 1, "flood": 1}
    x = rng.normal(size=(4 * n_per_family, 39))
    fam = np.repeat(families, n_per_family)
    y = np.array([labels[f] for f in fam])
    x[:, informative] += np.where(y == 1, 4.0, -4.0)
    run = np.tile(["r1", "r2"], 2 * n_per_family)
    return labdata.Flow(x, y, fam, run, [f"k{i}" for i in range(len(y))])


class ScoringTest(unittest.TestCase):
    def test_summary_of_a_fixed_table(self):
        s = scoring.summary(PER_FAMILY, LONG_SHARE)
        self.assertAlmostEqual(s["fpr_pooled"], 11 / 150)
        self.assertAlmostEqual(s["fpr_mean"], (0.01 + 0.2) / 2)
        self.assertEqual(s["worst_kind"], ("dns", 0.2))
        self.assertAlmostEqual(s["recall_pooled"], 30 / 50)  # "tiny" left out
        self.assertAlmostEqual(s["recall_mean"], (0 + 0.75) / 2)
        self.assertEqual(s["zero_families"], ["scan"])
        self.assertAlmostEqual(s["balanced"], (0.99 + 0.8 + 0 + 0.75) / 4)
        self.assertAlmostEqual(scoring.balanced(PER_FAMILY, LONG_SHARE), s["balanced"])

    def test_objective_prefers_a_setting_within_the_benign_targets(self):
        def s(fpr, worst, recall):
            return {"fpr_pooled": fpr, "fpr_mean": fpr, "worst_kind": ("k", worst),
                    "recall_mean": recall}
        cases = [  # summary, objective
            (s(0.01, 0.05, 0.7), 0.7),                      # within every target
            (s(0.15, 0.05, 0.9), 0.9 - 0.13 - 0.13),        # pooled and mean over 0.02
            (s(0.01, 0.30, 0.9), 0.9 - 0.20),               # one kind over 0.10
        ]
        for summ, value in cases:
            self.assertAlmostEqual(scoring.objective(summ), value)
        best = max(cases, key=lambda c: scoring.objective(c[0]))
        self.assertEqual(best[1], 0.7)

    def test_rates_by_family(self):
        flows = labdata.Flow(np.zeros((5, 39)), np.array([0, 0, 1, 1, 1]),
                             np.array(["a", "a", "b", "b", "b"]), np.array(["r"] * 5),
                             list("vwxyz"))
        self.assertEqual(scoring.rates_by_family(flows, np.array([0, 1, 1, 0, 1])),
                         {"a": (0, 2, 1), "b": (1, 3, 2)})


class FittingTest(unittest.TestCase):
    def test_sample_weights(self):
        y = np.array([0, 0, 0, 1, 1, 1, 1, 1])
        fam = np.array(["a", "a", "b", "c", "c", "c", "c", "d"])
        for weighting, benign in (("family", 1.0), ("family", 2.0), ("flow", 1.0)):
            with self.subTest(weighting=weighting, benign=benign):
                w = fitting.sample_weights(y, fam, fitting.Setting(weighting=weighting,
                                                                   benign=benign))
                self.assertAlmostEqual(w[y == 1].sum(), len(y) / 2)
                self.assertAlmostEqual(w[y == 0].sum(), benign * len(y) / 2)
                per_family = {f: w[fam == f].sum() for f in "abcd"}
                if weighting == "family":  # every family weighs the same within its class
                    self.assertAlmostEqual(per_family["a"], per_family["b"])
                    self.assertAlmostEqual(per_family["c"], per_family["d"])
                else:  # every flow the same
                    self.assertAlmostEqual(w[3], w[7])

    def test_setting_round_trip_and_rate_policy(self):
        st = fitting.Setting(C=0.1, rates="positive", features=[36, 5, 34], exclude=["z"])
        self.assertEqual(fitting.Setting(**st.as_dict()).as_dict(), st.as_dict())
        self.assertEqual(st.but(C=1.0).C, 1.0)
        self.assertEqual(st.features, [5, 34, 36])
        self.assertIn("3 features, not trained on z", st.name())
        flows = flows_table(np.random.default_rng(2))
        model = fitting.fit(flows.x, flows.y, flows.family, st)
        self.assertTrue(all(model[0][k] >= np.float32(0.001) for k in (34, 36)))
        self.assertTrue(all(model[0][k] == 0.0 for k in range(39) if k not in (5, 34, 36)))


class SearchTest(unittest.TestCase):
    def test_forward_selection_finds_the_informative_feature(self):
        flows = flows_table(np.random.default_rng(5))
        search._pool_start(flows, np.ones(len(flows.y), dtype=bool))
        quiet = open(os.devnull, "w")
        old, sys.stderr = sys.stderr, quiet
        try:
            s = search.Search(map_pool(), flows, {f: 1.0 for f in set(flows.family)})
            chosen = s.forward_selection(fitting.Setting(C=1.0), most=2, patience=1)
        finally:
            sys.stderr = old
            quiet.close()
        self.assertEqual(chosen.features[0], 5)
        best = max(s.results, key=lambda r: r[0])
        self.assertIn(5, best[1].features)
        self.assertEqual(best[3]["zero_families"], [])

    def test_training_rows_cap_each_family_and_run(self):
        flows = flows_table(np.random.default_rng(1), n_per_family=20)
        keep = labdata.training_rows(flows, cap=4)
        for fam in set(flows.family.tolist()):
            for run in ("r1", "r2"):
                self.assertEqual(int((keep & (flows.family == fam) & (flows.run == run)).sum()), 4)
        self.assertTrue((keep == labdata.training_rows(flows, cap=4)).all())  # fixed seed


class map_pool:
    """The pool's map, in this process."""
    map = staticmethod(lambda f, items: [f(i) for i in items])


class ReportTest(unittest.TestCase):
    def test_tables_and_targets(self):
        totals = {"web": [100, 100], "dns": [60, 50], "scan": [20, 10], "flood": [40, 40],
                  "tiny": [9, 0]}
        rows = modelreport.family_table(None, PER_FAMILY, LONG_SHARE, totals)
        self.assertEqual(rows[2], "| dns | Benign | 60 | 0.833 | 50 | - | 0.800 (40/50) |")
        self.assertEqual(rows[-1], "| tiny | Malicious | 9 | 0.000 | 5 | - | 0.000 (0/5) |")
        s = scoring.summary(PER_FAMILY, LONG_SHARE)
        text = modelreport.target_lines(s, PER_FAMILY, LONG_SHARE)[0]
        self.assertIn("Not met: false-positive rate pooled 0.073", text)
        self.assertIn("no benign kind above 0.10 (worst: dns 0.200)", text)
        self.assertTrue(text.endswith("Attack families at 0, each explained below: scan."))
        why = modelreport.why_low_lines(PER_FAMILY, LONG_SHARE)
        self.assertIn("- `scan` (0/10 right, 50.0% of its flows reach 15 packets): "
                      "no explanation recorded.", why)
        self.assertTrue(any(line.startswith("- `dns` (0.200)") for line in why))
        self.assertEqual(modelreport.pct(math.nan), "n/a")


if __name__ == "__main__":
    unittest.main()
