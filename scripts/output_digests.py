"""Digests of the package's outputs, to show that a change keeps them bit for bit.

    python3 scripts/output_digests.py calls > calls.json
    python3 scripts/output_digests.py store build/example/results > store.json

`calls` runs a fixed corpus of direct calls (every analysis function on seeded
inputs, and `read_hdf5` over the storage forms h5py writes, in both layouts)
and prints one SHA-256 per call over every array and value of its result.
`store` prints one SHA-256 per file of a results folder's store (run records
and summaries carry timings, so they are left out). Compare two outputs with
`diff`; run each side with its own build on PYTHONPATH.
"""

import hashlib
import json
import pathlib
import sys
import tempfile

import numpy as np


def digest_value(h, value):
    if isinstance(value, np.ndarray):
        h.update(repr((value.dtype.str, value.shape)).encode())
        h.update(np.ascontiguousarray(value).tobytes())
    elif isinstance(value, (list, tuple)):
        h.update(f"[{len(value)}".encode())
        for item in value:
            digest_value(h, item)
    elif isinstance(value, (int, float, str, bool, type(None))):
        h.update(repr(value).encode())
    elif isinstance(value, dict):
        for key in sorted(value):
            h.update(repr(key).encode())
            digest_value(h, value[key])
    else:
        # A result object: every public attribute that is not a method.
        h.update(type(value).__name__.encode())
        for name in sorted(dir(value)):
            if name.startswith("_"):
                continue
            attr = getattr(value, name)
            if callable(attr):
                continue
            h.update(name.encode())
            digest_value(h, attr)


def digest(value):
    h = hashlib.sha256()
    digest_value(h, value)
    return h.hexdigest()


def corpus():
    import quorvane as q

    rng = np.random.default_rng(20261214)
    t = np.arange(1200) / 1.25
    base = np.stack([np.sin(2 * np.pi * f * t) for f in (0.02, 0.05, 0.11, 0.2)])
    x = base + 0.3 * rng.standard_normal((4, 1200))
    small = rng.standard_normal((1, 256))
    odd = rng.standard_normal((3, 1001))
    calls = {
        "emd": lambda: q.emd(x, 1.25, max_imfs=6),
        "emd_odd": lambda: q.emd(odd, 2.0),
        "eemd": lambda: q.eemd(x[:2], 1.25, trials=20, seed=0),
        "ceemdan": lambda: q.ceemdan(x[:2], 1.25, trials=10, seed=1),
        "memd": lambda: q.memd(x, 1.25, num_directions=16),
        "vmd": lambda: q.vmd(x, 1.25, 4, 2000.0),
        "mvmd": lambda: q.mvmd(x, 1.25, 4, 2000.0, init="uniform"),
        "na_mvmd": lambda: q.na_mvmd(x[:2], 1.25, 3, 2000.0, seed=0),
        "vlmd": lambda: q.vlmd(x, 1.25, 3, num_latents=2),
        "modwt_mra": lambda: q.modwt_mra(x, 1.25, wavelet="sym4"),
        "cwt": lambda: q.cwt(x, 1.25, 0.01, 0.5, 40),
        "cwt_small": lambda: q.cwt(small, 1.25, 0.01, 0.5, 10),
        "stft": lambda: q.stft(x, 1.25, 64, 16),
        "stft_small": lambda: q.stft(small, 1.25, 64, 16),
        "spectrum_welch": lambda: q.spectrum(x, 1.25, segment_s=200.0, overlap_s=100.0, window="hann"),
        "spectrum_small": lambda: q.spectrum(small, 1.25),
        "fc": lambda: q.functional_connectivity(q.emd(x, 1.25, max_imfs=4), "pearson", fisher_z=True),
    }
    out = {}
    for name, call in calls.items():
        out[name] = digest(call())
    modes = q.emd(x, 1.25, max_imfs=5)
    att = q.hilbert(modes)
    out["hilbert"] = digest(att)
    out["hilbert_spectrum"] = digest(q.hilbert_spectrum(att, 0.01, 0.5, 40))
    out.update(hdf5_reads())
    return out


def hdf5_reads():
    import h5py
    import quorvane as q

    rng = np.random.default_rng(7)
    values = rng.standard_normal((5, 3000))
    forms = {
        "contiguous": {},
        "compact": {"layout": "compact"},
        "chunked": {"chunks": (5, 256)},
        "gzip": {"chunks": (5, 256), "compression": "gzip"},
        "shuffle_gzip": {"chunks": (2, 500), "compression": "gzip", "shuffle": True},
        "fletcher": {"chunks": (5, 300), "fletcher32": True},
        # integers with the number of bits found by the filter, floats to 3 decimals
        "scaleoffset": {"chunks": (5, 256), "scaleoffset": True},
    }
    dtypes = {"f8": "<f8", "be_f8": ">f8", "f4": "<f4", "i2": "<i2", "u1": "u1"}
    out = {}
    with tempfile.TemporaryDirectory() as folder:
        for form, options in forms.items():
            for dname, dtype in dtypes.items():
                for layout in ("channels_by_time", "time_by_channels"):
                    data = values if layout == "channels_by_time" else values.T
                    if dtype in ("<i2", "u1"):
                        data = np.round(np.abs(data) * 40)
                    data = data.astype(dtype)
                    opts = dict(options)
                    if opts.get("scaleoffset"):
                        opts["scaleoffset"] = 0 if dtype in ("<i2", "u1") else 3
                    if opts.get("layout") == "compact":
                        data = data[:, :400] if layout == "channels_by_time" else data[:400]
                        opts = {}
                        path = pathlib.Path(folder) / f"{form}_{dname}_{layout}.h5"
                        with h5py.File(path, "w") as f:
                            space = h5py.h5s.create_simple(data.shape)
                            plist = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
                            plist.set_layout(h5py.h5d.COMPACT)
                            tid = h5py.h5t.py_create(data.dtype)
                            dset = h5py.h5d.create(f.id, b"bold", tid, space, plist)
                            dset.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data))
                    else:
                        if "chunks" in opts and layout == "time_by_channels":
                            opts["chunks"] = tuple(reversed(opts["chunks"]))
                        path = pathlib.Path(folder) / f"{form}_{dname}_{layout}.h5"
                        with h5py.File(path, "w") as f:
                            f.create_dataset("bold", data=data, **opts)
                    key = f"read_hdf5/{form}/{dname}/{layout}"
                    try:
                        out[key] = digest(q.read_hdf5(str(path), "bold", 2.0, layout=layout))
                    except Exception as error:  # noqa: BLE001 - the refusal is part of the output
                        out[key] = "error: " + type(error).__name__ + ": " + str(error).replace(folder, "<dir>")
    return out


def store(folder):
    root = pathlib.Path(folder) / "store"
    out = {}
    for path in sorted(root.rglob("*")):
        if path.is_file():
            out[str(path.relative_to(root))] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


def main(argv):
    if len(argv) >= 2 and argv[1] == "calls":
        result = corpus()
    elif len(argv) == 3 and argv[1] == "store":
        result = store(argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 1
    json.dump(result, sys.stdout, indent=1, sort_keys=True)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
