"""Arrays handed over to Python without a copy: the values of a series the
module no longer needs (read_hdf5, read_nifti, the Series constructor) and of
an epoch window become the NumPy array's own storage.

Each such array must still behave as a new array of its own: float64,
C-contiguous, writeable, not a view of another array, equal to an independent
reading (h5py, nibabel with numpy), and alive for as long as Python holds it,
after the object that produced it is gone. The children at the end measure
the point of it: reading a 200 MB dataset costs one matrix of memory, not two,
and the matrix is given back when its array dies.
"""

import gc
import json
import os
import subprocess
import sys

import nibabel as nib
import numpy as np
import pytest

import quorvane
from child_memory import PRELUDE

h5py = pytest.importorskip("h5py")

RATE = 10.0


def write_h5(path, name, values):
    with h5py.File(path, "w") as f:
        f[name] = values
    return path


def hdf5_series(tmp_path, layout, dtype):
    rng = np.random.default_rng(3)
    stored = (rng.normal(size=(7, 40)) * 100).astype(dtype)
    path = write_h5(tmp_path / "run.h5", "bold", stored)
    with h5py.File(path, "r") as f:  # the independent reading
        expected = np.asarray(f["bold"][()], dtype=np.float64)
    if layout == "time_by_channels":
        expected = expected.T
    return quorvane.read_hdf5(path, "bold", RATE, layout=layout), expected


def nifti_series(tmp_path):
    rng = np.random.default_rng(5)
    bold = rng.normal(size=(3, 2, 2, 25))
    atlas = np.zeros((3, 2, 2), dtype=np.int16)
    atlas[0] = 4
    atlas[1:, 0] = 9
    nib.save(nib.Nifti1Image(bold, np.eye(4)), tmp_path / "bold.nii")
    nib.save(nib.Nifti1Image(atlas, np.eye(4)), tmp_path / "atlas.nii.gz")
    expected = np.array([bold[atlas == label].mean(axis=0) for label in (4, 9)])
    series = quorvane.read_nifti(tmp_path / "bold.nii", [tmp_path / "atlas.nii.gz"], sampling_rate=RATE)
    return series, expected


def constructed_series(_tmp_path):
    given = np.arange(24.0).reshape(3, 8) / 7
    series = quorvane.Series(given, RATE)
    assert not np.shares_memory(series.data, given)
    return series, given.copy()


def epoch_window(_tmp_path):
    x = np.vstack([np.sin(np.arange(100) / (c + 2)) + c for c in range(3)])
    pipeline = quorvane.Pipeline.from_toml(
        """
[pipeline]
name = "ep"
inputs = { signal = "series", events = "events" }
[[step]]
id = "cut"
op = "epoch"
input = { data = "signal", events = "events" }
params = { lag_s = 0 }
"""
    )
    run = pipeline.run({"signal": quorvane.Series(x, RATE), "events": quorvane.Events([1.0], [2.0], ["a"])})
    epochs = run.output("cut")
    return epochs, x[:, 10:30]


PRODUCERS = {
    "read_hdf5 float64": lambda tmp: hdf5_series(tmp, "channels_by_time", np.float64),
    "read_hdf5 float32 transposed": lambda tmp: hdf5_series(tmp, "time_by_channels", np.float32),
    "read_hdf5 int16": lambda tmp: hdf5_series(tmp, "channels_by_time", np.int16),
    "read_nifti": nifti_series,
    "Series": constructed_series,
    "Epochs.data": epoch_window,
}


def array_of(holder):
    return holder.data(0) if isinstance(holder, quorvane.Epochs) else holder.data


@pytest.mark.parametrize("producer", PRODUCERS.values(), ids=PRODUCERS.keys())
def test_handed_over_arrays_equal_the_reference_and_outlive_their_holder(tmp_path, producer):
    holder, expected = producer(tmp_path)
    data = array_of(holder)
    np.testing.assert_array_equal(data, expected)
    assert data.dtype == np.float64 and data.flags.c_contiguous and data.flags.writeable
    assert not isinstance(data.base, np.ndarray)  # a new array, not a view of another one
    if isinstance(holder, quorvane.Series):
        assert data is holder.data  # stored once
    else:
        assert not np.shares_memory(data, holder.data(0))  # each call a new array
    del holder
    gc.collect()
    # Values written over the freed block would show here (and under a
    # sanitizer build the read itself would be reported).
    filler = [np.full(data.shape, -1.0) for _ in range(4)]
    np.testing.assert_array_equal(data, expected)
    data[...] = 5.0
    assert (data == 5.0).all() and all((f == -1.0).all() for f in filler)


def test_an_array_changed_in_place_is_what_the_series_holds(tmp_path):
    """The series keeps the array it was built with: a change made through
    `data` is what the next function that takes the series sees."""
    series, _ = hdf5_series(tmp_path, "channels_by_time", np.float64)
    series.data[2, 5] = np.nan
    with pytest.raises(ValueError) as info:
        quorvane.Series(series.data, RATE)
    assert info.value.args == ("non-finite value at channel 2, sample 5",)
    epochs, _ = epoch_window(tmp_path)
    window = epochs.data(0)
    window[:] = 0.0
    assert (epochs.data(0) != 0.0).any()  # another call, another array


# ------------------------------------------------------------------ memory

ROWS, COLUMNS = 25, 1_000_000  # 200 MB of float64
MB = 1 << 20

CHILD = PRELUDE + r'''
import gc, json, sys
import numpy as np
import quorvane

base = status("VmRSS")
series = quorvane.read_hdf5(sys.argv[1], "data", 100.0)
peak = status("VmHWM") - base
data = series.data
del series
gc.collect()
held = status("VmRSS") - base
# A sample of the values against the formula the file was written with.
columns = np.arange(0, data.shape[1], 997)
ok = bool(np.array_equal(data[:, columns], np.arange(data.shape[0])[:, None] + columns[None, :] * 1e-3))
del data
gc.collect()
after = status("VmRSS") - base
print(json.dumps({"peak": peak, "held": held, "after": after, "values": ok}))
'''


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("large") / "large.h5"
    with h5py.File(path, "w") as f:
        dataset = f.create_dataset("data", shape=(ROWS, COLUMNS), dtype=np.float64)
        for row in range(ROWS):  # a row at a time: the test itself stays small
            dataset[row] = row + np.arange(COLUMNS) * 1e-3
    return path


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the child's memory figures from /proc")
def test_reading_a_large_dataset_costs_one_matrix_and_gives_it_back(large_file):
    """A copy on the way to Python would double the peak (two 200 MB blocks);
    a buffer that outlived its array would keep the resident size up."""
    size = ROWS * COLUMNS * 8
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(large_file)], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout)
    assert got["values"]
    assert 0.9 * size < got["peak"] < 1.5 * size, f"peak grew by {got['peak'] / MB:.0f} MiB for {size / MB:.0f} MiB"
    # The array alone keeps the matrix alive once the series is gone ...
    assert got["held"] > 0.9 * size, f"{got['held'] / MB:.0f} MiB resident while the array lives"
    # ... and the matrix is freed with it.
    assert got["after"] < 32 * MB, f"{got['after'] / MB:.0f} MiB still resident after the array died"
