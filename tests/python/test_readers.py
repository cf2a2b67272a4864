"""quorvane.read_nifti and quorvane.read_hdf5: region means checked against
numpy, both HDF5 layouts, and every reader error with its class and text."""

import inspect
import os
import subprocess
import sys

import nibabel as nib
import numpy as np
import pytest

import quorvane

h5py = pytest.importorskip("h5py")

SHAPE = (4, 3, 2)
T = 30


def save_nifti(path, data, affine=None, tr_ms=None, units=None):
    image = nib.Nifti1Image(data, np.eye(4) if affine is None else affine)
    if tr_ms is not None:
        image.header.set_xyzt_units(xyz="mm", t=units or "msec")
        zooms = list(image.header.get_zooms())
        zooms[3] = tr_ms
        image.header.set_zooms(zooms)
    nib.save(image, path)
    return path


@pytest.fixture()
def run(tmp_path):
    """A BOLD run (TR 2000 ms), two atlases on its grid and the expected region means."""
    rng = np.random.default_rng(7)
    bold = rng.normal(size=SHAPE + (T,))
    first = np.zeros(SHAPE, dtype=np.int16)
    first[:2] = 1
    first[2:, :, 0] = 5
    first[3, 2, 1] = 2
    second = np.zeros(SHAPE, dtype=np.float32)
    second[:, 0] = 3
    second[:, 1:, 1] = 1
    paths = {
        "bold": save_nifti(tmp_path / "bold.nii.gz", bold, tr_ms=2000.0),
        "a": save_nifti(tmp_path / "a.nii.gz", first),
        "b": save_nifti(tmp_path / "b.nii", second),
    }
    means = [bold[first == label].mean(axis=0) for label in (1, 2, 5)]
    means += [bold[second == label].mean(axis=0) for label in (1, 3)]
    return paths, bold, np.array(means)


def test_region_means_equal_numpy_and_stack_in_atlas_order(run):
    paths, bold, expected = run
    series = quorvane.read_nifti(paths["bold"], [paths["a"], str(paths["b"])])
    assert series.data.shape == (5, T)
    np.testing.assert_allclose(series.data, expected, rtol=0, atol=1e-10)
    assert series.labels == [f"ch{i}" for i in range(5)]
    assert series.sampling_rate == 0.5  # 1 / 2000 ms

    named = quorvane.read_nifti(paths["bold"], [paths["b"]], sampling_rate=2.0, labels=["x", "y"])
    assert named.labels == ["x", "y"] and named.sampling_rate == 2.0
    np.testing.assert_allclose(named.data, expected[3:], rtol=0, atol=1e-10)

    z = quorvane.read_nifti(paths["bold"], [paths["a"]], standardize="zscore_sample")
    rows = expected[:3]
    reference = (rows - rows.mean(axis=1, keepdims=True)) / rows.std(axis=1, ddof=1, keepdims=True)
    np.testing.assert_allclose(z.data, reference, rtol=0, atol=1e-10)


def test_read_nifti_equals_the_dataset_road(run, tmp_path):
    paths, _, _ = run
    (tmp_path / "sub-01").mkdir()
    paths["bold"].rename(tmp_path / "sub-01" / "bold.nii.gz")
    spec = (
        'root = "."\n[[input]]\nname = "bold"\npattern = "sub-{subject}/bold.nii.gz"\nformat = "nifti"\n'
        'atlases = ["a.nii.gz", "b.nii"]\n'
    )
    dataset = quorvane.Dataset.from_toml(spec, base=tmp_path)
    assert dataset.recordings == ["subject-01"]
    loaded = dataset.load("subject-01")["bold"]
    direct = quorvane.read_nifti(tmp_path / "sub-01" / "bold.nii.gz", [paths["a"], paths["b"]])
    np.testing.assert_allclose(direct.data, loaded.data, rtol=0, atol=1e-10)
    assert direct.labels == loaded.labels and direct.sampling_rate == loaded.sampling_rate


def test_read_nifti_signature():
    assert str(inspect.signature(quorvane.read_nifti)) == \
        "(path, atlases, *, sampling_rate=None, standardize='none', labels=None)"
    assert quorvane.read_nifti.__doc__.startswith("Region signals from a 4D NIfTI run")


