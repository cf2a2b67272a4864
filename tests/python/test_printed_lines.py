"""Names on disk cannot forge printed lines.

Recording ids and entity values come from folder names, and error texts
carry paths; Linux allows any byte but '/' and NUL in a name. Every line
that `quorvane run`, `quorvane inspect`, `quorvane export` and the progress
printer of `Pipeline.run_dataset` write shows the control characters inside
it escaped (\\n, \\r, \\t, \\u{1b}, ...), and the line and paragraph
separators, bidirectional controls and invisible spaces too (\\u{2028},
\\u{202e}, \\u{feff}, ...), so each recording prints exactly one line, also
for readers that split lines by Unicode's rules, and a name can neither
start a "FAILED" line of its own, nor reorder or hide part of a line, nor
send the terminal an escape sequence. Letters, accents and emoji print as
they are.

Every case runs in a child process with a time limit.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SERIES = REPO / "tests" / "data" / "dataset" / "series.h5"

DATASET = """root = "data"
[[input]]
name = "ts"
pattern = "sub-{subject}/ts.h5"
format = "hdf5"
dataset = "cbt"
sampling_rate_hz = 10
"""
PIPELINE = '[pipeline]\nname = "inputs_only"\ninputs = ["ts"]\n'

RUN_DATASET = """
import sys, quorvane
dataset = quorvane.Dataset.from_file(sys.argv[1])
pipeline = quorvane.Pipeline.from_toml(open(sys.argv[2]).read())
pipeline.run_dataset(dataset, sys.argv[3], workers=2)
"""

# A control character in UTF-8 output: C0 other than the line end, DEL, C1.
CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")
# A character that splits, reorders or hides part of a line.
DISGUISE = re.compile("[\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u200b\ufeff]")

# (case, subject value of the forged folder, as it shows in a line, whether
# the recording's file is broken so that its error text names the path)
FORGED = [
    ("line feed", "a\nFAILED  fake", "a\\nFAILED  fake", False),
    ("carriage return", "a\r  FAILED  fake", "a\\r  FAILED  fake", False),
    ("escape sequence", "a\x1b[1A\x1b[2K  FAILED  fake", "a\\u{1b}[1A\\u{1b}[2K  FAILED  fake", False),
    ("tab", "a\tb", "a\\tb", False),
    ("delete", "a\x7fb", "a\\u{7f}b", False),
    ("C1 controls", "a\x85FAILED\x9b2J", "a\\u{85}FAILED\\u{9b}2J", False),
    ("path with a line feed in an error text", "b\nFAILED  x", "b\\nFAILED  x", True),
    ("escape sequence in an error text", "b\x1b[2K", "b\\u{1b}[2K", True),
]

# Characters that are no controls but split a line for readers that follow
# Unicode's line breaks (str.splitlines), reorder it in bidirectional layout,
# or hide in it; each is shown as \u{...} like a control.
DISGUISES = [
    ("\u2028", "line separator"), ("\u2029", "paragraph separator"),
    ("\u061c", "Arabic letter mark"), ("\u200e", "left-to-right mark"), ("\u200f", "right-to-left mark"),
    ("\u202a", "left-to-right embedding"), ("\u202b", "right-to-left embedding"),
    ("\u202c", "pop directional formatting"), ("\u202d", "left-to-right override"),
    ("\u202e", "right-to-left override"), ("\u2066", "left-to-right isolate"), ("\u2067", "right-to-left isolate"),
    ("\u2068", "first strong isolate"), ("\u2069", "pop directional isolate"),
    ("\u200b", "zero width space"), ("\ufeff", "zero width no-break space"),
]
FORGED += [(name, f"a{c}  FAILED  x", f"a\\u{{{ord(c):x}}}  FAILED  x", False) for c, name in DISGUISES]
FORGED += [
    ("line separator in an error text", "b\u2028FAILED  x", "b\\u{2028}FAILED  x", True),
    ("right-to-left override in an error text", "b\u202eliaf", "b\\u{202e}liaf", True),
]
# Letters of every script, accents, emoji and the joiners inside emoji and
# words print as they are.
FORGED += [
    ("accented letter", "caf\u00e9", "caf\u00e9", False),
    ("combining accent", "cafe\u0301", "cafe\u0301", False),
    ("Japanese", "\u65e5\u672c", "\u65e5\u672c", False),
    ("emoji", "\U0001f9e0", "\U0001f9e0", False),
    ("emoji sequence with a zero width joiner", "\U0001f469\u200d\U0001f52c", "\U0001f469\u200d\U0001f52c", False),
    ("Persian word with a zero width non-joiner", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",
     "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645", False),
    ("accented letter in an error text", "\u00e9t\u00e9", "\u00e9t\u00e9", True),
]


def make_study(root, forged, broken):
    """A dataset of two recordings: subject 01 and the forged one."""
    for value in ("01", forged):
        folder = root / "data" / f"sub-{value}"
        folder.mkdir(parents=True)
        if broken and value == forged:
            (folder / "ts.h5").write_text("not an HDF5 file\n")
        else:
            shutil.copy(SERIES, folder / "ts.h5")
    (root / "dataset.toml").write_text(DATASET)
    (root / "pipeline.toml").write_text(PIPELINE)
    return root


def command(*args):
    return subprocess.run([sys.executable, "-m", "quorvane", *map(str, args)], capture_output=True, timeout=60)


def lines_of(output):
    """The lines of a child's output, which must end with a line end and
    hold no control character but the line ends, and which split into the
    same lines by Unicode's rules."""
    assert output.endswith(b"\n")
    assert CONTROL.search(output) is None, output
    assert DISGUISE.search(output.decode()) is None, output
    lines = output.decode().split("\n")[:-1]
    assert output.decode().splitlines() == lines
    return lines


