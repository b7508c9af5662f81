"""The ways of training the fixed classifier that the evaluation compares (settings), and the
fit of one setting."""

import numpy as np

from flowanalyzer import flowcsv, logistic

RATES = list(flowcsv.RATES)
WEB_FLOODS = ("connect-flood", "request-flood")


class Setting:
    """One candidate way to train: scaling centres and spreads, sample weights, the penalty,
    the rate policy, the weight of the benign class and the features given a weight (the
    others get 0)."""

    def __init__(self, scaling="standard", weighting="family", C=1.0, rates="free",
                 benign=1.0, features=None, exclude=()):
        self.scaling, self.weighting, self.C, self.rates, self.benign = (scaling, weighting, C,
                                                                         rates, benign)
        self.features = sorted(features) if features is not None else list(range(39))
        self.exclude = sorted(exclude)  # families not trained on

    def name(self):
        used = ("all 39 features" if len(self.features) == 39 else
                f"{len(self.features)} features")
        out = (f"{self.scaling} scaling, {self.weighting} weights, C={self.C:g}, "
               f"rates {self.rates}, benign weight {self.benign:g}, {used}")
        if self.exclude:
            out += ", not trained on " + ", ".join(self.exclude)
        return out

    def as_dict(self):
        return dict(scaling=self.scaling, weighting=self.weighting, C=self.C, rates=self.rates,
                    benign=self.benign, features=self.features, exclude=self.exclude)

    def but(self, **changes):
        d = self.as_dict()
        d.update(changes)
        return Setting(**d)


def centres_spreads(x, scaling):
    if scaling == "robust":
        centre = np.median(x, axis=0)
        q1, q3 = np.percentile(x, [25, 75], axis=0)
        spread = (q3 - q1) / 1.349  # a normal distribution's deviation from its quartiles
        std = x.std(axis=0)
        spread = np.where(spread > 0, spread, std)
    else:
        centre, spread = x.mean(axis=0), x.std(axis=0)
    return centre, np.where(spread > 0, spread, 1.0)


def sample_weights(y, family, setting):
    """Balanced classes; with family weights every family weighs the same within its class."""
    w = np.ones(len(y))
    if setting.weighting == "family":
        for fam in np.unique(family):
            sel = family == fam
            w[sel] = 1.0 / sel.sum()
    for c in (0, 1):
        sel = y == c
        w[sel] *= len(y) / (2.0 * w[sel].sum())
    w[y == 0] *= setting.benign
    return w


def fit(x, y, family, setting):
    """The setting's model of the flows with finite features: logistic.fit's objective (L2
    penalty 1/C on the weights, not on the intercept), over the chosen features only.
    Rate weights: "free", or held "positive" or "negative" (0.001 at least)."""
    use = np.all(np.isfinite(x), axis=1) & ~np.isin(family, setting.exclude)
    x, y, family = x[use], y[use], family[use]
    centre, spread = centres_spreads(x, setting.scaling)
    mean32 = np.array(logistic.as_float32(centre))
    std32 = np.array(logistic.as_float32(spread))
    cols = setting.features
    scaled = ((x - mean32) / std32)[:, cols]
    floor = 0.001
    bounds = [(None, None)] * (len(cols) + 1)
    theta0 = np.zeros(len(cols) + 1)
    for i, k in enumerate(cols):
        if k in RATES and setting.rates == "positive":
            bounds[i], theta0[i] = (floor, None), floor
        elif k in RATES and setting.rates == "negative":
            bounds[i], theta0[i] = (None, -floor), -floor
    weights, intercept = logistic.fit(scaled, y, sample_weights(y, family, setting), setting.C,
                                      bounds, theta0, gtol=1e-6, maxiter=20000, warn=False)
    w = np.zeros(39)
    w[cols] = weights
    return [logistic.as_float32(w), float(np.float32(intercept)), list(mean32), list(std32)]


def candidate_settings(base):
    """The grid tried around a feature set: scaling, weighting, penalty, benign weight."""
    out = []
    for scaling in ("standard", "robust"):
        for weighting in ("family", "flow"):
            for C in (0.001, 0.01, 0.1, 1.0):
                for benign in (1.0, 1.5, 2.0, 3.0):
                    out.append(base.but(scaling=scaling, weighting=weighting, C=C,
                                        benign=benign))
    return out
