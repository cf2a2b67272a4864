"""The `quorvane` command through `quorvane.cli`, `python -m quorvane` and the
installed console script.

The command writes to the process's own standard output and error (file
descriptors 1 and 2), so its output is captured with capfd.
"""

import inspect
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import nibabel as nib
import numpy as np
import pytest

import quorvane

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE_PIPELINE = REPO / "examples" / "emd_reconstruct.toml"
ELAPSED = r"\d+\.\d(?:s|ms|\u00b5s|ns)"


def run_cli(capfd, *args):
    code = quorvane.cli(["quorvane", *args])
    out, err = capfd.readouterr()
    return code, out, err


def make_dataset(folder, subjects, tasks="rest", timepoints=120):
    subprocess.run(
        [sys.executable, str(REPO / "scripts" / "make_example.py"), str(folder),
         "--subjects", str(subjects), "--tasks", tasks, "--timepoints", str(timepoints),
         "--grid", "4,4,2", "--blocks", "2,2,1"],
        check=True, capture_output=True)
    return folder / "dataset.toml"


@pytest.fixture(scope="module")
def twelve(tmp_path_factory):
    """A dataset of 12 recordings (subjects 01 to 12, task rest), 4 regions."""
    return make_dataset(tmp_path_factory.mktemp("twelve"), 12)


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """The example dataset as scripts/example.sh generates it (24 recordings),
    with shorter runs."""
    folder = tmp_path_factory.mktemp("example")
    subprocess.run([sys.executable, str(REPO / "scripts" / "make_example.py"), str(folder), "--timepoints", "300"],
                   check=True, capture_output=True)
    return folder / "dataset.toml"


def write(path, text):
    path.write_text(text)
    return path


@pytest.fixture()
def inputs_only(tmp_path):
    """A pipeline with the input bold and no step: runs on any recording."""
    return write(tmp_path / "inputs_only.toml", '[pipeline]\nname = "inputs_only"\ninputs = ["bold"]\n')


# ------------------------------------------------------------------ the function


def test_signature_and_docstring():
    assert str(inspect.signature(quorvane.cli)) == "(args)"
    assert quorvane.cli.__doc__ == \
        "Runs the `quorvane` command with the given arguments (the first is the program name)."


@pytest.mark.parametrize("bad", ["quorvane --version", ["quorvane", 3], [b"quorvane"], 7])
def test_wrong_argument_types_raise_type_error_and_run_nothing(capfd, bad):
    with pytest.raises(TypeError):
        quorvane.cli(bad)
    assert capfd.readouterr() == ("", "")


def test_tuple_is_accepted_like_a_list(capfd):
    assert quorvane.cli(("quorvane", "--version")) == 0
    assert capfd.readouterr().out == "quorvane 0.2.0\n"


def test_keyword_argument(capfd):
    assert quorvane.cli(args=["quorvane", "-V"]) == 0
    assert capfd.readouterr().out == "quorvane 0.2.0\n"


# ------------------------------------------------------------------ grammar and exit codes


def test_version(capfd):
    code, out, err = run_cli(capfd, "--version")
    assert (code, out, err) == (0, "quorvane 0.2.0\n", "")
    assert type(code) is int


@pytest.mark.parametrize("args", [[], ["quorvane"], ["/opt/tools/quorvane"]])
def test_nothing_after_program_name_prints_help_on_stderr(capfd, args):
    code = quorvane.cli(args)
    out, err = capfd.readouterr()
    assert code == 1 and out == ""
    assert "Data-adaptive signal decomposition pipelines" in err
    assert "quorvane" in err and "/opt/tools" not in err


@pytest.mark.parametrize("args, shows", [
    (["--help"], "Data-adaptive signal decomposition pipelines"),
    (["-h"], "Run a pipeline over every recording of a dataset"),
    (["help"], "List the recordings a dataset spec finds"),
    (["run", "--help"], "Results folder. Unchanged steps from earlier runs are reused"),
    (["help", "run"], "Recordings processed at once. 0 uses all cores"),
    (["inspect", "--help"], "Also load the first recording and show its shape and sampling rate"),
])
def test_help_on_request_goes_to_stdout(capfd, args, shows):
    code, out, err = run_cli(capfd, *args)
    assert code == 0 and err == ""
    assert shows in out