def failed_count(lines):
    return sum(line.lstrip(" ").startswith("FAILED") for line in lines)


def assert_progress(lines, shown, broken, indent):
    """The two progress lines, in either order: subject 01's, and the forged
    recording's, whose error text names its file when it failed."""
    good = f"{indent}ok      subject-01 (0/0 steps cached)"
    assert good in lines
    forged = lines[1 - lines.index(good)]
    if broken:
        assert forged.startswith(f"{indent}FAILED  subject-{shown}: loading failed: "), forged
        assert f"/data/sub-{shown}/ts.h5" in forged
    else:
        assert forged == f"{indent}ok      subject-{shown} (0/0 steps cached)"


@pytest.mark.parametrize("forged, shown, broken", [c[1:] for c in FORGED], ids=[c[0] for c in FORGED])
def test_run_prints_one_escaped_line_per_recording(tmp_path, forged, shown, broken):
    study = make_study(tmp_path, forged, broken)
    child = command("run", study / "pipeline.toml", "--dataset", study / "dataset.toml", "--out", study / "results")
    assert child.stderr == b""
    assert child.returncode == (2 if broken else 0)
    lines = lines_of(child.stdout)
    assert len(lines) == 4, lines
    assert lines[0] == "inputs_only: 2 recordings found"
    assert re.fullmatch(rf"{2 - broken} succeeded, {int(broken)} failed in \S+\. Results: {re.escape(str(study))}/results",
                        lines[3])
    assert_progress(lines[1:3], shown, broken, "  ")
    assert failed_count(lines) == int(broken)


@pytest.mark.parametrize("forged, shown, broken", [c[1:] for c in FORGED], ids=[c[0] for c in FORGED])
def test_run_dataset_prints_one_escaped_line_per_recording(tmp_path, forged, shown, broken):
    study = make_study(tmp_path, forged, broken)
    child = subprocess.run([sys.executable, "-c", RUN_DATASET, str(study / "dataset.toml"),
                            str(study / "pipeline.toml"), str(study / "results")], capture_output=True, timeout=60)
    assert child.returncode == 0, child.stderr
    lines = lines_of(child.stdout)
    assert len(lines) == 2, lines
    assert_progress(lines, shown, broken, "")
    assert failed_count(lines) == int(broken)


@pytest.mark.parametrize("forged, shown, broken", [c[1:] for c in FORGED], ids=[c[0] for c in FORGED])
def test_inspect_prints_escaped_entity_values(tmp_path, forged, shown, broken):
    study = make_study(tmp_path, forged, broken)
    child = command("inspect", study / "dataset.toml", "--load")
    assert (child.returncode, child.stderr) == (0, b"")
    assert lines_of(child.stdout) == [
        '2 recordings, inputs ["ts"]',
        f"  subject: 2 values: 01, {shown}",
        "first recording subject-01:",
        "  ts: 3 channels x 50 samples at 10 Hz (5.0 s)",
    ]


@pytest.mark.parametrize("forged, shown, broken", [c[1:] for c in FORGED], ids=[c[0] for c in FORGED])
def test_inspect_load_of_a_forged_first_recording(tmp_path, forged, shown, broken):
    study = make_study(tmp_path, forged, broken)
    shutil.rmtree(study / "data" / "sub-01")
    child = command("inspect", study / "dataset.toml", "--load")
    head = ['1 recordings, inputs ["ts"]', f"  subject: 1 values: {shown}"]
    if broken:
        # The load fails: one error line naming the file.
        assert child.returncode == 1
        assert lines_of(child.stdout) == head
        error = lines_of(child.stderr)
        assert len(error) == 1 and error[0].startswith("error: ") and f"/data/sub-{shown}/ts.h5" in error[0]
    else:
        assert (child.returncode, child.stderr) == (0, b"")
        assert lines_of(child.stdout) == head + [f"first recording subject-{shown}:",
                                                 "  ts: 3 channels x 50 samples at 10 Hz (5.0 s)"]


