#!/usr/bin/env python3
"""Writes a small synthetic BOLD dataset for `quorvane run` and `quorvane inspect`.

    python3 scripts/make_example.py build/example/data [--subjects 12] [--tasks rest,nback]

The folder receives one NIfTI-1 BOLD run (x, y, z, time; gzip-compressed) and
one events file per subject and task, a label atlas shared by all runs, a
participants table (BIDS `participants.tsv`: participant_id, group, age) and
the dataset spec `dataset.toml` that finds them:

    dataset.toml
    participants.tsv
    atlas/regions.nii.gz
    sub-01/func/sub-01_task-rest_bold.nii.gz
    sub-01/func/sub-01_task-rest_events.tsv
    ...

Every region of the atlas carries its own mixture of slow oscillations
(0.01 to 0.2 Hz) plus noise, copied to its voxels with voxel noise on top.
The content is fixed by the seed, so generating again gives the same data.
The subjects alternate between the groups patient (odd numbers) and control
(even numbers); group and age are fixed by the subject number alone and draw
nothing from the seeded generator.
"""

import argparse
import pathlib

import nibabel as nib
import numpy as np

DATASET_SPEC = """\
# Synthetic BOLD runs, averaged over the regions of one label atlas.
root = "."

[[input]]
name = "bold"
pattern = "sub-{{subject}}/func/sub-{{subject}}_task-{{task}}_bold.nii.gz"
format = "nifti"
atlases = ["atlas/regions.nii.gz"]
standardize = "{standardize}"

[[input]]
name = "events"
pattern = "sub-{{subject}}/func/sub-{{subject}}_task-{{task}}_events.tsv"
format = "events_tsv"

# participant_id holds sub-01 where the subject entity is 01.
[participants]
tables = [{{ path = "participants.tsv", id_pattern = "sub-{{subject}}" }}]
"""


def atlas_labels(shape, blocks):
    """Labels 1..prod(blocks): the volume cut into equal boxes."""
    labels = np.zeros(shape, dtype=np.int16)
    edges = [np.linspace(0, n, b + 1).astype(int) for n, b in zip(shape, blocks)]
    label = 0
    for i in range(blocks[0]):
        for j in range(blocks[1]):
            for k in range(blocks[2]):
                label += 1
                labels[edges[0][i]:edges[0][i + 1], edges[1][j]:edges[1][j + 1],
                       edges[2][k]:edges[2][k + 1]] = label
    return labels


def region_signals(rng, n_regions, n_time, tr):
    t = np.arange(n_time) * tr
    signals = np.empty((n_regions, n_time))
    for r in range(n_regions):
        freqs = rng.uniform([0.01, 0.04, 0.1], [0.03, 0.08, 0.2])
        amps = rng.uniform(0.5, 2.0, size=3)
        phases = rng.uniform(0, 2 * np.pi, size=3)
        s = (amps[:, None] * np.sin(2 * np.pi * freqs[:, None] * t + phases[:, None])).sum(axis=0)
        s += 0.3 * rng.standard_normal(n_time)
        signals[r] = s
    return signals


def write_events(path, n_time, tr, rng):
    duration = n_time * tr
    rows = ["onset\tduration\ttrial_type"]
    onset = 10.0
    while onset + 20.0 < duration:
        label = "go" if rng.random() < 0.6 else "stop"
        rows.append(f"{onset:g}\t20\t{label}")
        onset += 40.0 + float(rng.integers(0, 10))
    path.write_text("\n".join(rows) + "\n")


def participant(number):
    """(group, age) of subject `number`: odd numbers are patients, even ones
    controls, the ages spread between 21 and 60."""
    return ("patient" if number % 2 else "control"), 21 + (7 * number) % 40


def write_participants(path, subjects):
    rows = ["participant_id\tgroup\tage"]
    for s in range(1, subjects + 1):
        group, age = participant(s)
        rows.append(f"sub-{s:02d}\t{group}\t{age}")
    path.write_text("\n".join(rows) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out", type=pathlib.Path, help="folder to write (created when missing)")
    ap.add_argument("--subjects", type=int, default=12)
    ap.add_argument("--tasks", default="rest,nback", help="comma-separated task names")
    ap.add_argument("--timepoints", type=int, default=1200)
    ap.add_argument("--tr", type=float, default=0.8, help="repetition time in seconds")
    ap.add_argument("--grid", default="12,12,6", help="voxels along x,y,z")
    ap.add_argument("--blocks", default="4,4,3", help="atlas boxes along x,y,z (regions = product)")
    ap.add_argument("--standardize", default="zscore_sample", choices=["none", "zscore_sample"])
    ap.add_argument("--seed", type=int, default=20261213)
    args = ap.parse_args()

    shape = tuple(int(v) for v in args.grid.split(","))
    blocks = tuple(int(v) for v in args.blocks.split(","))
    tasks = [t for t in args.tasks.split(",") if t]
    out = args.out
    rng = np.random.default_rng(args.seed)
    affine = np.diag([3.0, 3.0, 3.0, 1.0])
    affine[:3, 3] = [-36.0, -36.0, -18.0]

    labels = atlas_labels(shape, blocks)
    (out / "atlas").mkdir(parents=True, exist_ok=True)
    nib.save(nib.Nifti1Image(labels, affine), out / "atlas" / "regions.nii.gz")
    n_regions = int(labels.max())

    for s in range(1, args.subjects + 1):
        subject = f"{s:02d}"
        func = out / f"sub-{subject}" / "func"
        func.mkdir(parents=True, exist_ok=True)
        for task in tasks:
            signals = region_signals(rng, n_regions, args.timepoints, args.tr)
            data = signals[labels.reshape(-1) - 1].reshape(shape + (args.timepoints,))
            data = 100.0 + data + 0.5 * rng.standard_normal(data.shape)
            image = nib.Nifti1Image(data.astype(np.float32), affine)
            image.header.set_xyzt_units("mm", "sec")
            image.header.set_zooms((3.0, 3.0, 3.0, args.tr))
            stem = f"sub-{subject}_task-{task}"
            nib.save(image, func / f"{stem}_bold.nii.gz")
            write_events(func / f"{stem}_events.tsv", args.timepoints, args.tr, rng)

    write_participants(out / "participants.tsv", args.subjects)
    (out / "dataset.toml").write_text(DATASET_SPEC.format(standardize=args.standardize))
    print(f"{args.subjects * len(tasks)} recordings of {n_regions} regions x {args.timepoints} samples "
          f"written to {out}")


if __name__ == "__main__":
    main()