@pytest.mark.parametrize("shard, reason", [
    ("3", "expected i/n, for example 2/8"),
    ("a/4", "i is not a number"),
    ("1/2/3", "n is not a number"),
    ("0/4", "need 1 <= i <= n, got 0/4"),
    ("5/4", "need 1 <= i <= n, got 5/4"),
    ("1/0", "need 1 <= i <= n, got 1/0"),
])
def test_invalid_shard_is_a_usage_error_and_runs_nothing(capfd, tmp_path, shard, reason):
    out_dir = tmp_path / "results"
    code, out, err = run_cli(capfd, "run", "missing.toml", "--dataset", "missing.toml",
                             "--out", str(out_dir), "--shard", shard)
    assert code == 1 and out == ""
    assert reason in err
    assert "error: " not in err  # a usage error, not a failed command
    assert not out_dir.exists()


@pytest.mark.parametrize("args", [
    ["run", "p.toml", "--dataset", "d.toml", "--out", "o", "--workers", "-1"],
    ["run", "p.toml", "--dataset", "d.toml", "--out", "o", "--workers", "x"],
    ["run", "p.toml", "--dataset", "d.toml", "--out", "o", "--workers", "0x10"],
    ["run", "p.toml", "--dataset", "", "--out", "o"],
    ["run", "", "--dataset", "d.toml", "--out", "o"],
    ["run", "p.toml", "--dataset", "d.toml"],
    ["inspect"],
    ["inspect", ""],
    ["ops", "--json", "--markdown"],
    ["export", "results"],
    ["export", "--to", "x"],
    ["frobnicate"],
    ["--frobnicate"],
])
def test_usage_errors(capfd, args):
    code, out, err = run_cli(capfd, *args)
    assert code == 1 and out == "" and err != ""
    assert not err.startswith("error: ")


def test_workers_zero_is_valid(capfd, tmp_path):
    # Parsing succeeds; the command then fails on the missing pipeline file.
    code, out, err = run_cli(capfd, "run", str(tmp_path / "p.toml"), "--dataset", "d.toml",
                             "--out", str(tmp_path / "o"), "--workers", "0")
    assert code == 1 and err.startswith("error: reading ")


# ------------------------------------------------------------------ run: failures before the batch


def test_run_missing_pipeline_file(capfd, tmp_path):
    missing = tmp_path / "nope.toml"
    code, out, err = run_cli(capfd, "run", str(missing), "--dataset", "d.toml", "--out", str(tmp_path / "o"))
    assert code == 1 and out == ""
    assert err == f"error: reading {missing}: No such file or directory\n"
    assert not (tmp_path / "o").exists()


def test_run_pipeline_file_not_utf8(capfd, tmp_path):
    p = tmp_path / "latin1.toml"
    p.write_bytes(b'[pipeline]\nname = "caf\xe9"\n')
    code, out, err = run_cli(capfd, "run", str(p), "--dataset", "d.toml", "--out", str(tmp_path / "o"))
    assert code == 1 and out == ""
    assert err.startswith(f"error: reading {p}: ")


@pytest.mark.parametrize("text, message", [
    ("", "error: cannot read pipeline spec: "),
    ('[pipeline]\nname = "p"\n[[step]]\nid = "a"\nop = "emd"\nparam = {}\n', "error: cannot read pipeline spec: "),
    ('[pipeline]\nname = "p"\ninputs = ["bold"]\n[[step]]\nid = "a"\nop = "no_such_op"\ninput = "bold"\n',
     'error: step "a": unknown operation "no_such_op"\n'),
    ('[pipeline]\nname = "p"\ninputs = ["bold", "bold"]\n', 'error: name "bold" is used more than once\n'),
    # a frequency grid that cannot be held is refused when planning, before it is built
    ('[pipeline]\nname = "p"\ninputs = ["bold"]\n[[step]]\nid = "c"\nop = "cwt"\ninput = "bold"\n'
     'params = { f_min = 1, f_max = 4, n_bins = 1000000000000 }\n',
     'error: step "c": invalid parameter `n_bins`: 1000000000000 bins do not fit in memory\n'),
    ('[pipeline]\nname = "p"\ninputs = ["bold"]\n[[step]]\nid = "m"\nop = "emd"\ninput = "bold"\n'
     '[[step]]\nid = "h"\nop = "hilbert"\ninput = "m"\n[[step]]\nid = "c"\nop = "hilbert_spectrum"\n'
     'input = "h"\nparams = { f_min = 0, f_max = 4, n_bins = 9223372036854775807 }\n',
     'error: step "c": invalid parameter `n_bins`: 9223372036854775807 bins do not fit in memory\n'),
])
def test_run_pipeline_errors(capfd, tmp_path, text, message):
    p = write(tmp_path / "p.toml", text)
    code, out, err = run_cli(capfd, "run", str(p), "--dataset", "d.toml", "--out", str(tmp_path / "o"))
    assert code == 1 and out == ""
    assert err.startswith(message) and err.endswith("\n")
    if message.endswith("\n"):
        assert err == message