def test_read_nifti_errors(run, tmp_path):
    paths, bold, _ = run
    missing = tmp_path / "missing.nii"
    # Option checks come before any file is opened.
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(missing, [paths["a"]], standardize="zscore")
    assert e.value.args == ("standardize must be 'none' or 'zscore_sample', got \"zscore\"",)
    with pytest.raises(ValueError, match="^give at least one atlas$"):
        quorvane.read_nifti(missing, [])
    with pytest.raises(TypeError):
        quorvane.read_nifti(paths["bold"], str(paths["a"]))
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(missing, [paths["a"]], sampling_rate=0.0)
    assert e.value.args[0].startswith(f"{missing}: ")

    flat = save_nifti(tmp_path / "flat.nii", bold[..., 0])
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(flat, [paths["a"]])
    assert e.value.args == (f"{flat}: a BOLD run must be 4D (x, y, z, time)",)
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(paths["bold"], [paths["a"], paths["bold"]])
    assert e.value.args == (f"{paths['bold']}: a label atlas must be 3D",)
    fractional = save_nifti(tmp_path / "frac.nii", np.full(SHAPE, 1.5, dtype=np.float32))
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(paths["bold"], [fractional])
    assert e.value.args == (f"{fractional}: label values must be whole numbers",)

    no_tr = save_nifti(tmp_path / "no_tr.nii", bold)
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(no_tr, [paths["a"]])
    assert e.value.args == ("the NIfTI header has no repetition time; pass sampling_rate",)
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(paths["bold"], [paths["a"]], sampling_rate=0.0)
    assert e.value.args == ("sampling rate must be finite and positive, got 0",)
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(paths["bold"], [paths["a"]], labels=["x"])
    assert e.value.args == ("expected 3 channel labels, got 1",)

    header = nib.Nifti1Header()
    header["sform_code"] = 1
    for row in ("srow_x", "srow_y", "srow_z"):
        header[row] = [0.0, 0.0, 0.0, 0.0]
    singular = tmp_path / "singular.nii"
    nib.save(nib.Nifti1Image(np.ones(SHAPE, dtype=np.int16), None, header=header), singular)
    with pytest.raises(ValueError, match="affine is singular"):
        quorvane.read_nifti(paths["bold"], [singular])
    # A label with no voxel on the run's grid: its row is NaN.
    shifted = np.eye(4)
    shifted[0, 3] = 100.0
    far = np.zeros(SHAPE, dtype=np.int16)
    far[0, 0, 0] = 1
    with pytest.raises(ValueError) as e:
        quorvane.read_nifti(paths["bold"], [paths["a"], save_nifti(tmp_path / "far.nii", far, affine=shifted)])
    assert e.value.args == ("non-finite value at channel 3, sample 0",)


def test_read_nifti_hostile_headers_raise_the_readers_error(run, tmp_path):
    """Dimensions whose voxel count overflows (a big-endian seven-dimensional
    header, as fuzzing found, and a little-endian five-dimensional one) and
    a single file whose data would start inside the header: the reader's
    ValueError naming the file, never MemoryError."""
    import struct

    paths, _, _ = run

    def header(order, dims, vox_offset=352.0):
        h = bytearray(352)
        struct.pack_into(order + "i", h, 0, 348)
        struct.pack_into(order + "8h", h, 40, len(dims), *dims, *[1] * (7 - len(dims)))
        struct.pack_into(order + "hh", h, 70, 4, 16)  # int16
        struct.pack_into(order + "8f", h, 76, *[1.0] * 8)
        struct.pack_into(order + "f", h, 108, vox_offset)
        h[344:348] = b"n+1\0"
        return bytes(h)

    cases = {
        "be7.nii": header(">", [32767] * 7) + bytes(64),
        "le5.nii": header("<", [32767] * 5) + bytes(64),
        "offset.nii": header("<", [4, 3, 2, 30], vox_offset=348.0) + bytes(4 * 3 * 2 * 30 * 2),
    }
    for name, content in cases.items():
        path = tmp_path / name
        path.write_bytes(content)
        for bold, atlas in ((path, paths["a"]), (paths["bold"], path)):
            with pytest.raises(ValueError) as e:
                quorvane.read_nifti(bold, [atlas], sampling_rate=1.0)
            assert type(e.value) is ValueError
            assert e.value.args == (f"{path}: cannot read the NIfTI-1 image data",), name


@pytest.fixture()
def h5(tmp_path):
    data = np.arange(1000 * 8, dtype=np.float32).reshape(1000, 8) / 7.0
    path = tmp_path / "series.h5"
    with h5py.File(path, "w") as f:
        f["rows"] = data
        f["ints"] = np.arange(6, dtype=np.int16).reshape(2, 3)
        f["cube"] = np.zeros((4, 100, 3))
        f["text"] = np.array([b"a", b"b"])
        f["nan"] = np.array([[1.0, np.nan, 2.0]])
    return path, data.astype(np.float64)


