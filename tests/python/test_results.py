"""Datasets, batch runs and results folders from Python: Dataset,
Pipeline.run_dataset with its progress lines, BatchRun, Results (pipelines,
recordings, manifests, outputs, stack, HDF5 export) and `quorvane export`."""

import builtins
import inspect
import json
import pathlib

import numpy as np
import pytest

import quorvane

h5py = pytest.importorskip("h5py")

REPO = pathlib.Path(__file__).resolve().parents[2]
# The example's two steps (modes, band), on modes that short test signals have.
PIPELINE = """\
[pipeline]
name = "emd_band"
inputs = { bold = "series" }

[[step]]
id = "modes"
op = "emd"
input = "bold"
[step.params]
max_imfs = 6

[[step]]
id = "band"
op = "reconstruct"
input = "modes"
[step.params]
modes = [1, 2]
"""
SUBJECTS = ["01", "02", "03"]


def signal(subject, samples=256):
    t = np.arange(samples) / 64.0
    f = 1.0 + 0.2 * int(subject)
    return np.array([np.sin(2 * np.pi * f * t) + 0.5 * np.sin(2 * np.pi * (9.0 + c) * t) for c in range(3)])


SPEC = """\
root = "data"
[[input]]
name = "bold"
pattern = "sub-{subject}/sub-{subject}_task-{task}.h5"
format = "hdf5"
dataset = "bold"
sampling_rate_hz = 64

[participants]
tables = [{ path = "participants.tsv" }]
"""


@pytest.fixture()
def study(tmp_path):
    for subject in SUBJECTS:
        folder = tmp_path / "data" / f"sub-{subject}"
        folder.mkdir(parents=True)
        with h5py.File(folder / f"sub-{subject}_task-rest.h5", "w") as f:
            f["bold"] = signal(subject)
    (tmp_path / "data" / "participants.tsv").write_text(
        "participant_id\tage\tgroup\n02\t31\tb\n01\t25\ta\n03\tn/a\ta\n")
    spec = tmp_path / "dataset.toml"
    spec.write_text(SPEC)
    return spec


# ------------------------------------------------------------------ Dataset


def test_dataset_recordings_entities_load_and_participants(study, tmp_path):
    dataset = quorvane.Dataset.from_file(study)
    assert dataset.recordings == [f"subject-{s}_task-rest" for s in SUBJECTS]
    assert len(dataset) == 3 and dataset.inputs == ["bold"]
    assert repr(dataset) == 'Dataset(recordings=3, inputs=["bold"])'
    assert dataset.entities("subject-02_task-rest") == {"subject": "02", "task": "rest"}
    loaded = dataset.load("subject-02_task-rest")
    assert list(loaded) == ["bold"]
    assert isinstance(loaded["bold"], quorvane.Series)
    np.testing.assert_array_equal(loaded["bold"].data, signal("02"))
    assert loaded["bold"].sampling_rate == 64.0
    for method in (dataset.entities, dataset.load):
        with pytest.raises(KeyError) as e:
            method("subject-09_task-rest")
        assert e.value.args == ("subject-09_task-rest",)

    participants = dataset.participants
    assert isinstance(participants, quorvane.Participants) and participants is not dataset.participants
    assert participants.subjects == ["01", "02", "03"]
    assert participants.value("02", "age") == "31"

    # The same spec as text: a relative root against `base`, or the current folder.
    same = quorvane.Dataset.from_toml(SPEC, base=tmp_path)
    assert same.recordings == dataset.recordings
    assert len(quorvane.Dataset.from_toml(SPEC.replace("[participants]", "[x]").split("[x]")[0], base=tmp_path / "data")) == 0