def test_run_missing_dataset_file(capfd, tmp_path, inputs_only):
    missing = tmp_path / "nope" / "dataset.toml"
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(missing), "--out", str(tmp_path / "o"))
    assert code == 1 and out == ""
    assert err == f"error: cannot list {missing}: No such file or directory\n"


def test_run_invalid_dataset_spec(capfd, tmp_path, inputs_only):
    d = write(tmp_path / "d.toml", 'root = "."\ninput = []\n')
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(d), "--out", str(tmp_path / "o"))
    assert (code, out, err) == (1, "", "error: cannot read dataset spec: declare at least one [[input]]\n")


def test_run_input_the_dataset_does_not_supply(capfd, tmp_path, twelve):
    p = write(tmp_path / "p.toml", '[pipeline]\nname = "needs_eeg"\ninputs = ["eeg"]\n')
    code, out, err = run_cli(capfd, "run", str(p), "--dataset", str(twelve), "--out", str(tmp_path / "o"))
    assert code == 1
    assert out == "needs_eeg: 12 recordings found\n"
    assert err == ('error: pipeline inputs ["eeg"] are not all among the inputs the data provides '
                   '["bold", "events"]\n')


# ------------------------------------------------------------------ run: the batch


def subject_ids(n):
    return [f"subject-{s:02d}_task-rest" for s in range(1, n + 1)]


def check_batch_output(out, name, found, shard, ran, out_dir, cached_of="0/0"):
    lines = out.splitlines(keepends=True)
    assert all(line.endswith("\n") for line in lines)
    shard_text = f", shard {shard}" if shard else ""
    assert lines[0] == f"{name}: {found} recordings found{shard_text}\n"
    progress = lines[1:-1]
    assert sorted(progress) == sorted(f"  ok      {r} ({cached_of} steps cached)\n" for r in ran)
    assert re.fullmatch(rf"{len(ran)} succeeded, 0 failed in {ELAPSED}\. Results: {re.escape(str(out_dir))}\n",
                        lines[-1]), lines[-1]


def test_run_every_recording(capfd, tmp_path, twelve, inputs_only):
    out_dir = tmp_path / "results"
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(twelve), "--out", str(out_dir))
    assert code == 0 and err == ""
    check_batch_output(out, "inputs_only", 12, None, subject_ids(12), out_dir)
    runs = out_dir / "runs" / "inputs_only"
    assert sorted(p.stem for p in runs.glob("*.json")) == subject_ids(12)
    assert (runs / "summaries" / "all.json").is_file()
    assert (out_dir / "store").is_dir()


@pytest.mark.parametrize("shard, positions", [("2/4", [1, 5, 9]), ("+1/5", [0, 5, 10]), ("12/12", [11]),
                                              ("4/4", [3, 7, 11])])
def test_run_shard(capfd, tmp_path, twelve, inputs_only, shard, positions):
    out_dir = tmp_path / "results"
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(twelve), "--out", str(out_dir),
                             "--shard", shard, "--workers", "2")
    assert code == 0 and err == ""
    ids = subject_ids(12)
    check_batch_output(out, "inputs_only", 12, shard.lstrip("+"), [ids[k] for k in positions], out_dir)
    i, n = shard.lstrip("+").split("/")
    assert (out_dir / "runs" / "inputs_only" / "summaries" / f"shard-{i}-of-{n}.json").is_file()


def test_run_shard_that_selects_nothing(capfd, tmp_path, inputs_only):
    dataset = make_dataset(tmp_path / "two", 2)
    out_dir = tmp_path / "results"
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(dataset), "--out", str(out_dir),
                             "--shard", "3/4")
    assert code == 0 and err == ""
    check_batch_output(out, "inputs_only", 2, "3/4", [], out_dir)


def test_run_dataset_without_recordings(capfd, tmp_path, inputs_only):
    d = write(tmp_path / "d.toml", 'root = "nothing_here"\n[[input]]\nname = "bold"\n'
              'pattern = "sub-{subject}.h5"\nformat = "hdf5"\ndataset = "x"\nsampling_rate_hz = 1.0\n')
    out_dir = tmp_path / "results"
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(d), "--out", str(out_dir))
    assert code == 0 and err == ""
    check_batch_output(out, "inputs_only", 0, None, [], out_dir)


