"""MEMD results under thresholds that are seldom met: many IMFs are sifted to
the sifting limit, and the extraction goes on until the residue's extrema run
out, however many IMFs that takes. Each result must be the one recorded in
memd_hashes.json (see make_memd_hashes.py, which wrote it), bit for bit."""
import json
from pathlib import Path

import numpy as np
import pytest

from make_memd_hashes import NUM_DIRECTIONS, THRESHOLDS, decompose, digest, signal

RECORDED = json.loads(Path(__file__).with_name("memd_hashes.json").read_text())


def test_the_recorded_settings_are_the_ones_run():
    assert tuple(RECORDED["thresholds"]) == THRESHOLDS
    assert RECORDED["num_directions"] == NUM_DIRECTIONS


@pytest.mark.parametrize("case", RECORDED["cases"], ids=lambda c: f"seed{c['seed']}-n{c['n']}")
def test_memd_gives_the_recorded_result(case):
    d = decompose(case["seed"], case["n"])
    assert list(d.modes.shape) == case["shape"]
    assert digest(d) == case["sha256"]
    x = signal(case["seed"], case["n"])
    np.testing.assert_allclose(np.asarray(d.modes).sum(axis=0), x, rtol=0, atol=1e-12)
