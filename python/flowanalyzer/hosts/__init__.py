"""Host behaviour: features of the flows each host starts, the host model and its findings.

    features  per-flow shape and per-host window features, vectorised over the flows table
    model     the host model's plain text parameters: read, write, apply
    findings  Malicious windows merged into findings with a behaviour and victims (find())
    train     leave-one-family-out evaluation and training on the lab (python3 -m ...)
"""