def test_run_with_failed_recordings_exits_2_and_prints_nothing_on_stderr(capfd, tmp_path, inputs_only):
    dataset = make_dataset(tmp_path / "four", 4)
    broken = tmp_path / "four" / "sub-03" / "func" / "sub-03_task-rest_bold.nii.gz"
    broken.write_bytes(b"not a nifti file")
    out_dir = tmp_path / "results"
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(dataset), "--out", str(out_dir),
                             "--workers", "3")
    assert code == 2 and err == ""
    lines = out.splitlines(keepends=True)
    assert lines[0] == "inputs_only: 4 recordings found\n"
    failed = [line for line in lines if line.startswith("  FAILED  ")]
    assert len(failed) == 1
    assert failed[0].startswith('  FAILED  subject-03_task-rest: loading failed: input "bold": ')
    ok = sorted(line for line in lines[1:-1] if line.startswith("  ok      "))
    assert ok == [f"  ok      subject-{s}_task-rest (0/0 steps cached)\n" for s in ("01", "02", "04")]
    assert re.fullmatch(rf"3 succeeded, 1 failed in {ELAPSED}\. Results: {re.escape(str(out_dir))}\n", lines[-1])


@pytest.mark.parametrize("current, dataset, shown", [
    (".", "pair/dataset.toml", "pair/sub-24/rest.h5"),
    ("pair", "dataset.toml", "sub-24/rest.h5"),
    ("pair", "./dataset.toml", "sub-24/rest.h5"),
])
def test_failed_lines_name_files_without_dot_components(capfd, tmp_path, monkeypatch, inputs_only, current,
                                                         dataset, shown):
    # The README's dataset has root "."; the file's name is its folder joined
    # with the found path, never pair/./sub-24/rest.h5.
    (tmp_path / "pair" / "sub-24").mkdir(parents=True)
    write(tmp_path / "pair" / "dataset.toml",
          'root = "."\n[[input]]\nname = "bold"\npattern = "sub-{subject}/rest.h5"\nformat = "hdf5"\n'
          'dataset = "bold"\nsampling_rate_hz = 1\n')
    (tmp_path / "pair" / "sub-24" / "rest.h5").write_bytes(b"not an HDF5 file")
    monkeypatch.chdir(tmp_path / current)
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", dataset, "--out", str(tmp_path / "out"))
    assert code == 2 and err == ""
    failed = [line for line in out.splitlines() if line.startswith("  FAILED  ")]
    assert len(failed) == 1
    assert failed[0].startswith(f'  FAILED  subject-24: loading failed: input "bold": cannot open {shown}: ')
    code, out, err = run_cli(capfd, "inspect", "--load", dataset)
    assert code == 1 and err.startswith(f'error: input "bold": cannot open {shown}: ')


@pytest.fixture()
def impossible_sizes(tmp_path):
    """Four HDF5 recordings: 01 and 03 ordinary; 02 declares a dataset of
    10^6 x 10^6 values (8 TB) with nothing written; 04 holds 400000 channels of
    two samples, a small file whose connectivity matrix would take 1.3 TB.
    The pipeline computes the connectivity of each."""
    h5py = pytest.importorskip("h5py")
    data = tmp_path / "sizes" / "data"
    data.mkdir(parents=True)
    t = np.arange(64) / 16.0
    for subject, k in (("01", 0), ("03", 1)):
        with h5py.File(data / f"sub-{subject}.h5", "w") as f:
            f["ts"] = np.array([np.sin(2 * np.pi * (1 + k) * t), np.cos(2 * np.pi * 2 * t), t])
    with h5py.File(data / "sub-02.h5", "w") as f:
        f.create_dataset("ts", shape=(10**6, 10**6), dtype="f8", chunks=(1, 1))
    with h5py.File(data / "sub-04.h5", "w") as f:
        f.create_dataset("ts", data=np.tile([[0.0, 1.0], [1.0, 0.0]], (200000, 1)), compression="gzip")
    dataset = write(tmp_path / "sizes" / "dataset.toml",
                    'root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}.h5"\nformat = "hdf5"\n'
                    'dataset = "ts"\nlayout = "channels_by_time"\nsampling_rate_hz = 16\n')
    pipeline = write(tmp_path / "fc.toml", '[pipeline]\nname = "fc"\ninputs = ["bold"]\n[[step]]\nid = "fc"\n'
                     'op = "functional_connectivity"\ninput = "bold"\nparams = { measure = "pearson" }\n')
    return pipeline, dataset


# Run in a child process: the wide recording leaves the process that loads it
# larger, which would show in the peak memory other tests measure.
RUN_DATASET = (
    "import json, sys, quorvane\n"
    "pipeline, dataset, out = sys.argv[1:]\n"
    "batch = quorvane.Pipeline.from_file(pipeline).run_dataset(quorvane.Dataset.from_file(dataset), out,\n"
    "                                                          workers=2, progress=False)\n"
    "print(json.dumps([batch.succeeded, batch.failed]))\n"
)


