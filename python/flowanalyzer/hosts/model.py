"""The host model: one logistic regression per behaviour over the standardised host window
features, kept as plain text in one directory (ml/parameters/hosts/):

  features.txt    one line per behaviour and feature: behaviour, name, centre, spread, weight
  model.txt       "key value" lines: "intercept BEHAVIOUR value" per behaviour, threshold,
                  window_s

Each behaviour's probability is the logistic of  intercept + sum weight * (x - centre) / spread
over its features; a window's probability is the largest of them, its behaviour the one that
gave it, and it is Malicious when that is the threshold or more. A named feature this code does
not compute is an error (the parameters belong to another version).
"""

import os

import numpy as np

from . import features

# The behaviours the model tells apart, as the parameter files name them, and as findings do.
PARTS = ("scan", "flood", "guessing", "slow")
BEHAVIOUR = {"scan": "scan", "flood": "flood", "guessing": "password guessing",
             "slow": "slow connections"}


class ModelError(Exception):
    """The parameter files are missing or do not fit this code."""


class Part:
    """One behaviour's logistic regression."""

    def __init__(self, name, names, centre, spread, weight, intercept):
        self.name, self.names = name, list(names)
        self.centre = np.asarray(centre, dtype=np.float64)
        self.spread = np.asarray(spread, dtype=np.float64)
        self.weight = np.asarray(weight, dtype=np.float64)
        self.intercept = float(intercept)
        unknown = [n for n in self.names if n not in features.INDEX]
        if unknown:
            raise ModelError(f"unknown host features: {', '.join(unknown)}")
        self.columns = np.array([features.INDEX[n] for n in self.names], dtype=np.int64)

    def contributions(self, x):
        """Per window and feature, weight * standardised value (columns in self.names order)."""
        return (x[:, self.columns] - self.centre) / self.spread * self.weight

    def score(self, x):
        """The sum the logistic turns into a probability (it does not saturate)."""
        return self.contributions(x).sum(axis=1) + self.intercept

    def probability(self, x):
        return 1.0 / (1.0 + np.exp(-np.clip(self.score(x), -700, 700)))


class HostModel:
    def __init__(self, parts, threshold=0.5, window_s=features.WINDOW_S):
        self.parts = list(parts)
        self.threshold = float(threshold)
        self.window_s = float(window_s)

    def part_probabilities(self, x):
        return np.stack([p.probability(x) for p in self.parts], axis=1) if self.parts else \
            np.zeros((len(x), 0))

    def probability(self, x):
        pp = self.part_probabilities(x)
        return pp.max(axis=1) if pp.shape[1] else np.zeros(len(x))

    def part_scores(self, x):
        return np.stack([p.score(x) for p in self.parts], axis=1) if self.parts else \
            np.zeros((len(x), 0))

    def deciding_part(self, x):
        """Per window the index of the part with the largest score (its probability's)."""
        ps = self.part_scores(x)
        return ps.argmax(axis=1) if ps.shape[1] else np.zeros(len(x), dtype=np.int64)

    def write(self, directory, header=""):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "features.txt"), "w", encoding="utf-8") as f:
            f.write("# behaviour name centre spread weight\n")
            for p in self.parts:
                for row in zip(p.names, p.centre, p.spread, p.weight):
                    f.write(f"{p.name} {row[0]} {row[1]!r} {row[2]!r} {row[3]!r}\n")
        with open(os.path.join(directory, "model.txt"), "w", encoding="utf-8") as f:
            for line in header.splitlines():
                f.write(f"# {line}\n")
            for p in self.parts:
                f.write(f"intercept {p.name} {p.intercept!r}\n")
            f.write(f"threshold {self.threshold!r}\nwindow_s {self.window_s:g}\n")


def _lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                words = line.split("#", 1)[0].split()
                if words:
                    yield lineno, words
    except OSError as e:
        raise ModelError(f"cannot read host model: {e}") from e


def read(directory):
    rows = {}
    path = os.path.join(directory, "features.txt")
    for lineno, words in _lines(path):
        try:
            if len(words) != 5:
                raise ValueError
            values = [float(w) for w in words[2:]]
        except ValueError:
            raise ModelError(f"{path}:{lineno}: expected 'behaviour name centre spread "
                             "weight'") from None
        if not values[1] > 0 or not all(np.isfinite(values)):
            raise ModelError(f"{path}:{lineno}: spread must be positive, values finite")
        rows.setdefault(words[0], []).append([words[1]] + values)
    scalars, intercepts = {}, {}
    path = os.path.join(directory, "model.txt")
    for lineno, words in _lines(path):
        try:
            if words[0] == "intercept" and len(words) == 3:
                intercepts[words[1]] = float(words[2])
            elif len(words) == 2:
                scalars[words[0]] = float(words[1])
            else:
                raise ValueError
        except ValueError:
            raise ModelError(f"{path}:{lineno}: expected 'key number' or 'intercept "
                             "behaviour number'") from None
    unknown = sorted(set(rows) - set(PARTS))
    if unknown:
        raise ModelError(f"{directory}: unknown behaviours: {', '.join(unknown)}")
    missing = sorted(set(rows) - set(intercepts))
    if not rows or missing:
        raise ModelError(f"{directory}: no host model (features.txt and model.txt with an "
                         f"intercept per behaviour{': ' + ', '.join(missing) if missing else ''})")
    parts = []
    for name in PARTS:
        if name in rows:
            r = rows[name]
            parts.append(Part(name, [v[0] for v in r], [v[1] for v in r], [v[2] for v in r],
                              [v[3] for v in r], intercepts[name]))
    return HostModel(parts, scalars.get("threshold", 0.5),
                     scalars.get("window_s", features.WINDOW_S))


def fit_part(name, x, y, weight, C, names, free=()):
    """One behaviour's logistic regression of labels y (1 that behaviour, 0 Benign) on the
    windows x, standardised by their mean and deviation, with sample weights and the shared
    fit's L2 penalty of 1/C on the weights. The weights of the features in `free` take either
    sign; the others are held at 0 or more (more of that figure never speaks for Benign), so
    that a family never seen in training cannot be hidden by a figure that merely told the
    training families apart."""
    from flowanalyzer import logistic

    cols = [features.INDEX[n] for n in names]
    x = x[:, cols]
    centre = x.mean(axis=0)
    spread = x.std(axis=0)
    spread = np.where(spread > 1e-9, spread, 1.0)
    bounds = [(None, None) if n in free else (0.0, None) for n in names] + [(None, None)]
    w, b = logistic.fit((x - centre) / spread, y, np.asarray(weight, dtype=np.float64), C,
                        bounds=bounds, gtol=1e-7, maxiter=5000, warn=False)
    return Part(name, names, centre, spread, w, b)
