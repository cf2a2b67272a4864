"""Decompositions of sub-normal signals that end by themselves: EMD and
CEEMDAN of one channel, MEMD with one channel or all channels sub-normal.
Their rounding noise can keep giving IMFs for long (up to tens of thousands
of them) before the residue's extrema run out; each must give the result
recorded in subnormal_hashes.json (see make_subnormal_hashes.py, which wrote
it), bit for bit. The cases that took more than a couple of seconds when
they were recorded are left to `make_subnormal_hashes.py --check`."""
import json
from pathlib import Path

import numpy as np
import pytest

from make_subnormal_hashes import decompose, digest, signal

RECORDED = json.loads(Path(__file__).with_name("subnormal_hashes.json").read_text())
QUICK = [case for case in RECORDED["cases"] if case["seconds"] <= 2.0]


def case_id(case):
    options = "-".join(f"{k}={v}" for k, v in case["options"].items())
    return f"{case['call']}-{case['signal']}{case.get('seed', '')}-n{case['n']}-{case['scale']}-" \
           f"tiny{case.get('tiny', 1)}-{options}"


def test_the_table_holds_long_extractions():
    # Runs far past the expected number of IMFs, which must not be cut short.
    longest = max(case["shape"][0] for case in QUICK)
    assert longest > 1000


@pytest.mark.parametrize("case", QUICK, ids=case_id)
def test_the_recorded_result_comes_back(case):
    d = decompose(case)
    assert list(d.modes.shape) == case["shape"]
    assert digest(d) == case["sha256"]
    x = signal(case)
    # The modes add up to the signal: within rounding of its size, and below
    # the normal range up to a few of its smallest steps per mode.
    bound = 1e-12 * np.abs(x).max() + d.modes.shape[0] * np.finfo(float).smallest_subnormal
    np.testing.assert_allclose(np.asarray(d.modes).sum(axis=0), x, rtol=0, atol=bound)
