"""Writes the NIfTI and HDF5 fixtures of the dataset tests, with reference
values computed here by numpy, nibabel and h5py (independent of the C++ code).

Run from anywhere: python3 tests/data/dataset/make_fixtures.py
"""

import gzip
import json
import pathlib

import h5py
import nibabel as nib
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def rotation(ax, ay, az):
    cx, sx, cy, sy, cz, sz = np.cos(ax), np.sin(ax), np.cos(ay), np.sin(ay), np.cos(az), np.sin(az)
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rz @ ry @ rx


def affine(rot, zooms, offset):
    a = np.eye(4)
    a[:3, :3] = rot @ np.diag(zooms)
    a[:3, 3] = offset
    return a


def reference_parcellation(data, bold_affine, labels, label_affine, zscore):
    """Mean BOLD series per atlas label, voxels mapped to the nearest atlas voxel."""
    regions = np.unique(labels[labels != 0])
    m = np.linalg.inv(label_affine) @ bold_affine
    ni, nj, nk, nt = data.shape
    idx = np.stack(np.meshgrid(np.arange(ni), np.arange(nj), np.arange(nk), indexing="ij"), -1).reshape(-1, 3)
    coords = (m[:3, :3] @ idx.T).T + m[:3, 3]
    # Keep the fixtures away from ties and edges, where rounding could differ.
    frac = np.abs(coords - np.floor(coords) - 0.5)
    assert frac.min() > 1e-6, "a coordinate lies on a rounding tie"
    shape = np.array(labels.shape)
    inside = np.all((coords >= -1e-9) & (coords <= shape - 1 + 1e-9), axis=1)
    vox = np.clip(np.floor(coords + 0.5).astype(int), 0, shape - 1)
    series = data.reshape(-1, nt)
    out = np.full((len(regions), nt), np.nan)
    counts = np.zeros(len(regions), dtype=int)
    for r, lab in enumerate(regions):
        sel = inside & (labels[vox[:, 0], vox[:, 1], vox[:, 2]] == lab)
        counts[r] = sel.sum()
        if counts[r]:
            out[r] = series[sel].mean(axis=0)
    if zscore:
        for r in range(len(regions)):
            row = out[r]
            var = row.var(ddof=1)
            out[r] = (row - row.mean()) / np.sqrt(var) if var > 0 else 0.0
    return regions, out, counts


def main():
    rng = np.random.default_rng(20261213)
    refs = {}

    # BOLD run with an sform, TR 2 s (millimetres and seconds).
    bold_aff = affine(rotation(0.1, -0.05, 0.2), [3.0, 3.2, 3.5], [-10.3, -7.9, -5.1])
    bold = (100 + 10 * rng.standard_normal((6, 5, 4, 12))).astype(np.float32)
    img = nib.Nifti1Image(bold, bold_aff)
    img.header.set_xyzt_units("mm", "sec")
    img.header["pixdim"][4] = 2.0
    img.header.set_sform(bold_aff, code=1)
    img.header.set_qform(np.eye(4), code=1)  # the sform wins
    nib.save(img, HERE / "bold_sform.nii")

    # BOLD run stored as int16 with slope and intercept, qform only (flipped
    # third axis), TR 1500 ms; gzip-compressed.
    qaff = affine(rotation(0.3, 0.1, -0.25), [3.0, 3.2, 3.5], [-9.7, -8.2, -4.6])
    qaff[:3, 2] *= -1
    raw = rng.integers(-3000, 3000, size=(6, 5, 4, 12)).astype(np.int16)
    img2 = nib.Nifti1Image(raw, None)
    img2.header.set_qform(qaff, code=1)
    img2.header.set_sform(None, code=0)
    img2.header.set_xyzt_units("mm", "msec")
    img2.header["pixdim"][4] = 1500.0
    img2.set_data_dtype(np.int16)
    nib.save(img2, HERE / "bold_scaled.nii")
    # nibabel writes its own scaling when saving; set slope and intercept in
    # the written header (offsets 112 and 116) and compress the file.
    blob = bytearray((HERE / "bold_scaled.nii").read_bytes())
    blob[112:120] = np.array([0.25, 40.0], dtype="<f4").tobytes()
    (HERE / "bold_scaled.nii").unlink()
    (HERE / "bold_scaled.nii.gz").write_bytes(gzip.compress(bytes(blob), mtime=0))
    img2 = nib.load(HERE / "bold_scaled.nii.gz")
    assert int(img2.header["sform_code"]) == 0 and img2.header["pixdim"][0] < 0
    assert (img2.dataobj.slope, img2.dataobj.inter) == (0.25, 40.0)

    # Atlas on a coarser, shifted grid; labels include a negative one.
    atlas_aff = affine(rotation(0.02, 0.04, -0.03), [4.5, 4.6, 4.4], [-12.1, -9.4, -6.3])
    labels = rng.choice(np.array([0, -2, 3, 7, 9], dtype=np.int16), size=(5, 5, 4))
    at = nib.Nifti1Image(labels, atlas_aff)
    at.header.set_sform(atlas_aff, code=1)
    nib.save(at, HERE / "atlas.nii.gz")
    # The same atlas stored with a fourth axis of length 1.
    at4 = nib.Nifti1Image(labels[..., None], atlas_aff)
    at4.header.set_sform(atlas_aff, code=1)
    nib.save(at4, HERE / "atlas_4d.nii")
    # A second atlas: two regions on the BOLD grid of the first run.
    small = np.zeros((6, 5, 4), dtype=np.uint8)
    small[:3] = 1
    small[3:, :, :2] = 2
    sm = nib.Nifti1Image(small, bold_aff)
    sm.header.set_sform(bold_aff, code=1)
    nib.save(sm, HERE / "atlas_small.nii")

    for name, run_file in [("sform", "bold_sform.nii"), ("scaled", "bold_scaled.nii.gz")]:
        run = nib.load(HERE / run_file)
        data = run.get_fdata(dtype=np.float64)
        for atlas_file in ["atlas.nii.gz", "atlas_small.nii"]:
            atlas = nib.load(HERE / atlas_file)
            lab = np.asarray(atlas.dataobj).astype(np.int64)
            for z in (False, True):
                regions, sig, counts = reference_parcellation(data, run.affine, lab, atlas.affine, z)
                refs[f"{name}/{atlas_file}/{'zscore_sample' if z else 'none'}"] = {
                    "labels": regions.tolist(),
                    "counts": counts.tolist(),
                    "signals": [[None if np.isnan(v) else float(v) for v in row] for row in sig],
                }
        refs[f"{name}/affine"] = run.affine.tolist()
        refs[f"{name}/first_voxel"] = data[0, 0, 0, :].tolist()
    refs["atlas/affine"] = nib.load(HERE / "atlas.nii.gz").affine.tolist()
    refs["atlas/labels_column_major"] = labels.flatten(order="F").astype(int).tolist()

    # HDF5 series in both layouts and the awkward cases.
    values = rng.standard_normal((3, 50))
    with h5py.File(HERE / "series.h5", "w") as f:
        f["cbt"] = values
        f["tbc"] = values.T.astype(np.float32)
        f.create_group("grp")["data"] = values
        f["u8"] = np.array([[0, 1, 255], [7, 8, 9]], dtype=np.uint8)
        f["i64"] = np.array([[-(2**40), 5], [3, -1]], dtype=np.int64)
        f["big_endian"] = values.astype(">f8")
        f["vector"] = np.arange(100, dtype=np.float64)
        f["cube"] = np.zeros((4, 100, 3))
        f["text"] = np.array([[b"a", b"b"], [b"c", b"d"]]).reshape(2, 2, 1)
        f["column"] = np.zeros((8, 1))
        nan = np.zeros((2, 4))
        nan[1, 2] = np.nan
        f["nan"] = nan
    refs["hdf5/values"] = values.tolist()
    refs["hdf5/tbc_float32"] = values.T.astype(np.float32).astype(np.float64).T.tolist()

    write_data_types(refs)

    (HERE / "reference.json").write_text(json.dumps(refs, indent=1) + "\n")


