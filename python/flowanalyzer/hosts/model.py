"""The host model: a logistic regression over the standardised host window features, kept as
plain text in one directory (ml/parameters/hosts/):

  features.txt    one line per feature: name, centre, spread, weight (the order of the sum)
  model.txt       "key value" lines: intercept, threshold, window_s

A window is Malicious when the logistic of  intercept + sum weight * (x - centre) / spread  is
the threshold or more. Features the file does not name get no weight; a named feature this
code does not compute is an error (the parameters belong to another version).
"""

import os

import numpy as np

from . import features


class ModelError(Exception):
    """The parameter files are missing or do not fit this code."""


class HostModel:
    def __init__(self, names, centre, spread, weight, intercept, threshold=0.5,
                 window_s=features.WINDOW_S):
        self.names = list(names)
        self.centre = np.asarray(centre, dtype=np.float64)
        self.spread = np.asarray(spread, dtype=np.float64)
        self.weight = np.asarray(weight, dtype=np.float64)
        self.intercept = float(intercept)
        self.threshold = float(threshold)
        self.window_s = float(window_s)
        unknown = [n for n in self.names if n not in features.INDEX]
        if unknown:
            raise ModelError(f"unknown host features: {', '.join(unknown)}")
        self.columns = np.array([features.INDEX[n] for n in self.names], dtype=np.int64)

    def contributions(self, x):
        """Per window and feature, weight * standardised value (columns in self.names order)."""
        z = (x[:, self.columns] - self.centre) / self.spread
        return z * self.weight

    def probability(self, x):
        s = self.contributions(x).sum(axis=1) + self.intercept
        return 1.0 / (1.0 + np.exp(-np.clip(s, -700, 700)))

    def write(self, directory, header=""):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "features.txt"), "w", encoding="utf-8") as f:
            f.write("# name centre spread weight\n")
            for row in zip(self.names, self.centre, self.spread, self.weight):
                f.write(f"{row[0]} {row[1]!r} {row[2]!r} {row[3]!r}\n")
        with open(os.path.join(directory, "model.txt"), "w", encoding="utf-8") as f:
            for line in header.splitlines():
                f.write(f"# {line}\n")
            f.write(f"intercept {self.intercept!r}\nthreshold {self.threshold!r}\n"
                    f"window_s {self.window_s:g}\n")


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
    names, rows = [], []
    path = os.path.join(directory, "features.txt")
    for lineno, words in _lines(path):
        try:
            if len(words) != 4:
                raise ValueError
            values = [float(w) for w in words[1:]]
        except ValueError:
            raise ModelError(f"{path}:{lineno}: expected 'name centre spread weight'") from None
        if not values[1] > 0 or not all(np.isfinite(values)):
            raise ModelError(f"{path}:{lineno}: spread must be positive, values finite")
        names.append(words[0])
        rows.append(values)
    scalars = {}
    path = os.path.join(directory, "model.txt")
    for lineno, words in _lines(path):
        try:
            scalars[words[0]] = float(words[1])
        except (ValueError, IndexError):
            raise ModelError(f"{path}:{lineno}: expected 'key number'") from None
    if "intercept" not in scalars or not names:
        raise ModelError(f"{directory}: no host model (features.txt, model.txt with intercept)")
    r = np.array(rows)
    return HostModel(names, r[:, 0], r[:, 1], r[:, 2], scalars["intercept"],
                     scalars.get("threshold", 0.5), scalars.get("window_s", features.WINDOW_S))


def fit(x, y, weight, C=1.0, names=features.NAMES, threshold=0.5, window_s=features.WINDOW_S,
        free=()):
    """Logistic regression of labels y (1 Malicious) on the windows x (columns of the named
    features), standardised by their mean and deviation, with sample weights and the shared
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
    return HostModel(names, centre, spread, w, b, threshold, window_s)
