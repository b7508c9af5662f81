"""The flow classifier's logistic regression: its parameter files, its application as the
analyser computes it, and its fit.

A model is (weights, intercept, means, spreads): each feature less its mean over its spread,
times its weight, summed in feature order with the intercept; Malicious (class 1) when the
logistic of that sum is THRESHOLD or more, Benign when less and when the sum is NaN. The
parameters are single precision, the arithmetic double. On disk: weights.txt, intercept.txt,
mean.txt and std.txt, one number a line, each the shortest text of its single-precision value.
"""

import math
import os
import sys

import numpy as np

FILES = ("weights.txt", "intercept.txt", "mean.txt", "std.txt")
THRESHOLD = 0.5


def as_float32(values):
    return [float(np.float32(v)) for v in values]


def float32_text(v):
    """The shortest decimal text that reads back, rounded to single precision, as the
    single-precision value of v (numpy's shortest form works on the float32 itself)."""
    return str(np.float32(v))


def write_model(directory, weights, intercept, mean, std):
    os.makedirs(directory, exist_ok=True)
    for name, values in zip(FILES, (weights, [intercept], mean, std)):
        with open(os.path.join(directory, name), "w", encoding="ascii") as f:
            for v in values:
                f.write(float32_text(v) + "\n")


def read_model(directory):
    """The model in a directory's four files, each number rounded to single precision as the
    analyser reads it."""
    values = []
    for name in FILES:
        with open(os.path.join(directory, name), encoding="ascii") as f:
            values.append(as_float32(float(w) for w in f.read().split()))
    return [values[0], values[1][0], values[2], values[3]]


def neutral(n=39):
    """A model that gives every flow p = 0.5: the one the analyser runs with to get features."""
    return [0.0] * n, 0.0, [0.0] * n, [1.0] * n


def classify(model, x):
    """The analyser's classification of one feature vector: probability and class."""
    weights, intercept, mean, std = model
    z = 0.0
    with np.errstate(all="ignore"):
        for k in range(len(weights)):
            z = z + float(np.float64(weights[k]) * ((np.float64(x[k]) - mean[k]) / std[k]))
    z = z + intercept
    if math.isnan(z):
        return math.nan, 0
    try:
        e = math.exp(-z)
    except OverflowError:
        e = math.inf
    p = 1.0 / (1.0 + e)
    return p, 1 if p >= THRESHOLD else 0


def scores(model, x):
    """classify's probabilities of many feature vectors (rows of x) at once: NaN where the
    sum is NaN. The additions run in the analyser's order; NumPy's exp may differ from the C
    library's in the last bit of a probability, never in its class but at 0.5 itself."""
    w, m, s = (np.asarray(v, dtype=np.float64) for v in (model[0], model[2], model[3]))
    with np.errstate(all="ignore"):
        terms = w * ((x - m) / s)
        z = np.zeros(len(x))
        for k in range(terms.shape[1]):
            z = z + terms[:, k]
        z = z + float(model[1])
        return 1.0 / (1.0 + np.exp(-z))


def verdicts(model, x):
    """Classes (1 Malicious) and probabilities of many feature vectors, as classify gives."""
    p = scores(model, x)
    return np.where(np.isnan(p), 0, (p >= THRESHOLD).astype(int)), p


def loss(theta, scaled, sign, sample_weight, c):
    """The fit's objective and its gradient at theta (the weights, then the intercept): the
    weighted log loss times c plus half the squared weights (an L2 penalty 1/c that leaves
    the intercept alone), as scikit-learn's LogisticRegression states it. sign: 1 for a
    Malicious row, -1 for a Benign one."""
    w, b = theta[:-1], theta[-1]
    margin = sign * (scaled @ w + b)
    value = np.sum(sample_weight * np.logaddexp(0.0, -margin)) * c + 0.5 * (w @ w)
    dz = -sample_weight * sign * np.exp(-np.logaddexp(0.0, margin)) * c
    return value, np.append(scaled.T @ dz + w, np.sum(dz))


def fit(scaled, y, sample_weight, c, bounds=None, theta0=None, gtol=1e-8, maxiter=50000,
        warn=True):
    """Weights and intercept (as doubles) that minimise loss over scaled features (classes y,
    1 Malicious), with SciPy's L-BFGS-B; bounds: (low, high) per weight and the intercept,
    None for no bound. warn: say on standard error when the optimiser did not converge."""
    from scipy.optimize import minimize  # imported late: slow to load

    n = scaled.shape[1] + 1
    result = minimize(loss, np.zeros(n) if theta0 is None else theta0,
                      args=(scaled, np.where(y == 1, 1.0, -1.0), sample_weight, c), jac=True, method="L-BFGS-B",
                      bounds=bounds or [(None, None)] * n,
                      options={"maxiter": maxiter, "maxfun": 2 * maxiter, "gtol": gtol})
    if warn and not result.success:
        print(f"optimiser: {result.message}", file=sys.stderr)
    return result.x[:-1], result.x[-1]