@pytest.mark.parametrize("runner", ["command", "run_dataset"])
def test_recordings_too_large_for_memory_fail_alone(tmp_path, impossible_sizes, runner):
    pipeline, dataset = impossible_sizes
    out_dir = tmp_path / "results"
    failures = {
        "subject-02": 'loading failed: input "bold": cannot read dataset "ts": shape [1000000, 1000000] does not '
                      f'fit in memory (input "bold": {dataset.parent / "data" / "sub-02.h5"})',
        # A step that runs out of memory names the data that asked for it.
        "subject-04": 'step "fc" failed: not enough memory for the requested computation '
                      f'(input "bold": {dataset.parent / "data" / "sub-04.h5"})',
    }
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if runner == "command":
        done = subprocess.run([sys.executable, "-m", "quorvane", "run", str(pipeline), "--dataset", str(dataset),
                               "--out", str(out_dir), "--workers", "2"], capture_output=True, text=True, env=env)
        assert done.returncode == 2 and done.stderr == ""
        lines = done.stdout.splitlines(keepends=True)
        assert sorted(lines[1:-1]) == sorted(
            [f"  ok      subject-{s} (0/1 steps cached)\n" for s in ("01", "03")]
            + [f"  FAILED  {r}: {m}\n" for r, m in failures.items()])
        assert re.fullmatch(rf"2 succeeded, 2 failed in {ELAPSED}\. Results: {re.escape(str(out_dir))}\n", lines[-1])
    else:
        done = subprocess.run([sys.executable, "-c", RUN_DATASET, str(pipeline), str(dataset), str(out_dir)],
                              capture_output=True, text=True, env=env)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == [["subject-01", "subject-03"], failures]
    runs = out_dir / "runs" / "fc"
    assert sorted(p.name for p in runs.glob("*.json")) == ["subject-01.json", "subject-03.json"]
    summary = json.loads((runs / "summaries" / "all.json").read_text())
    assert summary["succeeded"] == ["subject-01", "subject-03"] and summary["failed"] == failures
    results = quorvane.Results(out_dir)
    t = np.arange(64) / 16.0
    for recording, k in (("subject-01", 0), ("subject-03", 1)):
        rows = np.array([np.sin(2 * np.pi * (1 + k) * t), np.cos(2 * np.pi * 2 * t), t])
        stored = np.asarray(results.output("fc", recording, "fc").values)
        np.testing.assert_allclose(stored.reshape(3, 3), np.corrcoef(rows), rtol=0, atol=1e-12)


def test_run_record_that_cannot_be_saved_counts_as_failed(capfd, tmp_path, inputs_only):
    dataset = make_dataset(tmp_path / "three", 3)
    out_dir = tmp_path / "results"
    # A folder where the run record of the second recording should go.
    (out_dir / "runs" / "inputs_only" / "subject-02_task-rest.json").mkdir(parents=True)
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(dataset), "--out", str(out_dir))
    assert code == 2 and err == ""
    lines = out.splitlines(keepends=True)
    assert sorted(lines[1:-1]) == [f"  ok      subject-0{s}_task-rest (0/0 steps cached)\n" for s in (1, 2, 3)]
    assert re.fullmatch(rf"2 succeeded, 1 failed in {ELAPSED}\. Results: {re.escape(str(out_dir))}\n", lines[-1])


def test_run_with_the_largest_worker_count(capfd, tmp_path, twelve, inputs_only):
    out_dir = tmp_path / "results"
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(twelve), "--out", str(out_dir),
                             "--workers", "18446744073709551615")
    assert code == 0 and err == ""
    check_batch_output(out, "inputs_only", 12, None, subject_ids(12), out_dir)


def test_run_results_folder_that_cannot_be_created(capfd, tmp_path, twelve, inputs_only):
    blocker = write(tmp_path / "file", "not a folder")
    code, out, err = run_cli(capfd, "run", str(inputs_only), "--dataset", str(twelve), "--out", str(blocker / "r"))
    assert code == 1
    assert out == "inputs_only: 12 recordings found\n"
    assert err.startswith("error: ") and err.endswith("\n")


# ------------------------------------------------------------------ run: the example pipeline


def plan_error(capfd, tmp_path):
    """The planning error of the example pipeline, or None when it plans."""
    code, out, err = run_cli(capfd, "run", str(EXAMPLE_PIPELINE), "--dataset", str(tmp_path / "none.toml"),
                             "--out", str(tmp_path / "none"))
    return None if err.startswith("error: cannot list") else err


