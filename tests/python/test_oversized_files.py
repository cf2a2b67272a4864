"""Files far larger than memory where inputs, saved results and
specifications are expected: sparse files of 8 GB and 100 GB, which take no
room on disk, in place of a store chunk, a metadata document, a run record,
an events file, a labels file, a sidecar, a channel table, a participants
table and the specifications themselves.

Each is refused quickly by its reader's error, which names the file, and no
command prints a traceback. Every case runs in a child process with a time
limit and an address-space limit, so that a read of the whole file fails its
case instead of filling the machine's memory or blocking the run.
"""

import json
import os
import pathlib
import re
import resource
import subprocess
import sys

import numpy as np
import pytest

import quorvane
from child_memory import PRELUDE

h5py = pytest.importorskip("h5py")

GB = 1 << 30
# Far more than the children's address space below; a reader that took the
# file whole would fail on it rather than use the machine's memory.
ADDRESS_SPACE = 6 * GB
TIME_LIMIT = 60

SPEC = """root = "data"
[[input]]
name = "ts"
pattern = "sub-{subject}/ts.h5"
format = "hdf5"
dataset = "ts"
sidecar = "sub-{subject}/ts.json"
labels_file = "names.txt"
[[input]]
name = "events"
pattern = "sub-{subject}/events.tsv"
format = "events_tsv"
[channels]
tables = [{ path = "atlases/labels.txt", format = "names" }]
[participants]
tables = [{ path = "participants.tsv", id_pattern = "sub-{subject}" }]
"""

PIPELINE = """[pipeline]
name = "psd"
inputs = ["ts"]
[[step]]
id = "psd"
op = "spectrum"
input = "ts"
"""

# The children print what a Python reader raises.
READ_EVENTS = """
import sys, quorvane
try:
    quorvane.read_events_tsv(sys.argv[1])
    print("read")
except Exception as error:
    print(f"{type(error).__name__}: {error}")
"""
READ_CHANNELS = READ_EVENTS.replace("read_events_tsv(sys.argv[1])", "read_channels(sys.argv[1], 'names')")
READ_PIPELINE = READ_EVENTS.replace("read_events_tsv(sys.argv[1])", "Pipeline.from_file(sys.argv[1])")
READ_OUTPUT = """
import sys, quorvane
try:
    quorvane.Results(sys.argv[1]).output("psd", "subject-01", "psd")
    print("read")
except Exception as error:
    print(f"{type(error).__name__}: {error}")
"""


@pytest.fixture()
def study(tmp_path, capfd):
    """Two recordings with an input of every text kind, and a results folder
    holding one run of the spectrum pipeline for each."""
    t = np.arange(256) / 64.0
    for k, subject in enumerate(("01", "02")):
        folder = tmp_path / "data" / f"sub-{subject}"
        folder.mkdir(parents=True)
        with h5py.File(folder / "ts.h5", "w") as f:
            f["ts"] = np.array([np.sin(2 * np.pi * (3 + k + c) * t) for c in range(3)])
        (folder / "ts.json").write_text('{"SamplingFrequency": 64}')
        (folder / "events.tsv").write_text("onset\tduration\ttrial_type\n1\t1\ta\n")
    (tmp_path / "data" / "names.txt").write_text("a\nb\nc\n")
    (tmp_path / "data" / "participants.tsv").write_text("participant_id\tage\nsub-01\t30\nsub-02\t40\n")
    (tmp_path / "atlases").mkdir()
    (tmp_path / "atlases" / "labels.txt").write_text("r1\nr2\n")
    (tmp_path / "dataset.toml").write_text(SPEC)
    (tmp_path / "pipeline.toml").write_text(PIPELINE)
    args = ["quorvane", "run", str(tmp_path / "pipeline.toml"), "--dataset", str(tmp_path / "dataset.toml"),
            "--out", str(tmp_path / "results")]
    assert quorvane.cli(args) == 0, capfd.readouterr()
    capfd.readouterr()
    return tmp_path


def sparse(path, size):
    """Makes `path` a sparse file of `size` bytes, all zero."""
    with open(path, "r+b" if path.exists() else "wb") as f:
        os.truncate(f.fileno(), size)
    return path