def test_dataset_load_returns_events_and_the_channel_table(study, tmp_path):
    (tmp_path / "data" / "sub-01" / "sub-01_task-rest_events.tsv").write_text(
        "onset\tduration\ttrial_type\n2.0\t1.0\tgo\n0.5\t0\tstop\n")
    (tmp_path / "regions.txt").write_text("V1\nV2\nMT\n")
    spec = SPEC.split("[participants]")[0] + (
        '[[input]]\nname = "events"\npattern = "sub-{subject}/sub-{subject}_task-{task}_events.tsv"\n'
        'format = "events_tsv"\n'
        '[channels]\nnames_for = ["bold"]\n[[channels.tables]]\npath = "regions.txt"\nformat = "names"\n')
    dataset = quorvane.Dataset.from_toml(spec, base=tmp_path)
    assert len(dataset) == 3  # the first input's files decide
    assert dataset.inputs == ["bold", "events", "channels"]
    loaded = dataset.load("subject-01_task-rest")
    assert list(loaded) == ["bold", "channels", "events"]  # byte order of the names
    assert isinstance(loaded["events"], quorvane.Events) and isinstance(loaded["channels"], quorvane.ChannelTable)
    assert loaded["events"].labels == ["stop", "go"]
    np.testing.assert_array_equal(loaded["events"].onsets_s, [0.5, 2.0])
    assert loaded["channels"].names == ["V1", "V2", "MT"]
    assert loaded["bold"].labels == ["V1", "V2", "MT"]


def test_dataset_errors(study, tmp_path, monkeypatch):
    with pytest.raises(OSError) as e:
        quorvane.Dataset.from_file(tmp_path / "missing.toml")
    assert type(e.value) is OSError and e.value.args[0].startswith(f"cannot list {tmp_path / 'missing.toml'}: ")
    with pytest.raises(ValueError, match="^cannot read dataset spec: "):
        quorvane.Dataset.from_toml(SPEC + "unknown = 1\n", base=tmp_path)
    with pytest.raises(ValueError, match=r'^invalid pattern "sub-\{subject": '):
        quorvane.Dataset.from_toml(SPEC.replace("sub-{subject}/sub-{subject}_task-{task}.h5", "sub-{subject"),
                                   base=tmp_path)
    with pytest.raises(ValueError) as e:
        quorvane.Dataset.from_toml('filter = { run = ["1"] }\n' + SPEC, base=tmp_path)
    assert e.value.args == ("filter on \"run\", which the first input's pattern does not contain",)
    with pytest.raises(TypeError):
        quorvane.Dataset()
    # A file that cannot be read as the input says: ValueError with the dataset's text.
    with h5py.File(tmp_path / "data" / "sub-01" / "sub-01_task-rest.h5", "w") as f:
        f["other"] = signal("01")
    with pytest.raises(ValueError, match='^input "bold": cannot read dataset "bold": '):
        quorvane.Dataset.from_file(study).load("subject-01_task-rest")
    monkeypatch.chdir(tmp_path)
    assert quorvane.Dataset.from_toml(SPEC).recordings == [f"subject-{s}_task-rest" for s in SUBJECTS]


# ------------------------------------------------------------------ batch runs


def test_run_dataset_prints_one_line_per_recording_and_equals_the_command(study, tmp_path, capfd):
    pipeline = quorvane.Pipeline.from_toml(PIPELINE)
    dataset = quorvane.Dataset.from_file(study)
    batch = pipeline.run_dataset(dataset, tmp_path / "py", workers=2)
    lines = capfd.readouterr().out.splitlines()
    assert sorted(lines) == [f"ok      subject-{s}_task-rest (0/2 steps cached)" for s in SUBJECTS]
    assert batch.succeeded == dataset.recordings and batch.failed == {}
    assert repr(batch) == "BatchRun(succeeded=3, failed=0)"
    assert isinstance(batch.results, quorvane.Results) and batch.results is batch.results

    pipeline_file = tmp_path / "pipeline.toml"
    pipeline_file.write_text(PIPELINE)
    code = quorvane.cli(["quorvane", "run", str(pipeline_file), "--dataset", str(study),
                         "--out", str(tmp_path / "cli")])
    out, _ = capfd.readouterr()
    assert code == 0
    assert sorted(line for line in out.splitlines() if line.startswith("  ")) == ["  " + line for line in sorted(lines)]
    command = quorvane.Results(tmp_path / "cli")
    for recording in dataset.recordings:
        by_python = batch.results.manifest("emd_band", recording)
        by_command = command.manifest("emd_band", recording)
        for a, b in zip(by_python["steps"], by_command["steps"]):
            assert a["outputs"] == b["outputs"]  # content addresses
        np.testing.assert_array_equal(batch.output(recording, "band").data,
                                      command.output("emd_band", recording, "band.signal").data)

    # A rerun into the same folder reuses every kept step.
    again = pipeline.run_dataset(dataset, tmp_path / "py", shard=(2, 2), workers=1)
    assert capfd.readouterr().out == "ok      subject-02_task-rest (2/2 steps cached)\n"
    assert again.succeeded == ["subject-02_task-rest"]