def test_run_example_pipeline_twice_reuses_every_step(capfd, tmp_path, twelve):
    problem = plan_error(capfd, tmp_path)
    if problem and "unknown operation" in problem:
        pytest.skip(f"the example pipeline's operations are not built yet: {problem.strip()}")
    assert problem is None, problem
    out_dir = tmp_path / "results"
    code, out, err = run_cli(capfd, "run", str(EXAMPLE_PIPELINE), "--dataset", str(twelve), "--out", str(out_dir))
    assert code == 0 and err == ""
    check_batch_output(out, "emd_band", 12, None, subject_ids(12), out_dir, cached_of="0/2")
    code, out, err = run_cli(capfd, "run", str(EXAMPLE_PIPELINE), "--dataset", str(twelve), "--out", str(out_dir),
                             "--workers", "1")
    assert code == 0 and err == ""
    check_batch_output(out, "emd_band", 12, None, subject_ids(12), out_dir, cached_of="2/2")


# ------------------------------------------------------------------ inspect


def test_inspect_example(capfd, example):
    code, out, err = run_cli(capfd, "inspect", str(example))
    assert code == 0 and err == ""
    subjects = ", ".join(f"{s:02d}" for s in range(1, 9))
    assert out == ('24 recordings, inputs ["bold", "events"]\n'
                   f"  subject: 12 values: {subjects} and 4 more\n"
                   "  task: 2 values: nback, rest\n")


def test_inspect_load_example(capfd, example):
    code, out, err = run_cli(capfd, "inspect", "--load", str(example))
    assert code == 0 and err == ""
    folder = example.parent
    bold = nib.load(folder / "sub-01" / "func" / "sub-01_task-nback_bold.nii.gz")
    regions = np.unique(np.asarray(nib.load(folder / "atlas" / "regions.nii.gz").dataobj))
    regions = regions[regions != 0]
    tr = float(bold.header.get_zooms()[3])
    n = bold.shape[3]
    rate = 1.0 / tr
    events = (folder / "sub-01" / "func" / "sub-01_task-nback_events.tsv").read_text().splitlines()[1:]
    labels = [row.split("\t")[2] for row in events]
    assert out.splitlines()[3:] == [
        "first recording subject-01_task-nback:",
        f"  bold: {regions.size} channels x {n} samples at {rate!r} Hz ({n * (1.0 / rate):.1f} s)",
        f"  events: {len(labels)} events, labels: {', '.join(sorted(set(labels)))}",
    ]


def test_inspect_more_than_eight_values(capfd, twelve):
    code, out, err = run_cli(capfd, "inspect", str(twelve))
    assert code == 0 and err == ""
    assert out.splitlines()[1] == "  subject: 12 values: 01, 02, 03, 04, 05, 06, 07, 08 and 4 more"
    assert out.splitlines()[2] == "  task: 1 values: rest"


def test_inspect_load_with_a_channel_table(capfd, tmp_path):
    dataset = make_dataset(tmp_path / "chan", 2)
    names = ["visual", "motor", "default", "limbic"]
    (tmp_path / "chan" / "regions.txt").write_text("\n".join(names) + "\n")
    spec = dataset.read_text() + ('\n[channels]\nnames_for = ["bold"]\n'
                                  '[[channels.tables]]\npath = "regions.txt"\nformat = "names"\n')
    dataset.write_text(spec)
    code, out, err = run_cli(capfd, "inspect", "--load", str(dataset))
    assert code == 0 and err == ""
    lines = out.splitlines()
    assert lines[0] == '2 recordings, inputs ["bold", "events", "channels"]'
    assert lines[3] == "first recording subject-01_task-rest:"
    assert lines[4].startswith("  bold: 4 channels x 120 samples at ")
    assert lines[5] == "  channels: channels"
    assert lines[6].startswith("  events: ")
    assert len(lines) == 7


def test_inspect_without_recordings_ignores_load(capfd, tmp_path):
    d = write(tmp_path / "d.toml", 'root = "nothing_here"\n[[input]]\nname = "ev"\n'
              'pattern = "sub-{subject}_events.tsv"\nformat = "events_tsv"\n')
    for args in (["inspect", str(d)], ["inspect", str(d), "--load"]):
        assert run_cli(capfd, *args) == (0, '0 recordings, inputs ["ev"]\n', "")


def test_inspect_load_failure_comes_after_the_entity_lines(capfd, tmp_path):
    dataset = make_dataset(tmp_path / "two", 2)
    (tmp_path / "two" / "sub-01" / "func" / "sub-01_task-rest_events.tsv").unlink()
    code, out, err = run_cli(capfd, "inspect", "--load", str(dataset))
    assert code == 1
    assert out == '2 recordings, inputs ["bold", "events"]\n  subject: 2 values: 01, 02\n  task: 1 values: rest\n'
    assert err.startswith('error: input "events": ') and err.endswith("\n")


