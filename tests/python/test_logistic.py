#!/usr/bin/env python3
"""Tests of flowanalyzer.logistic: one model applied one flow at a time and many at once
gives the same figures, the loss's gradient is its derivative, the fit finds the minimum and
the parameter files read back as written."""

import math
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import numpy as np  # noqa: E402
from flowanalyzer import logistic  # noqa: E402


class ApplyTest(unittest.TestCase):
    def test_one_at_a_time_and_many_at_once_agree(self):
        rng = np.random.default_rng(7)
        model = (logistic.as_float32(rng.normal(size=4)), 0.25,
                 logistic.as_float32(rng.normal(size=4)),
                 logistic.as_float32(rng.uniform(0.5, 2, size=4)))
        w = np.sign(model[0])
        opposed = [math.inf * w[0], 0, -math.inf * w[2], 0]  # +inf and -inf terms: NaN
        x = np.vstack([rng.normal(size=(5, 4)) * 3,
                       [[0, 0, math.inf, 0], opposed, [math.nan, 0, 0, 0]]])
        classes, probs = logistic.verdicts(model, x)
        for row, c, p in zip(x, classes, probs):
            one_p, one_c = logistic.classify(model, row)
            self.assertEqual(one_c, c)
            if math.isnan(one_p):
                self.assertTrue(math.isnan(p))
            else:  # NumPy's exp may differ from the C library's in the last bit
                self.assertAlmostEqual(one_p, p, delta=1e-15)
        self.assertEqual(classes[-2:].tolist(), [0, 0])  # inf - inf and NaN: Benign

    def test_threshold_and_extremes(self):
        zeros, ones = [0.0] * 2, [1.0] * 2
        self.assertEqual(logistic.classify((zeros, 0.0, zeros, ones), [5, 5]), (0.5, 1))
        self.assertEqual(logistic.classify((zeros, -800.0, zeros, ones), [0, 0]), (0.0, 0))
        self.assertEqual(logistic.classify((zeros, 40.0, zeros, ones), [0, 0]), (1.0, 1))

    def test_files_round_trip(self):
        model = ([0.1, -2.5e-7, 3.0], 1e30, [1.0, 2.0, 3.0], [0.5, 1.0, 7.25])
        with tempfile.TemporaryDirectory() as d:
            logistic.write_model(d, *model)
            with open(os.path.join(d, "weights.txt")) as f:
                self.assertEqual(f.read(), "0.1\n-2.5e-07\n3.0\n")
            back = logistic.read_model(d)
        self.assertEqual(back[0], logistic.as_float32(model[0]))
        self.assertEqual(back[1], float(np.float32(1e30)))


class FitTest(unittest.TestCase):
    def setUp(self):
        rng = np.random.default_rng(3)
        self.x = rng.normal(size=(60, 3))
        self.y = (self.x[:, 0] + 0.5 * rng.normal(size=60) > 0).astype(int)
        self.weight = rng.uniform(0.5, 2, size=60)

    def test_gradient_is_the_derivative(self):
        sign = np.where(self.y == 1, 1.0, -1.0)
        theta = np.array([0.3, -0.2, 0.1, 0.05])
        _, grad = logistic.loss(theta, self.x, sign, self.weight, 2.0)
        for k in range(4):
            step = np.zeros(4)
            step[k] = 1e-6
            up = logistic.loss(theta + step, self.x, sign, self.weight, 2.0)[0]
            down = logistic.loss(theta - step, self.x, sign, self.weight, 2.0)[0]
            self.assertAlmostEqual((up - down) / 2e-6, grad[k], places=4)

    def test_fit_minimises_and_keeps_bounds(self):
        w, b = logistic.fit(self.x, self.y, self.weight, 1.0)
        sign = np.where(self.y == 1, 1.0, -1.0)
        best = logistic.loss(np.append(w, b), self.x, sign, self.weight, 1.0)
        self.assertLess(np.abs(best[1]).max(), 1e-4)
        self.assertGreater(w[0], 0.5)  # the informative feature
        w, _ = logistic.fit(self.x, self.y, self.weight, 1.0,
                            bounds=[(None, -0.1), (None, None), (None, None), (None, None)])
        self.assertLessEqual(w[0], -0.1)


if __name__ == "__main__":
    unittest.main()
