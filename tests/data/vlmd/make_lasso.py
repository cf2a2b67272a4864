#!/usr/bin/env python3
"""Writes lasso.txt: latents S, data X, penalties and scikit-learn's lasso
weights for every channel, the reference of tests/cpp/vlmd/lasso_test.cpp.

scikit-learn's Lasso(fit_intercept=False) minimises (1/2n)‖y − A w‖² + α‖w‖₁
with A = Sᵀ (samples × latents) and y one channel: the same objective. Its
default tolerance stops about 1e-5 away, so a tight one is used.

Run: python tests/data/vlmd/make_lasso.py
"""
import pathlib

import numpy as np
from sklearn.linear_model import Lasso


def case(rng, latents, samples, channels, lam, correlated):
    s = rng.standard_normal((latents, samples))
    if correlated:
        s[1] = 0.9 * s[0] + 0.1 * s[1]
    truth = rng.standard_normal((latents, channels)) * (rng.random((latents, channels)) < 0.6)
    x = truth.T @ s + 0.3 * rng.standard_normal((channels, samples))
    w = np.empty((latents, channels))
    for c in range(channels):
        model = Lasso(alpha=lam, fit_intercept=False, tol=1e-14, max_iter=1_000_000)
        model.fit(s.T, x[c])
        w[:, c] = model.coef_
    return s, x, w


def main():
    rng = np.random.default_rng(20240611)
    cases = [
        case(rng, 4, 120, 6, 0.05, False),
        case(rng, 6, 120, 9, 0.01, True),
        case(rng, 3, 40, 5, 0.3, False),
        case(rng, 8, 150, 4, 0.002, True),
    ]
    lams = [0.05, 0.01, 0.3, 0.002]
    lines = [str(len(cases))]
    for (s, x, w), lam in zip(cases, lams):
        lines.append(f"{s.shape[0]} {s.shape[1]} {x.shape[0]} {lam!r}")
        for block in (s, x, w):
            for row in block:
                lines.append(" ".join(repr(float(v)) for v in row))
    out = pathlib.Path(__file__).with_name("lasso.txt")
    out.write_text("\n".join(lines) + "\n")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