def power_array(root):
    """The folder of subject 01's stored spectrum (its power array), and the
    bytes of the array's chunk as its metadata gives them."""
    record = json.loads((root / "results" / "runs" / "psd" / "subject-01.json").read_text())
    key = record["steps"][0]["outputs"]["power"]
    folder = root / "results" / "store" / key[:2] / key / "power"
    meta = json.loads((folder / "zarr.json").read_text())
    chunk = meta["chunk_grid"]["configuration"]["chunk_shape"]
    return folder, int(np.prod(chunk)) * 8


def command(*args):
    return [sys.executable, "-m", "quorvane", *args]


def python(script, *args):
    return [sys.executable, "-c", script, *args]


def export(root):
    return command("export", str(root / "results"), "--to", str(root / "exported"))


def inspect_load(root):
    return command("inspect", str(root / "dataset.toml"), "--load")


def run(root, pipeline="pipeline.toml"):
    return command("run", str(root / pipeline), "--dataset", str(root / "dataset.toml"), "--out",
                   str(root / "again"))


def chunk_case(size, reader):
    def prepare(root):
        folder, expected = power_array(root)
        chunk = sparse(folder / "c" / "0" / "0" / "0", size)
        key = chunk.relative_to(root / "results" / "store").as_posix()
        node = "/" + folder.relative_to(root / "results" / "store").as_posix()
        text = f'artifact store failed: chunk "{key}" of array "{node}" has {size} bytes, expected {expected}'
        if reader == "export":
            return export(root), 1, "", f"error: {text}\n"
        return python(READ_OUTPUT, str(root / "results")), 0, f"RuntimeError: {text}\n", ""
    return prepare


def file_case(relative, args, code, stdout, stderr):
    """A case whose file `relative` (below the study) is made a sparse 100 GB
    file; "{path}" in the texts stands for that file's path, "{root}" for
    the study folder."""
    def prepare(root):
        path = sparse(root / relative, 100 * GB)
        fill = {"path": str(path), "root": str(root)}
        return args(root), code, stdout.format(**fill), stderr.format(**fill)
    return prepare


def store_metadata_case(root):
    folder, _ = power_array(root)
    document = sparse(folder.parent / "zarr.json", 100 * GB)
    return export(root), 1, "", f"error: artifact store failed: {document}: too large to hold in memory\n"


TOO_LARGE = "too large to hold in memory"


def loading_case(relative, reader):
    """`inspect --load` with the first recording's file `relative` made a
    sparse 100 GB file: the load fails with the reader's words before it."""
    return file_case(relative, inspect_load, 1, "2 recordings", f"error: {reader} {{path}}: {TOO_LARGE}\n")

# (case, preparation giving (arguments of the child, exit code, standard
# output or the start of it for the commands, standard error))
CASES = [
    ("8 GB chunk, export", chunk_case(8 * GB, "export")),
    ("100 GB chunk, export", chunk_case(100 * GB, "export")),
    ("100 GB chunk, Results.output", chunk_case(100 * GB, "output")),
    ("100 GB group metadata, export", store_metadata_case),
    ("100 GB run record, export",
     file_case("results/runs/psd/subject-01.json", export, 1, "", f"error: {{path}}: {TOO_LARGE}\n")),
    ("100 GB run record, Results.output",
     file_case("results/runs/psd/subject-01.json", lambda root: python(READ_OUTPUT, str(root / "results")), 0,
               f"OSError: {{path}}: {TOO_LARGE}\n", "")),
    ("100 GB events file, inspect", loading_case("data/sub-01/events.tsv", 'input "events": events file')),
    ("100 GB labels file, inspect", loading_case("data/names.txt", 'input "ts": labels file')),
    ("100 GB sidecar, inspect", loading_case("data/sub-01/ts.json", 'input "ts": sidecar')),
    ("100 GB participants table, inspect",
     file_case("data/participants.tsv", inspect_load, 1, "",
               f"error: cannot read dataset spec: participants.tsv: {TOO_LARGE}\n")),
    ("100 GB channel table, run",
     file_case("atlases/labels.txt", run, 1, "", f"error: cannot read dataset spec: {{path}}: {TOO_LARGE}\n")),
    ("100 GB dataset spec, inspect",
     file_case("dataset.toml", inspect_load, 1, "", f"error: cannot list {{path}}: {TOO_LARGE}\n")),
    ("100 GB pipeline spec, run",
     file_case("pipeline.toml", run, 1, "", f"error: reading {{path}}: {TOO_LARGE}\n")),
    ("100 GB events file, read_events_tsv",
     file_case("data/sub-01/events.tsv", lambda root: python(READ_EVENTS, str(root / "data/sub-01/events.tsv")),
               0, f"ValueError: events file {{path}}: {TOO_LARGE}\n", "")),
    ("100 GB pipeline spec, Pipeline.from_file",
     file_case("pipeline.toml", lambda root: python(READ_PIPELINE, str(root / "pipeline.toml")),
               0, f"OSError: {{path}}: {TOO_LARGE}\n", "")),
    ("100 GB channel table, read_channels",
     file_case("atlases/labels.txt", lambda root: python(READ_CHANNELS, str(root / "atlases/labels.txt")),
               0, f"ValueError: {{path}}: {TOO_LARGE}\n", "")),
]


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def run_child(args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=TIME_LIMIT, env=env, preexec_fn=limited)
    except subprocess.TimeoutExpired:
        pytest.fail("the call did not return in time: it reads the whole file")