def test_read_hdf5_both_layouts(h5):
    path, data = h5
    by_time = quorvane.read_hdf5(path, "rows", 10.0, layout="time_by_channels")
    assert by_time.data.shape == (8, 1000)
    np.testing.assert_array_equal(by_time.data, data.T)
    assert by_time.labels == [f"ch{i}" for i in range(8)]
    default = quorvane.read_hdf5(str(path), "rows", 10.0)
    assert default.data.shape == (1000, 8)
    np.testing.assert_array_equal(default.data, data)
    ints = quorvane.read_hdf5(path, dataset="ints", sampling_rate=1.0, labels=["a", "b"])
    np.testing.assert_array_equal(ints.data, [[0, 1, 2], [3, 4, 5]])
    assert ints.labels == ["a", "b"]
    assert str(inspect.signature(quorvane.read_hdf5)) == \
        "(path, dataset, sampling_rate, *, layout='channels_by_time', labels=None)"


def test_read_hdf5_errors(h5, tmp_path):
    path, _ = h5
    missing = tmp_path / "nope.h5"
    cases = [
        # (arguments, keyword arguments, exception, text or prefix)
        ((missing, "rows", 1.0), {"layout": "rows"}, ValueError,
         "layout must be 'channels_by_time' or 'time_by_channels', got \"rows\""),
        ((missing, "rows", 0.0), {}, ValueError, "sampling rate must be finite and positive, got 0"),
        ((missing, "rows", float("nan")), {}, ValueError, "sampling rate must be finite and positive, got NaN"),
        ((missing, "rows", 1.0), {}, OSError, f"cannot open {missing}: "),
        ((path, "absent", 1.0), {}, ValueError, 'cannot read dataset "absent": '),
        ((path, "cube", 1.0), {}, ValueError, 'dataset "cube" must be 2D (channels and time), got shape [4, 100, 3]'),
        ((path, "text", 1.0), {}, ValueError, 'dataset "text" is not numeric ('),
        ((path, "nan", 1.0), {}, ValueError, "non-finite value at channel 0, sample 1"),
        ((path, "ints", 1.0), {"labels": ["a"]}, ValueError, "expected 2 channel labels, got 1"),
    ]
    for args, kwargs, exception, text in cases:
        with pytest.raises(exception) as e:
            quorvane.read_hdf5(*args, **kwargs)
        assert type(e.value) is exception
        assert len(e.value.args) == 1 and e.value.args[0].startswith(text), (args, e.value.args)
    with pytest.raises(TypeError):
        quorvane.read_hdf5(path, "rows", "fast")
    with pytest.raises(TypeError):
        quorvane.read_hdf5(path, "ints", 1.0, labels="ab")


@pytest.mark.parametrize("shape", [(10**6, 10**6), (2**33, 2**33)])  # 8 TB; a count that overflows 64 bits
@pytest.mark.parametrize("layout", ["channels_by_time", "time_by_channels"])
def test_read_hdf5_refuses_a_declared_shape_that_cannot_be_held(tmp_path, shape, layout):
    path = tmp_path / "declared.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("ts", shape=shape, dtype="f8", chunks=(1, 1))  # nothing written: a small file
    with pytest.raises(ValueError) as e:
        quorvane.read_hdf5(path, "ts", 1.0, layout=layout)
    assert type(e.value) is ValueError
    assert e.value.args == (f'cannot read dataset "ts": shape [{shape[0]}, {shape[1]}] does not fit in memory',)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="caps the child's address space (Linux)")
def test_a_region_matrix_too_large_for_memory_fails_before_the_volumes_are_read(tmp_path):
    """One voxel over 32767 volumes (a 32 KiB file) and an atlas of 2^18 labels
    ask for a 2^18 x 32767 region matrix (64 GiB): refused at once, naming the
    run, without first filling memory with region sums volume by volume. Run
    in a child whose address space is capped, so a regression cannot exhaust
    the machine."""
    bold = np.zeros((1, 1, 1, 32767), dtype=np.uint8)
    nib.save(nib.Nifti1Image(bold, np.eye(4)), tmp_path / "bold.nii")
    atlas = np.arange(1, (1 << 18) + 1, dtype=np.int32).reshape(64, 64, 64)
    nib.save(nib.Nifti1Image(atlas, np.eye(4)), tmp_path / "atlas.nii")
    child = (
        "import resource, sys\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n"
        "import quorvane\n"
        "try:\n"
        "    quorvane.read_nifti(sys.argv[1], [sys.argv[2]], sampling_rate=1.0)\n"
        "except ValueError as error:\n"
        "    print(error)\n"
        # The peak of this process's own memory: ru_maxrss would also count the
        # parent's resident size at the moment it started the child.
        "    print(next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM:')))\n"
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", child, str(tmp_path / "bold.nii"), str(tmp_path / "atlas.nii")],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    message, peak = done.stdout.splitlines()  # printed only when the read was refused
    assert message == f"{tmp_path / 'bold.nii'}: region means of shape [262144, 32767] do not fit in memory"
    peak_kib = int(peak)
    assert peak_kib < 512 * 1024, peak_kib
