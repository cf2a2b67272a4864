"""A study of HDF5 recordings for the batch tests: one recording per length,
each (channels, length) of random walks under data/sub-NN/, and the dataset
specification that reads them as the input "bold" at 100 Hz."""
import numpy as np


def write_study(folder, lengths, channels=4, seed=7):
    import h5py

    rng = np.random.default_rng(seed)
    for i, n in enumerate(lengths):
        sub = folder / "data" / f"sub-{i:02d}"
        sub.mkdir(parents=True)
        with h5py.File(sub / f"sub-{i:02d}_task-rest.h5", "w") as f:
            f["bold"] = rng.standard_normal((channels, int(n))).cumsum(axis=1)
    (folder / "dataset.toml").write_text(
        'root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}/sub-{subject}_task-rest.h5"\n'
        'format = "hdf5"\ndataset = "bold"\nsampling_rate_hz = 100\n')
    return folder
