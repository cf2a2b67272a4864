"""Hostile files and names where inputs are expected: a FIFO in place of each
kind of input file, NUL characters in names and command-line arguments, a
".." written in a pattern, and a folder named "..".

Every case runs in a child process with a time limit, so that a read that
waits on a FIFO fails its case instead of hanging the test run.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = REPO / "tests" / "data" / "dataset"

# The child runs the `quorvane` command with its own arguments.
RUN_COMMAND = "import sys, quorvane; sys.exit(quorvane.cli(['quorvane', *sys.argv[1:]]))"

# The child calls read_hdf5 and prints the exception it raises.
READ_HDF5 = """
import sys, quorvane
try:
    quorvane.read_hdf5(sys.argv[1], sys.argv[2].replace("<NUL>", "\\0"), 10.0)
    print("read")
except Exception as error:
    print(f"{type(error).__name__}: {error}")
"""

# The child calls read_nifti and prints the exception it raises.
READ_NIFTI = """
import sys, quorvane
try:
    quorvane.read_nifti(sys.argv[1], [sys.argv[2]], sampling_rate=0.5)
    print("read")
except Exception as error:
    print(f"{type(error).__name__}: {error}")
"""

# The child runs the command with a results folder whose name holds a NUL,
# which no process argument can carry.
RUN_WITH_NUL = """
import sys, quorvane
sys.exit(quorvane.cli(["quorvane", "run", sys.argv[1], "--dataset", sys.argv[2], "--out", sys.argv[3] + "\\0x"]))
"""

# The child runs the command on a pipeline and a dataset spec read from
# pipes, as `quorvane run <(...) --dataset <(...)` gives them.
RUN_FROM_PIPES = """
import os, sys, threading, quorvane
paths = []
for text in (open(sys.argv[1]).read(), open(sys.argv[2]).read()):
    read_end, write_end = os.pipe()
    def feed(fd=write_end, data=text.encode()):
        os.write(fd, data)
        os.close(fd)
    threading.Thread(target=feed).start()
    paths.append(f"/dev/fd/{read_end}")
