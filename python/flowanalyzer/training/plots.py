"""The plots beside MODEL.md."""

import numpy as np

from flowanalyzer.training.scoring import TARGET_FPR


def plot_curves(path, y, prob, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = np.where(np.isnan(prob), 0.0, prob)  # NaN is Benign: below every threshold
    thresholds = np.unique(np.concatenate([p, [0.5]]))[::-1]
    pos, neg = (y == 1).sum(), (y == 0).sum()
    tpr, fpr, prec = [], [], []
    for t in thresholds:
        hit = p >= t
        tp = (hit & (y == 1)).sum()
        fp = (hit & (y == 0)).sum()
        tpr.append(tp / pos)
        fpr.append(fp / neg)
        prec.append(tp / (tp + fp) if tp + fp else 1.0)
    at = int(np.where(thresholds == 0.5)[0][0])
    fig, (a1, a2) = plt.subplots(1, 2, figsize=(11, 4.6))
    a1.plot(fpr, tpr, lw=1.5)
    a1.plot([fpr[at]], [tpr[at]], "o", color="C3", label="threshold 0.5 (the classifier's)")
    a1.set_xscale("symlog", linthresh=0.01)
    a1.set_xlim(0, 1)
    a1.set_xlabel("false-positive rate (benign flows flagged)")
    a1.set_ylabel("recall (malicious flows caught)")
    a1.set_title("ROC")
    a1.axvline(TARGET_FPR, color="grey", ls=":", lw=1)
    a1.legend(loc="lower right")
    a2.plot(tpr, prec, lw=1.5)
    a2.plot([tpr[at]], [prec[at]], "o", color="C3", label="threshold 0.5")
    a2.set_xlabel("recall (Malicious)")
    a2.set_ylabel("precision (Malicious)")
    a2.set_title("precision-recall")
    a2.set_ylim(0, 1.02)
    a2.legend(loc="lower left")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def plot_families(path, flows, prob, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fams = sorted(set(flows.family.tolist()),
                  key=lambda f: (int(flows.y[flows.family == f][0]), f))
    fig, ax = plt.subplots(figsize=(11, 0.32 * len(fams) + 1.6))
    rng = np.random.default_rng(1)
    for i, f in enumerate(fams):
        sel = flows.family == f
        p = prob[sel]
        p = np.where(np.isnan(p), -0.04, p)  # NaN (Benign) drawn left of 0
        if len(p) > 600:
            p = rng.choice(p, 600, replace=False)
        colour = "C0" if flows.y[sel][0] == 0 else "C3"
        ax.scatter(p, i + rng.uniform(-0.3, 0.3, len(p)), s=4, alpha=0.35, color=colour)
    ax.axvline(0.5, color="black", lw=1)
    ax.set_yticks(range(len(fams)))
    ax.set_yticklabels([f"{f} ({'B' if flows.y[flows.family == f][0] == 0 else 'M'})"
                        for f in fams], fontsize=8)
    ax.set_xlim(-0.07, 1.02)
    ax.set_xlabel("probability of Malicious (left of 0: NaN, Benign); the line is the "
                  "threshold 0.5")
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
