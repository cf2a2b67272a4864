"""Writes spline_fixture.txt: envelope splines evaluated by scipy's CubicSpline
(not-a-knot ends, extrapolated with the end cubics) at 0, 1, ..., n - 1.

Run from anywhere: python3 tests/data/emd/make_spline_fixture.py
Format, per case: a line "case <m> <k> <n>", a line of m knot positions, m lines
of k knot values, then n lines of k expected values (all with 17 significant digits).
"""
import pathlib

import numpy as np
from scipy.interpolate import CubicSpline

rng = np.random.default_rng(20261213)


def case(positions, values, n):
    positions = np.asarray(positions, dtype=float)
    values = np.asarray(values, dtype=float).reshape(len(positions), -1)
    spline = CubicSpline(positions, values, axis=0, bc_type="not-a-knot", extrapolate=True)
    return positions, values, spline(np.arange(n, dtype=float)), n


def irregular(m, start, step_lo, step_hi):
    steps = rng.uniform(step_lo, step_hi, m - 1)
    return np.concatenate([[start], start + np.cumsum(steps)])


cases = [
    # three knots: the parabola through them
    case([0.0, 3.0, 7.0], [[1.0], [-2.0], [0.5]], 8),
    # four knots: the single cubic through them
    case([-1.0, 2.0, 4.0, 9.0], [[0.3], [1.7], [-0.4], [2.2]], 9),
    # knots beyond both ends (mirrored), several columns
    case(irregular(12, -5.0, 1.0, 6.0), rng.normal(size=(12, 3)), 40),
    # a long envelope with uneven spacing
    case(irregular(60, -3.0, 2.0, 9.0), rng.normal(size=(60, 1)) * 10.0, 300),
    # extrapolation well outside the knots
    case([5.0, 6.5, 9.0, 10.0, 14.0], [[2.0, -1.0], [0.0, 1.0], [1.0, 3.0], [-1.0, 2.0], [0.5, 0.0]], 20),
]

out = pathlib.Path(__file__).with_name("spline_fixture.txt")
with out.open("w") as f:
    for positions, values, expected, n in cases:
        m, k = values.shape
        f.write(f"case {m} {k} {n}\n")
        f.write(" ".join(f"{p:.17g}" for p in positions) + "\n")
        for row in values:
            f.write(" ".join(f"{v:.17g}" for v in row) + "\n")
        for row in expected:
            f.write(" ".join(f"{v:.17g}" for v in row) + "\n")
print(f"wrote {out}")