def test_name_that_is_not_utf8_shows_replacement_characters(tmp_path):
    study = make_study(tmp_path, "02", False)
    shutil.rmtree(study / "data" / "sub-02")
    os.mkdir(os.fsencode(study / "data") + b"/sub-a\xff\x9b2J")
    shutil.copy(SERIES, os.fsencode(study / "data") + b"/sub-a\xff\x9b2J/ts.h5")
    child = command("inspect", study / "dataset.toml")
    assert (child.returncode, child.stderr) == (0, b"")
    assert lines_of(child.stdout)[1] == "  subject: 2 values: 01, a\ufffd\ufffd2J"


# The command's other lines: error lines, the totals line, export's lines and
# usage errors, with a line feed inside a path or a word of the command line.
def test_error_line_of_an_unreadable_pipeline(tmp_path):
    child = command("run", tmp_path / "no\nFAILED  such.toml", "--dataset", tmp_path / "d.toml",
                    "--out", tmp_path / "out")
    assert (child.returncode, child.stdout) == (1, b"")
    error = lines_of(child.stderr)
    assert len(error) == 1
    assert error[0].startswith(f"error: reading {tmp_path}/no\\nFAILED  such.toml: ")


def test_first_and_totals_lines_show_names_escaped(tmp_path):
    study = make_study(tmp_path, "02", False)
    (study / "pipeline.toml").write_text(PIPELINE.replace('"inputs_only"', '"inputs\\nFAILED  only"'))
    out = study / "res\nFAILED  x"
    child = command("run", study / "pipeline.toml", "--dataset", study / "dataset.toml", "--out", out)
    assert (child.returncode, child.stderr) == (0, b"")
    lines = lines_of(child.stdout)
    assert len(lines) == 4 and failed_count(lines) == 0
    assert lines[0] == "inputs\\nFAILED  only: 2 recordings found"
    assert lines[3].endswith(f". Results: {study}/res\\nFAILED  x")
    assert (out / "runs").is_dir()


def test_export_lines_and_errors(tmp_path):
    study = make_study(tmp_path, "02", False)
    assert command("run", study / "pipeline.toml", "--dataset", study / "dataset.toml",
                   "--out", study / "results").returncode == 0
    child = command("export", study / "results", "--pipeline", "p\nFAILED  q", "--to", study / "h5")
    assert (child.returncode, child.stderr) == (0, b"")
    assert lines_of(child.stdout) == [f"p\\nFAILED  q: 0 files in {study}/h5/p\\nFAILED  q"]

    child = command("export", study / "res\nFAILED  x", "--to", study / "h5")
    assert (child.returncode, child.stdout) == (1, b"")
    assert lines_of(child.stderr) == [f"error: {study}/res\\nFAILED  x is not a results folder (no runs/)"]


@pytest.mark.parametrize("args, first_line", [
    (["foo\nFAILED  x"], "the subcommand 'foo\\nFAILED  x' wasn't recognized"),
    (["inspect", "d.toml", "--load", "extra\x1b[2K"], None),
])
def test_usage_errors_quote_arguments_escaped(args, first_line):
    child = command(*args)
    assert (child.returncode, child.stdout) == (1, b"")
    error = lines_of(child.stderr)
    assert len(error) == 2 and error[1] == "Run with --help for more information."
    if first_line is not None:
        assert error[0] == first_line
    else:
        assert "extra\\u{1b}[2K" in error[0]


def test_run_dataset_lines_never_run_together(tmp_path):
    """`print` writes a line and its end separately; lines printed from
    several workers at once still come out whole, one per recording."""
    study = make_study(tmp_path, "02", False)
    for subject in range(3, 81):
        shutil.copytree(study / "data" / "sub-02", study / "data" / f"sub-{subject:02d}")
    child = subprocess.run([sys.executable, "-c", RUN_DATASET.replace("workers=2", "workers=8"),
                            str(study / "dataset.toml"), str(study / "pipeline.toml"), str(study / "results")],
                           capture_output=True, timeout=60)
    assert child.returncode == 0, child.stderr
    lines = lines_of(child.stdout)
    assert sorted(lines) == [f"ok      subject-{subject:02d} (0/0 steps cached)" for subject in range(1, 81)]