@pytest.mark.parametrize("text, message", [
    (None, "error: cannot list {path}: No such file or directory\n"),
    ('root = "."\n', "error: cannot read dataset spec: "),
    ('root = "."\n[[input]]\nname = "x"\npattern = "{a}.h5"\nformat = "hdf5"\ndataset = "d"\n',
     'error: cannot read dataset spec: input "x": give exactly one of `sampling_rate_hz` or `sidecar`\n'),
    ('root = "."\n[filter]\nrun = ["1"]\n[[input]]\nname = "e"\npattern = "{a}.tsv"\nformat = "events_tsv"\n',
     'error: filter on "run", which the first input\'s pattern does not contain\n'),
])
def test_inspect_dataset_errors_print_nothing_on_stdout(capfd, tmp_path, text, message):
    path = tmp_path / "d.toml"
    if text is not None:
        path.write_text(text)
    message = message.format(path=path)
    code, out, err = run_cli(capfd, "inspect", "--load", str(path))
    assert code == 1 and out == ""
    assert err.startswith(message)
    if message.endswith("\n"):
        assert err == message


# ------------------------------------------------------------------ paths whose names are not UTF-8

# A folder name of bytes that are not UTF-8, the UTF-8 form of a surrogate
# (which no UTF-8 decoder accepts) among them, and how printed lines show it.
ODD_NAME = b"s\xff\xfe-\xed\xa0\x80x"
ODD_SHOWN = "s\ufffd\ufffd-\ufffd\ufffd\ufffdx"


def folder_commands(folder):
    """The command lines, as bytes, that read, write and inspect a study in
    `folder`: inspect, run twice (the second reuses every step), export, and
    two that fail on a missing file."""
    spec = folder + b"/study/dataset.toml"
    pipeline = folder + b"/emd_reconstruct.toml"
    run = [b"run", pipeline, b"--dataset", spec, b"--out", folder + b"/res", b"--workers", b"1"]
    return [
        [b"inspect", spec, b"--load"],
        run,
        run,
        [b"export", folder + b"/res", b"--to", folder + b"/h5"],
        [b"export", folder + b"/res", b"--pipeline", b"emd_band", b"--to", folder + b"/h5-again"],
        [b"run", folder + b"/missing.toml", b"--dataset", spec, b"--out", folder + b"/res"],
        [b"inspect", folder + b"/missing.toml"],
    ]


def through_cli(capfd, args):
    code = quorvane.cli(["quorvane", *map(os.fsdecode, args)])
    out, err = capfd.readouterr()
    return code, out, err


def through_python_dash_m(capfd, args):
    done = subprocess.run([sys.executable, "-m", "quorvane", *args], capture_output=True)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.mark.parametrize("entry", [through_cli, through_python_dash_m], ids=["quorvane.cli", "python -m"])
def test_folder_whose_name_is_not_utf8_works_like_any_other(capfd, tmp_path, twelve, entry):
    """The same commands in a folder named in plain ASCII and in one whose
    name is not UTF-8 give the same outputs, the name shown with U+FFFD, and
    the same files."""
    base = os.fsencode(tmp_path)
    outputs = {}
    for name in (b"plain", ODD_NAME):
        folder = base + b"/" + name
        os.mkdir(folder)
        shutil.copytree(os.fsencode(twelve.parent), folder + b"/study")
        shutil.copy(EXAMPLE_PIPELINE, os.fsdecode(folder + b"/emd_reconstruct.toml"))
        results = []
        for args in folder_commands(folder):
            code, out, err = entry(capfd, args)
            shown = os.fsdecode(base) + "/" + (ODD_SHOWN if name == ODD_NAME else "plain")
            # Progress lines come in the order recordings finish.
            lines = sorted(re.sub(ELAPSED, "T", out).replace(shown, "<folder>").splitlines())
            results.append((code, lines, err.replace(shown, "<folder>")))
        outputs[name] = results
        # What the commands wrote, under the name as given.
        assert sorted(os.listdir(folder + b"/h5/emd_band")) == \
            sorted(f"subject-{s:02d}_task-rest.h5".encode() for s in range(1, 13))
        assert os.listdir(folder + b"/h5-again/emd_band") and os.path.isdir(folder + b"/res/runs/emd_band")
    assert outputs[ODD_NAME] == outputs[b"plain"]
    codes = [code for code, _, _ in outputs[b"plain"]]
    assert codes == [0, 0, 0, 0, 0, 1, 1]
    run_lines = outputs[b"plain"][2][1]
    assert "emd_band: 12 recordings found" in run_lines and "12 succeeded, 0 failed in T. Results: <folder>/res" in run_lines
    assert sum("(2/2 steps cached)" in line for line in run_lines) == 12
    assert outputs[b"plain"][5][2] == "error: reading <folder>/missing.toml: No such file or directory\n"