sys.exit(quorvane.cli(["quorvane", "run", paths[0], "--dataset", paths[1], "--out", sys.argv[3]]))
"""

# A recording's two HDF5 series, with a sidecar and a labels file.
SERIES_SPEC = """root = "{root}"
[[input]]
name = "ts"
pattern = "sub-{{subject}}/ts.h5"
format = "hdf5"
dataset = "cbt"
sidecar = "sub-{{subject}}/ts.json"
labels_file = "names.txt"
[[input]]
name = "ts2"
pattern = "sub-{{subject}}/ts2.h5"
format = "hdf5"
dataset = "tbc"
layout = "time_by_channels"
sampling_rate_hz = 10
"""

# Every other kind of input file: a NIfTI run and its atlas, events, a
# channel table and a participants table.
SPEC = SERIES_SPEC + """[[input]]
name = "bold"
pattern = "sub-{{subject}}/bold.nii"
format = "nifti"
atlases = ["atlases/small.nii"]
sampling_rate_hz = 0.5
[[input]]
name = "events"
pattern = "sub-{{subject}}/events.tsv"
format = "events_tsv"
[channels]
tables = [{{ path = "atlases/labels.txt", format = "names" }}]
[participants]
tables = [{{ path = "participants.tsv", id_pattern = "sub-{{subject}}" }}]
"""

# A second input beside the root, reached by a ".." written in its pattern.
BESIDE_ROOT_SPEC = """root = "data/bold"
[[input]]
name = "ts"
pattern = "sub-{subject}.h5"
format = "hdf5"
dataset = "cbt"
sidecar = "../sidecars/sub-{subject}.json"
[[input]]
name = "events"
pattern = "../events/sub-{subject}_events.tsv"
format = "events_tsv"
"""


@pytest.fixture()
def study(tmp_path):
    """One recording (subject 01) with an input of every kind, all readable."""
    sub = tmp_path / "data" / "sub-01"
    sub.mkdir(parents=True)
    shutil.copy(FIXTURES / "series.h5", sub / "ts.h5")
    shutil.copy(FIXTURES / "series.h5", sub / "ts2.h5")
    shutil.copy(FIXTURES / "bold_sform.nii", sub / "bold.nii")
    (sub / "ts.json").write_text('{"SamplingFrequency": 250}')
    (sub / "events.tsv").write_text("onset\tduration\ttrial_type\n1\t1\ta\n")
    (tmp_path / "data" / "names.txt").write_text("a\nb\nc\n")
    (tmp_path / "data" / "participants.tsv").write_text("participant_id\tage\nsub-01\t30\n")
    (tmp_path / "atlases").mkdir()
    shutil.copy(FIXTURES / "atlas_small.nii", tmp_path / "atlases" / "small.nii")
    (tmp_path / "atlases" / "labels.txt").write_text("r1\nr2\n")
    (tmp_path / "dataset.toml").write_text(SPEC.format(root="data"))
    (tmp_path / "pipeline.toml").write_text('[pipeline]\nname = "inputs_only"\ninputs = ["ts"]\n')
    # A spec read from a pipe has no folder of its own: an absolute root, and
    # no channel table or atlas, which are found from the spec's folder.
    (tmp_path / "absolute.toml").write_text(SERIES_SPEC.format(root=tmp_path / "data"))
    # A root with its events and sidecars in folders beside it.
    beside = tmp_path / "beside"
    for folder in ("bold", "events", "sidecars"):
        (beside / "data" / folder).mkdir(parents=True)
    shutil.copy(FIXTURES / "series.h5", beside / "data" / "bold" / "sub-01.h5")
    (beside / "data" / "events" / "sub-01_events.tsv").write_text("onset\tduration\ttrial_type\n1\t1\ta\n")
    (beside / "data" / "sidecars" / "sub-01.json").write_text('{"SamplingFrequency": 40}')
    (beside / "dataset.toml").write_text(BESIDE_ROOT_SPEC)
    (beside / "pipeline.toml").write_text('[pipeline]\nname = "inputs_only"\ninputs = ["ts"]\n')
    return tmp_path


def fifo(study, relative):
    path = study / relative
    path.unlink()
    os.mkfifo(path)
    return path


def run_command(study, dataset="dataset.toml"):
    return [RUN_COMMAND, "run", str(study / "pipeline.toml"), "--dataset", str(study / dataset),
            "--out", str(study / "results")]


def run_on_fifo(relative):
    def prepare(study):
        fifo(study, relative)
        return run_command(study)
    return prepare


def read_hdf5(relative, dataset, make_fifo=False):
    def prepare(study):
        if make_fifo:
            fifo(study, relative)
        return [READ_HDF5, str(study / relative), dataset]
    return prepare


def read_nifti_on_fifo(relative):
    def prepare(study):
        fifo(study, relative)
        return [READ_NIFTI, str(study / "data/sub-01/bold.nii"), str(study / "atlases/small.nii")]
    return prepare


def dot_dot_folder(study):
    (study / "data" / "sub-..").mkdir()
    shutil.copy(FIXTURES / "series.h5", study / "data" / "sub-.." / "ts.h5")
    return run_command(study)


def failed_recording(text):
    return 2, f"  FAILED  subject-01: loading failed: {text}\n"


# (case, what the child runs, its exit code, a text of its output; "{root}"
# stands for the study folder)
CASES = [
    ("fifo events file", run_on_fifo("data/sub-01/events.tsv"),
     *failed_recording('input "events": events file {root}/data/sub-01/events.tsv: not a regular file')),
    ("fifo labels file", run_on_fifo("data/names.txt"),
     *failed_recording('input "ts": labels file {root}/data/names.txt: not a regular file')),
    ("fifo sidecar", run_on_fifo("data/sub-01/ts.json"),
     *failed_recording('input "ts": sidecar {root}/data/sub-01/ts.json: not a regular file')),
    ("fifo second hdf5 input", run_on_fifo("data/sub-01/ts2.h5"),
     *failed_recording('input "ts2": cannot open {root}/data/sub-01/ts2.h5: not a regular file')),
    ("fifo nifti run", run_on_fifo("data/sub-01/bold.nii"),
     *failed_recording('input "bold": {root}/data/sub-01/bold.nii: not a regular file')),
    ("fifo atlas", run_on_fifo("atlases/small.nii"),
     *failed_recording('input "bold": {root}/atlases/small.nii: not a regular file')),
    ("fifo participants table", run_on_fifo("data/participants.tsv"),
     1, "error: cannot read dataset spec: participants.tsv: not a regular file\n"),
    ("fifo channel table", run_on_fifo("atlases/labels.txt"),
     1, "error: cannot read dataset spec: {root}/atlases/labels.txt: not a regular file\n"),
    ("fifo read_hdf5 file", read_hdf5("data/sub-01/ts.h5", "cbt", make_fifo=True),
     0, "OSError: cannot open {root}/data/sub-01/ts.h5: not a regular file\n"),
    ("fifo read_nifti run", read_nifti_on_fifo("data/sub-01/bold.nii"),
     0, "ValueError: {root}/data/sub-01/bold.nii: not a regular file\n"),
    ("fifo read_nifti atlas", read_nifti_on_fifo("atlases/small.nii"),
     0, "ValueError: {root}/atlases/small.nii: not a regular file\n"),
    ("NUL in read_hdf5 dataset name", read_hdf5("data/sub-01/ts.h5", "cbt<NUL>anything"),
     0, 'ValueError: cannot read dataset "cbt\\0anything": a dataset name cannot hold a NUL character\n'),
    ("NUL in a command-line argument",
     lambda study: [RUN_WITH_NUL, str(study / "pipeline.toml"), str(study / "dataset.toml"), str(study / "res/o")],
     1, 'error: the argument "{root}/res/o\\0x" holds a NUL character, which no command-line argument can\n'),
    ("'..' written in patterns", lambda study: run_command(study / "beside"), 0, "1 succeeded, 0 failed in "),
    ("'..' as a folder name", dot_dot_folder,
     1, 'error: invalid pattern "sub-{{subject}}/ts.h5": the value ".." of {{subject}} in {root}/data/sub-../ts.h5 '
        "could lead outside the dataset root\n"),
    ("specs read from pipes",
     lambda study: [RUN_FROM_PIPES, str(study / "pipeline.toml"), str(study / "absolute.toml"),
                    str(study / "results")],
     0, "1 succeeded, 0 failed in "),
]


@pytest.mark.parametrize("prepare, code, text", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_hostile_inputs(study, prepare, code, text):
    args = prepare(study)
    try:
        child = subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True, timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the call did not return: it waits on an input")
    assert child.returncode == code, child.stdout + child.stderr
    assert text.format(root=study) in child.stdout + child.stderr
    # Nothing is created for a refused argument.
    assert not (study / "res").exists()