def test_progress_goes_through_print_and_failures_are_listed(study, tmp_path, capfd, monkeypatch):
    with h5py.File(tmp_path / "data" / "sub-03" / "sub-03_task-rest.h5", "w") as f:
        f["bold"] = np.zeros((3, 1))
    pipeline = quorvane.Pipeline.from_toml(PIPELINE)
    dataset = quorvane.Dataset.from_file(study)
    calls = []

    def fake_print(*args, **kwargs):
        calls.append((args, kwargs))
        raise RuntimeError("ignored")

    monkeypatch.setattr(builtins, "print", fake_print)
    batch = pipeline.run_dataset(dataset, tmp_path / "out", workers=1)
    monkeypatch.undo()
    assert [kwargs for _, kwargs in calls] == [{}] * 3
    lines = sorted(args for args, _ in calls)
    assert lines[0] == ('FAILED  subject-03_task-rest: loading failed: input "bold": series needs at least 2 samples, '
                        'got 1',)
    assert lines[1:] == [("ok      subject-01_task-rest (0/2 steps cached)",),
                         ("ok      subject-02_task-rest (0/2 steps cached)",)]
    assert list(batch.failed) == ["subject-03_task-rest"] and batch.succeeded == ["subject-01_task-rest", "subject-02_task-rest"]
    assert repr(batch) == "BatchRun(succeeded=2, failed=1)"

    pipeline.run_dataset(dataset, tmp_path / "quiet", progress=False)
    assert capfd.readouterr().out == ""


def test_run_dataset_argument_checks(study, tmp_path):
    pipeline = quorvane.Pipeline.from_toml(PIPELINE)
    dataset = quorvane.Dataset.from_file(study)
    for shard in [(0, 0), (0, 3), (4, 3)]:
        with pytest.raises(ValueError) as e:
            pipeline.run_dataset(dataset, tmp_path / "never", shard=shard)
        assert e.value.args == (f"shard must be (i, n) with 1 <= i <= n, got ({shard[0]}, {shard[1]})",)
    assert not (tmp_path / "never").exists()
    for kwargs in [{"shard": [1, 2]}, {"workers": "2"}, {"progress": 1}]:
        with pytest.raises(TypeError):
            pipeline.run_dataset(dataset, tmp_path / "never", **kwargs)
    with pytest.raises(TypeError):
        pipeline.run_dataset(str(study), tmp_path / "never")
    with pytest.raises(OverflowError):
        pipeline.run_dataset(dataset, tmp_path / "never", workers=-1)
    other = quorvane.Pipeline.from_toml('[pipeline]\nname = "x"\ninputs = ["bold", "events"]\n')
    with pytest.raises(ValueError) as e:
        other.run_dataset(dataset, tmp_path / "out")
    assert e.value.args == ('pipeline inputs ["bold", "events"] are not all among the inputs the data provides ["bold"]',)
    assert str(inspect.signature(pipeline.run_dataset)) == "(dataset, out, *, shard=None, workers=0, progress=True)"


# ------------------------------------------------------------------ Results


