"""The example pipeline keeps the modes of the resting-state band (0.01 to
0.1 Hz) on the example's BOLD runs, as its comment says."""
import pathlib
import subprocess
import sys
import tomllib

import nibabel as nib
import numpy as np

import quorvane

REPO = pathlib.Path(__file__).resolve().parents[2]
PIPELINE = REPO / "examples" / "emd_reconstruct.toml"


def region_series(folder):
    """The first run's region means (z-scored, as the dataset asks), by nibabel."""
    atlas = np.asarray(nib.load(folder / "atlas" / "regions.nii.gz").dataobj).reshape(-1)
    image = nib.load(next(folder.glob("sub-*/func/*_bold.nii.gz")))
    data = np.asarray(image.dataobj, dtype=float).reshape(-1, image.shape[-1])
    means = np.array([data[atlas == label].mean(axis=0) for label in range(1, atlas.max() + 1)])
    means = (means - means.mean(axis=1, keepdims=True)) / means.std(axis=1, ddof=1, keepdims=True)
    return means, 1.0 / float(image.header.get_zooms()[3])


def test_example_pipeline_sums_the_resting_state_band(tmp_path):
    subprocess.run([sys.executable, str(REPO / "scripts" / "make_example.py"), str(tmp_path),
                    "--subjects", "2", "--tasks", "rest", "--grid", "4,4,2", "--blocks", "2,2,2"],
                   check=True, capture_output=True)
    chosen = tomllib.loads(PIPELINE.read_text())["step"][1]["params"]["modes"]
    pipeline = quorvane.Pipeline.from_file(PIPELINE)
    series, rate = region_series(tmp_path)
    centres = pipeline.run({"bold": series}, rate).output("modes").centre_frequencies_hz
    picked = [centres[m] for m in chosen]
    assert all(0.01 <= f <= 0.1 for f in picked), (chosen, picked)
    # The modes next to them lie outside the band (drift below, faster above).
    assert centres[min(chosen) - 1] < 0.015 and centres[max(chosen) + 1] > 0.1, centres
