"""Decompositions that give many IMFs before they end by themselves: MEMD
under thresholds that are seldom met, whose IMFs are sifted to the sifting
limit, and EMD of sub-normal noise, whose rounding noise keeps giving IMFs.
The extraction goes on until the residue's extrema run out, however many
IMFs that takes, so each result must be the one recorded in emd_hashes.json
(see make_emd_hashes.py, which wrote it), bit for bit."""
import json
from pathlib import Path

import numpy as np
import pytest

from make_emd_hashes import decompose, digest, signal

RECORDED = json.loads(Path(__file__).with_name("emd_hashes.json").read_text())


def case_id(case):
    options = "-".join(f"{k}={v}" for k, v in case["options"].items() if k != "thresholds")
    return f"{case['call']}-seed{case['seed']}-n{case['n']}-{options}"


@pytest.mark.parametrize("case", RECORDED, ids=case_id)
def test_the_recorded_result_comes_back(case):
    d = decompose(case)
    assert list(d.modes.shape) == case["shape"]
    assert digest(d) == case["sha256"]
    x = signal(case)
    # The modes add up to the signal: within rounding of its size, and below
    # the normal range exactly.
    np.testing.assert_allclose(np.asarray(d.modes).sum(axis=0), x, rtol=0, atol=1e-12 * np.abs(x).max())