@pytest.mark.parametrize("args, out, err", [
    # a word that is not UTF-8 in usage errors and help
    ([b"frob\xff"], "", "the subcommand 'frob\ufffd' wasn't recognized\nRun with --help for more information.\n"),
    ([b"-\xff"], "", "the option '-\ufffd' wasn't recognized\nRun with --help for more information.\n"),
    ([b"inspect", b"d\xff.toml", b"--lo\xffad"], "",
     None),  # CLI11's wording, the word shown with U+FFFD
    # a missing file whose name is not UTF-8
    ([b"inspect", b"/nonexistent/d\xff.toml"], "",
     "error: cannot list /nonexistent/d\ufffd.toml: No such file or directory\n"),
    ([b"run", b"/nonexistent/p\xed\xa0\x80.toml", b"--dataset", b"d", b"--out", b"o"], "",
     "error: reading /nonexistent/p\ufffd\ufffd\ufffd.toml: No such file or directory\n"),
])
@pytest.mark.parametrize("entry", [through_cli, through_python_dash_m], ids=["quorvane.cli", "python -m"])
def test_words_that_are_not_utf8_are_shown_with_replacement_characters(capfd, entry, args, out, err):
    code, printed_out, printed_err = entry(capfd, args)
    assert (code, printed_out) == (1, out)
    if err is None:
        assert "--lo\ufffdad" in printed_err and printed_err.endswith("Run with --help for more information.\n")
    else:
        assert printed_err == err


@pytest.mark.parametrize("args, shown", [
    (["quorvane", "inspect", "x\ud800y"], '"x\ufffdy"'),
    (["quorvane", "run", "p.toml", "--dataset", "d.toml", "--out", "\udfff"], '"\ufffd"'),
    (["quorvane", "export", "r", "--pipeline", "a\udcffb\ud800", "--to", "t"], '"a\ufffdb\ufffd"'),
    (["\ud800quorvane", "--help"], '"\ufffdquorvane"'),
])
def test_lone_surrogates_are_refused_without_an_exception(capfd, tmp_path, args, shown):
    """A text holding a surrogate that stands for no byte (the system's
    arguments carry U+DC80 to U+DCFF only) has no name on disk: the command
    refuses it with an error line and runs nothing."""
    os.chdir(tmp_path)
    code = quorvane.cli(args)
    out, err = capfd.readouterr()
    surrogate = next(c for c in "".join(args) if 0xD800 <= ord(c) <= 0xDFFF and not 0xDC80 <= ord(c) <= 0xDCFF)
    assert (code, out) == (1, "")
    assert err == (f"error: the argument {shown} holds the lone surrogate U+{ord(surrogate):04X}, "
                   "which no command-line argument can\n")
    assert os.listdir(tmp_path) == []


# ------------------------------------------------------------------ python -m quorvane and the console script


def test_python_dash_m(tmp_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-m", "quorvane", "--version"], capture_output=True, text=True, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (0, "quorvane 0.2.0\n", "")
    done = subprocess.run([sys.executable, "-m", "quorvane"], capture_output=True, text=True, env=env)
    assert done.returncode == 1 and done.stdout == ""
    assert "Usage: quorvane" in done.stderr
    missing = tmp_path / "p.toml"
    done = subprocess.run([sys.executable, "-m", "quorvane", "run", str(missing), "--dataset", "d", "--out", "o"],
                          capture_output=True, text=True, env=env)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"error: reading {missing}: No such file or directory\n"


@pytest.mark.skipif(shutil.which("quorvane") is None, reason="the quorvane console script is not installed")
def test_installed_console_script(tmp_path, twelve):
    exe = shutil.which("quorvane")
    done = subprocess.run([exe, "--version"], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "quorvane 0.2.0\n", "")
    done = subprocess.run([exe], capture_output=True, text=True)
    assert done.returncode == 1 and done.stdout == "" and "Usage: quorvane" in done.stderr
    done = subprocess.run([exe, "run", "p.toml", "--dataset", "d", "--out", "o", "--shard", "5/4"],
                          capture_output=True, text=True)
    assert done.returncode == 1 and "need 1 <= i <= n, got 5/4" in done.stderr
    done = subprocess.run([exe, "inspect", str(twelve)], capture_output=True, text=True)
    assert done.returncode == 0 and done.stdout.startswith('12 recordings, inputs ["bold", "events"]\n')
    missing = tmp_path / "p.toml"
    done = subprocess.run([exe, "run", str(missing), "--dataset", str(twelve), "--out", str(tmp_path / "o")],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == \
        (1, "", f"error: reading {missing}: No such file or directory\n")
