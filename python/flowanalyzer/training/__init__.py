"""Training and evaluation of the flow classifier (train: one model from labelled captures;
evaluate: leave-one-family-out on the broad lab, choosing the shipped model)."""