# One small run per stored data type on the grid of bold_sform.nii, some with
# slope and intercept, one big-endian, one gzip-compressed; nibabel's scaled
# values are the reference.
DATA_TYPES = [
    ("uint8", np.uint8, None, ".nii"),
    ("int8", np.int8, (0.5, -3.0), ".nii"),
    ("uint16", np.uint16, None, ".nii.gz"),
    ("int32", np.int32, (2.0, 0.0), ".nii"),
    ("uint32", np.uint32, None, ".nii"),
    ("int64", np.int64, None, ".nii"),
    ("uint64", np.uint64, (1.5, 7.0), ".nii"),
    ("float64", np.float64, None, ".nii"),
    ("float32_be", np.dtype(">f4"), (3.0, 1.0), ".nii"),
]


def write_data_types(refs):
    rng = np.random.default_rng(7)
    bold_aff = nib.load(HERE / "bold_sform.nii").affine
    for name, dtype, scaling, suffix in DATA_TYPES:
        dt = np.dtype(dtype)
        if dt.kind == "f":
            raw = rng.standard_normal((6, 5, 4, 5)) * 50 + 100
        else:
            info = np.iinfo(dt)
            raw = rng.integers(max(info.min, -(2**40)), min(info.max, 2**40), size=(6, 5, 4, 5), endpoint=True)
        raw = raw.astype(dt)
        hdr = nib.Nifti1Header(endianness=dt.byteorder if dt.byteorder in "<>" else "<")
        hdr.set_data_dtype(dt)
        img = nib.Nifti1Image(raw, bold_aff, hdr)
        img.header.set_sform(bold_aff, code=1)
        img.header.set_xyzt_units("mm", "sec")
        img.header["pixdim"][4] = 2.0
        path = HERE / f"bold_{name}.nii"
        img.to_filename(path)
        blob = bytearray(path.read_bytes())
        end = ">" if dt.byteorder == ">" else "<"
        # nibabel chooses its own scaling when saving: write the wanted slope
        # and intercept (or none) into the header.
        slope, inter = scaling if scaling else (0.0, 0.0)
        blob[112:120] = np.array([slope, inter], dtype=end + "f4").tobytes()
        path.unlink()
        path = HERE / f"bold_{name}{suffix}"
        path.write_bytes(gzip.compress(bytes(blob), mtime=0) if suffix.endswith(".gz") else bytes(blob))
        back = nib.load(path)
        assert back.get_data_dtype() == dt
        data = back.get_fdata(dtype=np.float64)
        refs[f"dtype/{name}/file"] = path.name
        refs[f"dtype/{name}/first_voxels"] = data[:, 0, 0, 0].tolist()


if __name__ == "__main__":
    main()