@pytest.fixture()
def results(study, tmp_path):
    quorvane.Pipeline.from_toml(PIPELINE).run_dataset(quorvane.Dataset.from_file(study), tmp_path / "out",
                                                      progress=False)
    return quorvane.Results(tmp_path / "out")


def test_results_lists_reads_and_stacks(results, tmp_path):
    assert results.path == tmp_path / "out" and isinstance(results.path, pathlib.Path)
    assert results.pipelines == ["emd_band"]
    assert repr(results) == f'Results("{tmp_path / "out"}", pipelines=["emd_band"])'
    recordings = results.recordings("emd_band")
    assert recordings == [f"subject-{s}_task-rest" for s in SUBJECTS]
    assert results.recordings("unknown") == []
    manifest = results.manifest("emd_band", recordings[0])
    assert list(manifest) == ["pipeline", "quorvane_version", "inputs", "steps"]
    on_disk = json.loads((tmp_path / "out" / "runs" / "emd_band" / f"{recordings[0]}.json").read_text())
    assert manifest == on_disk

    modes = results.output("emd_band", recordings[0], "modes")
    assert isinstance(modes, quorvane.Decomposition)
    band = results.output("emd_band", recordings[0], "band.signal")
    np.testing.assert_allclose(band.data, modes.modes[1:3].sum(axis=0), rtol=0, atol=1e-12)

    names, stacked = results.stack("emd_band", "band")
    assert names == recordings and stacked.shape == (3, 3, 256)
    for i, recording in enumerate(recordings):
        np.testing.assert_array_equal(stacked[i], results.output("emd_band", recording, "band").data)

    new = quorvane.Results(tmp_path / "fresh" / "folder")
    assert new.pipelines == [] and repr(new).endswith("pipelines=[])")


def test_results_errors(results, tmp_path):
    recording = results.recordings("emd_band")[0]
    cases = [
        (lambda: results.manifest("emd_band", "nobody"), KeyError,
         'no run for recording "nobody" of pipeline "emd_band"'),
        (lambda: results.output("emd_band", recording, "nothing"), KeyError,
         'no output "nothing"; outputs are ["band.signal", "modes.modes"]'),
        (lambda: results.stack("unknown", "band"), ValueError, "need at least one array to stack"),
    ]
    for call, exception, text in cases:
        with pytest.raises(exception) as e:
            call()
        assert type(e.value) is exception and e.value.args == (text,)
    # Unequal shapes: one recording's saved output replaced by a shorter one.
    with pytest.raises(TypeError):
        results.output("emd_band", recording, 3)
    with pytest.raises(RuntimeError, match="^artifact store failed: "):
        (tmp_path / "blocked").write_text("")
        quorvane.Results(tmp_path / "blocked")


def test_stack_refuses_unequal_shapes_and_kinds_without_one_array(tmp_path):
    folder = tmp_path / "data"
    for subject, samples in [("01", 256), ("02", 200)]:
        (folder / f"sub-{subject}").mkdir(parents=True)
        with h5py.File(folder / f"sub-{subject}" / f"sub-{subject}_task-rest.h5", "w") as f:
            f["bold"] = signal(subject, samples)
    spec = tmp_path / "dataset.toml"
    spec.write_text(SPEC.split("[participants]")[0])
    batch = quorvane.Pipeline.from_toml(PIPELINE).run_dataset(quorvane.Dataset.from_file(spec), tmp_path / "out",
                                                              progress=False)
    with pytest.raises(ValueError) as e:
        batch.results.stack("emd_band", "band")
    assert e.value.args == ('recording "subject-02_task-rest" has shape [3, 200], the first had [3, 256]; '
                            "stacking needs equal shapes",)


# ------------------------------------------------------------------ export