@pytest.mark.parametrize("prepare", [case[1] for case in CASES], ids=[case[0] for case in CASES])
def test_oversized_file_is_refused_naming_it(study, prepare):
    args, code, stdout, stderr = prepare(study)
    child = run_child(args)
    assert "Traceback" not in child.stderr
    assert child.returncode == code, child.stdout + child.stderr
    assert child.stderr == stderr
    assert child.stdout.startswith(stdout), child.stdout


def test_batch_with_an_oversized_events_file_stores_the_good_recordings(study):
    events = sparse(study / "data" / "sub-01" / "events.tsv", 100 * GB)
    child = run_child(run(study))
    assert "Traceback" not in child.stderr and child.stderr == ""
    assert child.returncode == 2, child.stdout
    lines = child.stdout.splitlines()
    assert f'  FAILED  subject-01: loading failed: input "events": events file {events}: {TOO_LARGE}' in lines
    assert "  ok      subject-02 (0/1 steps cached)" in lines
    runs = study / "again" / "runs" / "psd"
    assert sorted(p.name for p in runs.glob("*.json")) == ["subject-02.json"]
    stored = quorvane.Results(study / "again").output("psd", "subject-02", "psd")
    assert np.asarray(stored.power).shape[0] == 3


# The child runs the command with an address space of what it has mapped
# after start-up plus `margin` bytes.
COMMAND_IN_LITTLE_MEMORY = PRELUDE + """
import sys, quorvane
limit_address_space(int(sys.argv[1]))
sys.exit(quorvane.cli(["quorvane", *sys.argv[2:]]))
"""


def test_allocation_failure_in_a_command_is_an_error_line(study):
    # The stored spectrum becomes one chunk of 3 x 2048 x 2048 values (96 MiB,
    # sparse on disk): the array fits in the memory left, but not together
    # with the chunk's bytes read for it. The reader asks the budget for both
    # before it allocates either, and refuses the chunk with its own text.
    folder, _ = power_array(study)
    meta = json.loads((folder / "zarr.json").read_text())
    meta["shape"] = meta["chunk_grid"]["configuration"]["chunk_shape"] = [3, 2048, 2048]
    (folder / "zarr.json").write_text(json.dumps(meta))
    for chunk in (folder / "c").rglob("*"):
        if chunk.is_file():
            chunk.unlink()
    (folder / "c" / "0" / "0").mkdir(parents=True, exist_ok=True)
    sparse(folder / "c" / "0" / "0" / "0", 3 * 2048 * 2048 * 8)
    target = study / "exported"
    child = run_child(python(COMMAND_IN_LITTLE_MEMORY, str(150 << 20), "export", str(study / "results"),
                             "--to", str(target)))
    assert "Traceback" not in child.stderr
    assert child.returncode == 1, child.stdout + child.stderr
    assert re.fullmatch(r'error: artifact store failed: array "/[0-9a-f]{2}/[0-9a-f]{64}/power": '
                        r'chunk shape \[3, 2048, 2048\] does not fit in memory\n', child.stderr), child.stderr
    assert not (target / "psd" / "subject-01.h5").exists()
