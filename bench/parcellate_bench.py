#!/usr/bin/env python3
"""Parcellation of a full-resolution BOLD run: time and peak memory of the
quorvane loader against nilearn's NiftiLabelsMasker on the same files.

    python3 bench/parcellate_bench.py [--volumes 400] [--dir /tmp/quorvane_parcellate_bench]
                                      [--batch 8] [--keep]

Writes a 2 mm MNI-size run (91 x 109 x 91 voxels, float32) of --volumes
volumes, plain (.nii) and gzip-compressed (.nii.gz, zlib level 1), and a
400-region atlas covering about a quarter of the voxels, into --dir (never
the repository). Then, each in a fresh process pinned to one core:

- quorvane: `quorvane inspect --load` on a one-recording dataset, through
  the module's `quorvane.cli` (the load reads the run and parcellates it);
- nilearn: `NiftiLabelsMasker(labels_img=atlas).fit_transform(run)`;

and reports the wall and CPU time of the call (the CPU time is the fairer
figure on a busy machine) and the process's peak resident memory (VmHWM). With --batch N it also runs `quorvane run` over N
recordings (links to the plain run) on N workers and reports the batch's
time and peak memory. The generated files are deleted at the end unless
--keep is given.

Needs the package importable (a development build on PYTHONPATH) and, for
the peer, `pip install nilearn` (not a project dependency).
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time
import zlib

import numpy as np

SHAPE = (91, 109, 91)
AFFINE = np.array([[-2.0, 0, 0, 90], [0, 2.0, 0, -126], [0, 0, 2.0, -72], [0, 0, 0, 1]])


def header(shape, dtype, tr=None):
    import nibabel as nib

    h = nib.Nifti1Header()
    h.set_data_shape(shape)
    h.set_data_dtype(dtype)
    h.set_sform(AFFINE, code=4)
    h.set_qform(AFFINE, code=4)
    if tr is not None:
        h.set_xyzt_units("mm", "sec")
        zooms = list(h.get_zooms())
        zooms[3] = tr
        h.set_zooms(zooms)
    h["vox_offset"] = 352
    assert h["magic"] == b"n+1"
    blob = h.binaryblock
    return blob + b"\0" * (352 - len(blob))


def write_run(folder, volumes, with_gzip=True):
    """The run, written volume by volume: plain and gzip side by side."""
    rng = np.random.default_rng(1)
    plain = folder / "sub-01" / "bold.nii"
    gz = folder / "gz" / "sub-01" / "bold.nii.gz"
    plain.parent.mkdir(parents=True, exist_ok=True)
    gz.parent.mkdir(parents=True, exist_ok=True)
    head = header(SHAPE + (volumes,), np.float32, tr=2.0)
    # A smooth spatial pattern plus noise, so that gzip has something to do.
    x, y, z = np.meshgrid(*(np.linspace(0, 1, n, dtype=np.float32) for n in SHAPE), indexing="ij")
    base = (1000 + 200 * np.sin(6 * x) * np.cos(5 * y) + 100 * z).astype(np.float32).ravel(order="F")
    comp = zlib.compressobj(1, zlib.DEFLATED, 31)
    with open(plain, "wb") as fp, open(gz if with_gzip else os.devnull, "wb") as fz:
        fp.write(head)
        fz.write(comp.compress(head) if with_gzip else b"")
        for _ in range(volumes):
            vol = (base + 20 * rng.standard_normal(base.size, dtype=np.float32)).astype(np.float32).tobytes()
            fp.write(vol)
            if with_gzip:
                fz.write(comp.compress(vol))
        fz.write(comp.flush() if with_gzip else b"")
    return plain, (gz if with_gzip else None)


def write_atlas(folder):
    """400 regions over an ellipsoid that holds about a quarter of the grid."""
    from scipy.spatial import cKDTree

    idx = np.stack(np.meshgrid(*(np.arange(n) for n in SHAPE), indexing="ij"), -1).reshape(-1, 3)
    centre = (np.array(SHAPE) - 1) / 2
    radii = np.array(SHAPE) / 2 * 0.78
    inside = (((idx - centre) / radii) ** 2).sum(axis=1) <= 1.0
    rng = np.random.default_rng(2)
    pts = idx[inside]
    seeds = pts[rng.choice(len(pts), 400, replace=False)]
    labels = np.zeros(len(idx), dtype=np.int16)
    labels[inside] = cKDTree(seeds).query(pts)[1] + 1
    vol = labels.reshape(SHAPE)
    assert len(np.unique(vol[vol != 0])) == 400
    path = folder / "atlas.nii"
    path.write_bytes(header(SHAPE, np.int16) + vol.ravel(order="F").tobytes())
    return path, inside.mean()


QUORVANE_CHILD = textwrap.dedent("""
    import json, sys, time
    import quorvane
    def status(key):  # VmHWM: this process image's peak (ru_maxrss would count the forking parent)
        for line in open("/proc/self/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    before = status("VmRSS")
    t0, c0 = time.perf_counter(), time.process_time()
    code = quorvane.cli(["quorvane", "inspect", "--load", sys.argv[1]])
    dt, cpu = time.perf_counter() - t0, time.process_time() - c0
    print(json.dumps({"code": code, "seconds": dt, "cpu": cpu, "peak_mb": status("VmHWM"),
                      "rss_before_mb": before}))
""")

NILEARN_CHILD = textwrap.dedent("""
    import json, sys, time, warnings
    warnings.simplefilter("ignore")
    from nilearn.maskers import NiftiLabelsMasker
    def status(key):  # VmHWM: this process image's peak (ru_maxrss would count the forking parent)
        for line in open("/proc/self/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    t0, c0 = time.perf_counter(), time.process_time()
    out = NiftiLabelsMasker(labels_img=sys.argv[2]).fit_transform(sys.argv[1])
    dt, cpu = time.perf_counter() - t0, time.process_time() - c0
    print(json.dumps({"shape": list(out.shape), "seconds": dt, "cpu": cpu,
                      "peak_mb": status("VmHWM")}), flush=True)
""")

BASELINE_CHILD = textwrap.dedent("""
    import json
    import numpy, quorvane
    def status(key):  # VmHWM: this process image's peak (ru_maxrss would count the forking parent)
        for line in open("/proc/self/status"):
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    print(json.dumps({"peak_mb": status("VmHWM")}))
""")


def child(code, *args, core="0"):
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cmd = ["taskset", "-c", core, sys.executable, "-c", code, *map(str, args)]
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        raise SystemExit(f"child failed ({res.returncode}):\n{res.stdout}\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def dataset_spec(folder, pattern, atlas, name="dataset.toml"):
    spec = folder / name
    spec.write_text(f'root = "."\n[[input]]\nname = "bold"\npattern = "{pattern}"\nformat = "nifti"\n'
                    f'atlases = ["{atlas}"]\n')
    return spec


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def batch(folder, plain, atlas, n):
    """n recordings (links to the plain run) on n workers."""
    bdir = folder / "batch"
    for s in range(1, n + 1):
        d = bdir / f"sub-{s:02d}"
        d.mkdir(parents=True, exist_ok=True)
        link = d / "bold.nii"
        if not link.exists():
            link.symlink_to(plain)
    spec = dataset_spec(bdir, "sub-{subject}/bold.nii", atlas)
    pipe = bdir / "inputs_only.toml"
    pipe.write_text('[pipeline]\nname = "inputs_only"\ninputs = ["bold"]\n')
    code = textwrap.dedent("""
        import json, sys, time
        import quorvane
        def status(key):  # VmHWM: this process image's peak (ru_maxrss would count the forking parent)
            for line in open("/proc/self/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1]) / 1024
        t0, c0 = time.perf_counter(), time.process_time()
        code = quorvane.cli(["quorvane", "run", sys.argv[1], "--dataset", sys.argv[2], "--out", sys.argv[3],
                             "--workers", sys.argv[4]])
        dt, cpu = time.perf_counter() - t0, time.process_time() - c0
        print(json.dumps({"code": code, "seconds": dt, "cpu": cpu,
                          "peak_mb": status("VmHWM")}))
    """)
    shutil.rmtree(bdir / "out", ignore_errors=True)
    return child(code, pipe, spec, bdir / "out", n, core=f"0-{os.cpu_count() - 1}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--volumes", type=int, default=400)
    ap.add_argument("--dir", default="/tmp/quorvane_parcellate_bench")
    ap.add_argument("--batch", type=int, default=0, help="also run a batch of this many recordings and workers")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--no-nilearn", action="store_true", help="time quorvane only")
    ap.add_argument("--no-gzip", action="store_true", help="plain run only")
    ap.add_argument("--keep", action="store_true", help="keep the generated files")
    args = ap.parse_args()

    folder = pathlib.Path(args.dir)
    folder.mkdir(parents=True, exist_ok=True)
    try:
        t0, c0 = time.perf_counter(), time.process_time()
        plain, gz = write_run(folder, args.volumes, not args.no_gzip)
        atlas, cover = write_atlas(folder)
        gz_text = f", {gz.name} ({gz.stat().st_size / 1e9:.2f} GB)" if gz else ""
        print(f"wrote {plain} ({plain.stat().st_size / 1e9:.2f} GB){gz_text}, "
              f"atlas of 400 regions over {100 * cover:.0f}% of the voxels in {time.perf_counter() - t0:.0f} s")
        shutil.copy(atlas, folder / "gz" / "atlas.nii")
        specs = {"plain": dataset_spec(folder, "sub-{subject}/bold.nii", "atlas.nii"),
                 "gzip": dataset_spec(folder / "gz", "sub-{subject}/bold.nii.gz", "atlas.nii")}
        runs = {"plain": plain, "gzip": gz}
        base = child(BASELINE_CHILD)
        print(f"baseline (python + numpy + quorvane imported): peak {base['peak_mb']:.0f} MB")
        results = {}
        for kind in ("plain",) if args.no_gzip else ("plain", "gzip"):
            warm(runs[kind])
            best_q = min((child(QUORVANE_CHILD, specs[kind]) for _ in range(args.repeat)), key=lambda r: r["cpu"])
            assert best_q["code"] == 0
            line = (f"{kind:5s} quorvane: {best_q['seconds']:6.2f} s (cpu {best_q['cpu']:.2f} s), "
                    f"peak {best_q['peak_mb']:.0f} MB (resident before the load {best_q['rss_before_mb']:.0f} MB)")
            if not args.no_nilearn:
                best_n = min((child(NILEARN_CHILD, runs[kind], atlas) for _ in range(args.repeat)),
                             key=lambda r: r["cpu"])
                assert best_n["shape"] == [args.volumes, 400], best_n
                line += (f" | nilearn: {best_n['seconds']:6.2f} s (cpu {best_n['cpu']:.2f} s), "
                         f"peak {best_n['peak_mb']:.0f} MB | speed-up {best_n['seconds'] / best_q['seconds']:.1f}x wall, "
                         f"{best_n['cpu'] / best_q['cpu']:.1f}x cpu")
            results[kind] = line
            print(line, flush=True)
        if args.batch:
            b = batch(folder, plain, atlas, args.batch)
            assert b["code"] == 0, b
            print(f"batch of {args.batch} runs on {args.batch} workers: {b['seconds']:.2f} s (cpu {b['cpu']:.2f} s), "
                  f"peak {b['peak_mb']:.0f} MB (whole process)")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