def check_export_file(path, results, recording):
    with h5py.File(path, "r") as f:
        # Fixed-length texts come back from h5py as bytes.
        assert f.attrs["recording"] == recording.encode()
        assert f.attrs["pipeline"] == b"emd_band"
        assert json.loads(f.attrs["manifest"]) == results.manifest("emd_band", recording)
        assert list(f) == ["modes", "band"]
        modes = results.output("emd_band", recording, "modes")
        group = f["modes/modes"]
        assert group.attrs["kind"] == b"decomposition"
        np.testing.assert_array_equal(group["modes"][()], modes.modes)
        np.testing.assert_array_equal(group["centre_frequencies_hz"][()], modes.centre_frequencies_hz)
        assert group.attrs["sampling_rate_hz"] == 64.0
        assert [x.decode() for x in group["labels"][()]] == ["ch0", "ch1", "ch2"]
        signal_group = f["band/signal"]
        assert signal_group.attrs["kind"] == b"series"
        np.testing.assert_array_equal(signal_group["data"][()], results.output("emd_band", recording, "band").data)


def test_export_hdf5_and_the_export_command(results, tmp_path, capfd):
    written = results.export_hdf5("emd_band", tmp_path / "h5")
    recordings = results.recordings("emd_band")
    assert written == [tmp_path / "h5" / f"{r}.h5" for r in recordings]
    assert all(isinstance(p, pathlib.Path) for p in written)
    for path, recording in zip(written, recordings):
        check_export_file(path, results, recording)
    assert results.export_hdf5("unknown", tmp_path / "none") == [] and (tmp_path / "none").is_dir()

    code = quorvane.cli(["quorvane", "export", str(results.path), "--to", str(tmp_path / "cli")])
    out, err = capfd.readouterr()
    assert (code, err) == (0, "")
    assert out == f"emd_band: 3 files in {tmp_path / 'cli' / 'emd_band'}\n"
    for recording in recordings:
        check_export_file(tmp_path / "cli" / "emd_band" / f"{recording}.h5", results, recording)
    code = quorvane.cli(["quorvane", "export", str(results.path), "--pipeline", "other", "--to", str(tmp_path / "cli")])
    assert code == 0 and capfd.readouterr().out == f"other: 0 files in {tmp_path / 'cli' / 'other'}\n"

    # Not a results folder: refused before anything is created.
    code = quorvane.cli(["quorvane", "export", str(tmp_path / "nothing"), "--to", str(tmp_path / "x")])
    out, err = capfd.readouterr()
    assert (code, out) == (1, "")
    assert err == f"error: {tmp_path / 'nothing'} is not a results folder (no runs/)\n"
    assert not (tmp_path / "nothing").exists() and not (tmp_path / "x").exists()
    (tmp_path / "empty" / "runs").mkdir(parents=True)
    code = quorvane.cli(["quorvane", "export", str(tmp_path / "empty"), "--to", str(tmp_path / "x")])
    assert (code, capfd.readouterr()) == (0, ("", ""))
    code = quorvane.cli(["quorvane", "export", str(results.path)])
    assert code == 1 and "--to" in capfd.readouterr().err
    with pytest.raises(OSError) as e:
        (tmp_path / "file").write_text("")
        results.export_hdf5("emd_band", tmp_path / "file" / "sub")
    assert type(e.value) is OSError and e.value.args[0].startswith(f"{tmp_path / 'file' / 'sub'}: ")


def test_transient_outputs_are_refused_and_left_out_of_the_export(study, tmp_path):
    transient = PIPELINE.replace('op = "emd"\n', 'op = "emd"\nkeep = false\n')
    batch = quorvane.Pipeline.from_toml(transient).run_dataset(quorvane.Dataset.from_file(study), tmp_path / "out",
                                                               progress=False)
    recording = batch.succeeded[0]
    with pytest.raises(ValueError) as e:
        batch.output(recording, "modes")
    assert e.value.args == ('step "modes" has keep = false, so its output "modes" was not stored',)
    written = batch.results.export_hdf5("emd_band", tmp_path / "h5")
    with h5py.File(written[0], "r") as f:
        assert list(f) == ["modes", "band"]
        assert list(f["modes"]) == []  # never stored, so not exported
        assert list(f["band"]) == ["signal"]
