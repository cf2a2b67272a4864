#!/usr/bin/env python3
"""Parcellation of a full-resolution BOLD run: time and peak memory of the
quorvane loader against nilearn's NiftiLabelsMasker on the same files.

    python3 bench/parcellate_bench.py [--volumes 300] [--dtype int16] [--level 6]
                                      [--repeat 5] [--core N] [--dir /tmp/quorvane_parcellate_bench]
                                      [--batch 8] [--keep] [--reuse]

Writes a 2 mm MNI-size run (91 x 109 x 91 voxels, --dtype, a smooth image
plus noise) of --volumes volumes, plain (.nii) and gzip-compressed (.nii.gz,
zlib at --level), and a 400-region atlas covering about a quarter of the
voxels, into --dir (never the repository). Then, for each file, --repeat
rounds that alternate the two sides, each in a fresh process pinned to one
core (taskset, --core):

- quorvane: `quorvane inspect --load` on a one-recording dataset, through
  the module's `quorvane.cli` (the load reads the run and parcellates it);
- nilearn: `NiftiLabelsMasker(labels_img=atlas).fit_transform(run)`;

and reports each side's best wall and CPU time (the CPU time is the fairer
figure on a busy machine), the ratios nilearn / quorvane, each process's
peak resident memory (VmHWM) and the load average before and after. With
--batch N it also runs `quorvane run` over N recordings (links to the plain
run) on N workers and reports the batch's time and peak memory. The
generated files are deleted at the end unless --keep is given; --reuse takes
the files of an earlier --keep run with the same settings.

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


def write_run(folder, volumes, dtype, level, with_gzip=True):
    """The run, written volume by volume: plain and gzip side by side."""
    rng = np.random.default_rng(1)
    plain = folder / "sub-01" / "bold.nii"
    gz = folder / "gz" / "sub-01" / "bold.nii.gz"
    plain.parent.mkdir(parents=True, exist_ok=True)
    gz.parent.mkdir(parents=True, exist_ok=True)
    head = header(SHAPE + (volumes,), dtype, tr=2.0)
    # A smooth spatial pattern plus noise, so that gzip has something to do.
    x, y, z = np.meshgrid(*(np.linspace(0, 1, n, dtype=np.float32) for n in SHAPE), indexing="ij")
    base = (1000 + 200 * np.sin(6 * x) * np.cos(5 * y) + 100 * z).astype(np.float32).ravel(order="F")
    comp = zlib.compressobj(level, zlib.DEFLATED, 31)
    with open(plain, "wb") as fp, open(gz if with_gzip else os.devnull, "wb") as fz:
        fp.write(head)
        fz.write(comp.compress(head) if with_gzip else b"")
        for _ in range(volumes):
            noisy = base + 20 * rng.standard_normal(base.size, dtype=np.float32)
            vol = (np.rint(noisy) if np.dtype(dtype).kind in "iu" else noisy).astype(dtype).tobytes()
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


def load_average():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--volumes", type=int, default=300)
    ap.add_argument("--dtype", default="int16", help="stored type of the run (int16, float32, ...)")
    ap.add_argument("--level", type=int, default=6, help="zlib level of the compressed run")
    ap.add_argument("--dir", default="/tmp/quorvane_parcellate_bench")
    ap.add_argument("--batch", type=int, default=0, help="also run a batch of this many recordings and workers")
    ap.add_argument("--repeat", type=int, default=5, help="rounds per file, the two sides alternating")
    ap.add_argument("--core", default=str(os.cpu_count() - 1), help="the core both sides are pinned to")
    ap.add_argument("--no-nilearn", action="store_true", help="time quorvane only")
    ap.add_argument("--no-gzip", action="store_true", help="plain run only")
    ap.add_argument("--keep", action="store_true", help="keep the generated files")
    ap.add_argument("--reuse", action="store_true", help="take the files of an earlier --keep run if they match")
    args = ap.parse_args()

    folder = pathlib.Path(args.dir)
    folder.mkdir(parents=True, exist_ok=True)
    settings = {"volumes": args.volumes, "dtype": args.dtype, "level": args.level, "gzip": not args.no_gzip}
    stamp = folder / "settings.json"
    try:
        t0 = time.perf_counter()
        if args.reuse and stamp.exists() and json.loads(stamp.read_text()) == settings:
            plain = folder / "sub-01" / "bold.nii"
            gz = None if args.no_gzip else folder / "gz" / "sub-01" / "bold.nii.gz"
            atlas, cover = folder / "atlas.nii", float("nan")
            print("reusing the files of an earlier run")
        else:
            stamp.unlink(missing_ok=True)
            plain, gz = write_run(folder, args.volumes, np.dtype(args.dtype), args.level, not args.no_gzip)
            atlas, cover = write_atlas(folder)
            stamp.write_text(json.dumps(settings))
        gz_text = f", {gz.name} ({gz.stat().st_size / 1e6:.0f} MB, level {args.level})" if gz else ""
        print(f"{args.volumes} {args.dtype} volumes of {SHAPE}: {plain} "
              f"({plain.stat().st_size / 1e6:.0f} MB){gz_text}, "
              f"atlas of 400 regions over {100 * cover:.0f}% of the voxels, in {time.perf_counter() - t0:.0f} s")
        shutil.copy(atlas, folder / "gz" / "atlas.nii")
        specs = {"plain": dataset_spec(folder, "sub-{subject}/bold.nii", "atlas.nii"),
                 "gzip": dataset_spec(folder / "gz", "sub-{subject}/bold.nii.gz", "atlas.nii")}
        runs = {"plain": plain, "gzip": gz}
        base = child(BASELINE_CHILD, core=args.core)
        print(f"baseline (python + numpy + quorvane imported): peak {base['peak_mb']:.0f} MB")
        print(f"one core (taskset -c {args.core}), best of {args.repeat} alternating rounds; "
              f"load average before: {load_average()} on {os.cpu_count()} cores")
        for kind in ("plain",) if args.no_gzip else ("plain", "gzip"):
            warm(runs[kind])
            q_runs, n_runs = [], []
            for _ in range(args.repeat):
                q_runs.append(child(QUORVANE_CHILD, specs[kind], core=args.core))
                assert q_runs[-1]["code"] == 0, q_runs[-1]
                if not args.no_nilearn:
                    n_runs.append(child(NILEARN_CHILD, runs[kind], atlas, core=args.core))
                    assert n_runs[-1]["shape"] == [args.volumes, 400], n_runs[-1]
            q_wall = min(r["seconds"] for r in q_runs)
            q_cpu = min(r["cpu"] for r in q_runs)
            q_peak = max(r["peak_mb"] for r in q_runs)
            line = (f"{kind:5s} quorvane {q_wall:6.2f} s (cpu {q_cpu:.2f} s), peak {q_peak:.0f} MB "
                    f"(resident before the load {q_runs[0]['rss_before_mb']:.0f} MB)")
            if n_runs:
                n_wall = min(r["seconds"] for r in n_runs)
                n_cpu = min(r["cpu"] for r in n_runs)
                n_peak = max(r["peak_mb"] for r in n_runs)
                line += (f" | nilearn {n_wall:6.2f} s (cpu {n_cpu:.2f} s), peak {n_peak:.0f} MB"
                         f" | ratio {n_wall / q_wall:.1f}x wall, {n_cpu / q_cpu:.1f}x cpu")
            print(line, flush=True)
        print(f"load average after: {load_average()}")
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
