"""NIfTI inputs that declare more data than memory holds, and files the
imaging library refuses.

Tiny files (a gzip member of the header, then members of zeros) declare
images of gigabytes. Each case runs in a child process whose address space is
limited to what it has mapped after the imports plus LIMIT bytes, with a time
limit: the reader must refuse the image by name before allocating for it,
keep its peak resident memory small, and finish quickly. Batch runs with such
a file keep the good recordings and print FAILED lines naming the file.

Bad files of every kind (gzip named .nii, plain named .nii.gz, truncated or
damaged headers, a header whose image file is missing, a folder) are refused
with the reader's error while standard error stays empty: the library's own
lines never reach it.
"""

import gzip
import os
import pathlib
import shutil
import struct
import subprocess
import sys

import pytest
from child_memory import PRELUDE
from test_hostile_inputs import READ_NIFTI  # prints what read_nifti(run, [atlas]) raises

REPO = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = REPO / "tests" / "data" / "dataset"
BOLD = FIXTURES / "bold_sform.nii"
ATLAS = FIXTURES / "atlas_small.nii"

GiB = 1 << 30
LIMIT = GiB  # address space a child may map beyond what its imports mapped
TIMEOUT = 60

# Sets the address-space limit, runs the given code (which prints its
# outcome) and prints how far the peak resident memory rose meanwhile.
CHILD = PRELUDE + """
import sys
import quorvane

limit_address_space({limit}, hard=resource.RLIM_INFINITY)
before = status("VmHWM")
{code}
print(f"rise {{status('VmHWM') - before}}")
"""

RUN_COMMAND = """
code = quorvane.cli(["quorvane", "run", sys.argv[1], "--dataset", sys.argv[2], "--out", sys.argv[3],
                     "--workers", "1"])
print(f"exit {code}")
"""

UINT8, INT16, INT32, FLOAT32, UINT16 = 2, 4, 8, 16, 512
BITS = {UINT8: 8, INT16: 16, INT32: 32, FLOAT32: 32, UINT16: 16}
DTYPE_CHAR = {UINT8: "B", INT16: "h", INT32: "i", FLOAT32: "f", UINT16: "H"}


def header(dims, datatype, *, magic=b"n+1\0"):
    """A little-endian NIfTI-1 header (348 bytes) and the 4-byte extender:
    identity sform, 1 mm voxels, seconds as the time unit."""
    h = bytearray(352)
    struct.pack_into("<i", h, 0, 348)
    struct.pack_into("<8h", h, 40, len(dims), *dims, *([0] * (7 - len(dims))))
    struct.pack_into("<hh", h, 70, datatype, BITS[datatype])
    struct.pack_into("<8f", h, 76, 1.0, 1.0, 1.0, 1.0, 2.0, 0.0, 0.0, 0.0)
    struct.pack_into("<f", h, 108, 352.0)
    struct.pack_into("<B", h, 123, 10)  # millimetres and seconds
    struct.pack_into("<hh", h, 252, 1, 1)  # qform and sform codes
    struct.pack_into("<4f", h, 280, 1, 0, 0, 0)
    struct.pack_into("<4f", h, 296, 0, 1, 0, 0)
    struct.pack_into("<4f", h, 312, 0, 0, 1, 0)
    h[344:348] = magic
    return bytes(h)


def data_bytes(dims, datatype):
    n = BITS[datatype] // 8
    for d in dims:
        n *= d
    return n


ZEROS = 16 << 20
ZERO_MEMBER = gzip.compress(bytes(ZEROS), 9)


def write_declared(path, dims, datatype):
    """A gzip-compressed image of zeros declaring `dims`: one member for the
    header, members of zeros for the data (a reader takes the members as one
    stream), a few kilobytes per gigabyte."""
    size = data_bytes(dims, datatype)
    with open(path, "wb") as f:
        f.write(gzip.compress(header(dims, datatype)))
        for _ in range(size // ZEROS):
            f.write(ZERO_MEMBER)
        f.write(gzip.compress(bytes(size % ZEROS)))
    return path


def write_plain(path, dims, datatype, values):
    with open(path, "wb") as f:
        f.write(header(dims, datatype))
        f.write(struct.pack(f"<{len(values)}{DTYPE_CHAR[datatype]}", *values))
    return path


def run_child(code, *args):
    try:
        child = subprocess.run([sys.executable, "-c", CHILD.format(limit=LIMIT, code=code), *map(str, args)],
                               capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not finish in time")
    lines = child.stdout.splitlines()
    assert child.returncode == 0 and lines and lines[-1].startswith("rise "), child.stdout + child.stderr
    return child, lines[:-1], int(lines[-1].split()[1])


# (case, what the huge file is, its dims, data type, the expected reason;
# "{path}" is the file named by the error)
DECLARED = [
    ("atlas of uint8 labels", "atlas", [1024, 1024, 1024], UINT8, "image of shape [1024, 1024, 1024]"),
    ("atlas of int16 labels, fourth axis 1", "atlas", [1024, 1024, 512, 1], INT16,
     "image of shape [1024, 1024, 512, 1]"),
    ("atlas of float32 labels", "atlas", [1024, 1024, 300], FLOAT32, "image of shape [1024, 1024, 300]"),
    ("run of huge volumes", "bold", [2048, 2048, 256, 2], INT16, "image of shape [2048, 2048, 256, 2]"),
    ("run whose grid cannot be mapped", "bold", [1024, 1024, 160, 1], UINT8, "image of shape [1024, 1024, 160, 1]"),
]


@pytest.mark.parametrize("which, dims, datatype, reason", [c[1:] for c in DECLARED], ids=[c[0] for c in DECLARED])
def test_declared_sizes_are_refused_naming_the_file(tmp_path, which, dims, datatype, reason):
    huge = write_declared(tmp_path / f"{which}.nii.gz", dims, datatype)
    assert huge.stat().st_size < 8 << 20
    bold, atlas = (huge, ATLAS) if which == "bold" else (BOLD, huge)
    child, lines, rise = run_child(READ_NIFTI, bold, atlas)
    assert lines == [f"ValueError: {huge}: {reason} does not fit in memory"], child.stdout + child.stderr
    assert child.stderr == ""
    assert rise < 64 << 20


def test_region_means_too_large_are_refused_naming_the_run(tmp_path):
    # 65535 regions (every uint16 value but 0) over 32767 time points:
    # 17 GB of means from a few megabytes of files.
    grid = [64, 64, 16]
    atlas = write_plain(tmp_path / "labels.nii", grid, UINT16, list(range(65536)))
    bold = write_declared(tmp_path / "bold.nii.gz", grid + [32767], UINT8)
    child, lines, rise = run_child(READ_NIFTI, bold, atlas)
    assert lines == [f"ValueError: {bold}: region means of shape [65535, 32767] do not fit in memory"], child.stdout
    assert child.stderr == ""
    assert rise < 64 << 20


SPEC = """root = "data"
[[input]]
name = "bold"
pattern = "sub-{{subject}}/bold.nii.gz"
format = "nifti"
atlases = ["{atlas}"]
sampling_rate_hz = 0.5
{extra}"""

EVENTS = """[[input]]
name = "events"
pattern = "sub-{subject}/events.tsv"
format = "events_tsv"
"""


def study(tmp_path, atlas="atlases/small.nii", extra=""):
    for subject in ("01", "02", "03"):
        folder = tmp_path / "data" / f"sub-{subject}"
        folder.mkdir(parents=True)
        (folder / "bold.nii.gz").write_bytes(gzip.compress(BOLD.read_bytes()))
        (folder / "events.tsv").write_text("onset\tduration\ttrial_type\n1\t1\ta\n")
    (tmp_path / "atlases").mkdir()
    shutil.copy(ATLAS, tmp_path / "atlases" / "small.nii")
    (tmp_path / "dataset.toml").write_text(SPEC.format(atlas=atlas, extra=extra))
    (tmp_path / "pipeline.toml").write_text('[pipeline]\nname = "inputs_only"\ninputs = ["bold"]\n')
    return tmp_path


def run_batch(root):
    child, lines, rise = run_child(RUN_COMMAND, root / "pipeline.toml", root / "dataset.toml", root / "results")
    assert "Traceback" not in child.stdout + child.stderr
    stored = sorted(p.stem for p in (root / "results" / "runs" / "inputs_only").glob("*.json"))
    return child.stdout, stored, rise


def test_batch_keeps_the_good_recordings_beside_a_huge_run(tmp_path):
    root = study(tmp_path)
    huge = write_declared(root / "data" / "sub-02" / "bold.nii.gz", [2048, 2048, 256, 2], INT16)
    out, stored, rise = run_batch(root)
    assert "exit 2" in out
    assert (f'  FAILED  subject-02: loading failed: input "bold": {huge}: image of shape [2048, 2048, 256, 2] '
            "does not fit in memory\n") in out
    assert out.count("FAILED") == 1
    assert stored == ["subject-01", "subject-03"]
    assert rise < 64 << 20


def test_batch_with_a_huge_atlas_names_it_for_every_recording(tmp_path):
    root = study(tmp_path, atlas="atlases/huge.nii.gz")
    huge = write_declared(root / "atlases" / "huge.nii.gz", [1024, 1024, 1024], UINT8)
    out, stored, rise = run_batch(root)
    assert "exit 2" in out
    for subject in ("01", "02", "03"):
        # The refusal names the atlas; the recording's own file follows.
        bold = root / "data" / f"sub-{subject}" / "bold.nii.gz"
        assert (f'  FAILED  subject-{subject}: loading failed: input "bold": {huge}: '
                f'image of shape [1024, 1024, 1024] does not fit in memory (input "bold": {bold})\n') in out
    assert stored == []
    assert rise < 64 << 20


def test_an_input_too_large_to_load_names_the_input_and_its_file(tmp_path):
    # An events file of 4 GiB (sparse) cannot be read into the limited
    # address space: it is refused before it is read, naming the file.
    root = study(tmp_path, extra=EVENTS)
    big = root / "data" / "sub-03" / "events.tsv"
    with open(big, "r+b") as f:
        f.truncate(4 * GiB)
    out, stored, rise = run_batch(root)
    assert "exit 2" in out
    assert (f'  FAILED  subject-03: loading failed: input "events": events file {big}: '
            "too large to hold in memory\n") in out, out
    assert stored == ["subject-01", "subject-02"]
    assert rise < 64 << 20


# Files the imaging library refuses, each as the run and as the atlas.
GOOD = BOLD.read_bytes()


def patched(*edits):
    """The fixture run with (offset, struct format, value) edits."""
    def make(path):
        b = bytearray(GOOD)
        for offset, fmt, value in edits:
            struct.pack_into(fmt, b, offset, value)
        path.write_bytes(bytes(b))
    return make


def header_pair(write_image):
    def make(path):
        hdr = bytearray(GOOD[:348])
        hdr[344:348] = b"ni1\0"
        struct.pack_into("<f", hdr, 108, 0.0)
        path.with_suffix(".hdr").write_bytes(bytes(hdr))
        if write_image:
            path.with_suffix(".img").write_bytes(GOOD[352:])
    return make


# (case, file name, how it is made, the reason the error gives)
UNREADABLE = "not a readable NIfTI-1 image"
QUIET = [
    ("gzip named .nii", "x.nii", lambda p: p.write_bytes(gzip.compress(GOOD)), UNREADABLE),
    ("gzip of a damaged header named .nii.gz", "x.nii.gz",
     lambda p: p.write_bytes(gzip.compress(GOOD[:40] + b"\xff\x7f" + GOOD[42:])), UNREADABLE),
    ("truncated header", "x.nii", lambda p: p.write_bytes(GOOD[:200]), UNREADABLE),
    ("empty file", "x.nii", lambda p: p.write_bytes(b""), UNREADABLE),
    ("sizeof_hdr 340", "x.nii", patched((0, "<i", 340)), "cannot read the NIfTI-1 image data"),
    ("dim[0] 9", "x.nii", patched((40, "<h", 9)), UNREADABLE),
    ("dim[0] bad in both byte orders", "x.nii", patched((40, "<h", 0x0909)), UNREADABLE),
    ("dim[0] 0 and sizeof_hdr 0", "x.nii", patched((40, "<h", 0), (0, "<i", 0)), UNREADABLE),
    ("big-endian header with a bad dimension", "x.nii",
     patched((0, ">i", 348), (40, ">h", 4), (42, ">h", -3)), UNREADABLE),
    ("negative dimension", "x.nii", patched((42, "<h", -3)), UNREADABLE),
    ("zero dimension", "x.nii", patched((44, "<h", 0)), UNREADABLE),
    ("unknown data type", "x.nii", patched((70, "<h", 1234)), UNREADABLE),
    ("binary data type", "x.nii", patched((70, "<h", 1)), UNREADABLE),
    ("unknown data type 0", "x.nii", patched((70, "<h", 0)), "cannot read the NIfTI-1 image data"),
    ("data type without a size", "x.nii", patched((70, "<h", 255)), "cannot read the NIfTI-1 image data"),
    ("dim[0] 0 and a negative first dimension", "x.nii", patched((40, "<h", 0), (42, "<h", -3)),
     "cannot read the NIfTI-1 image data"),
    ("ASCII header", "x.nii", lambda p: p.write_bytes(b"<nifti_image\n" + GOOD[13:]), UNREADABLE),
    ("later NIfTI version", "x.nii", patched((344, "4s", b"n+2\0")), UNREADABLE),
]


@pytest.mark.parametrize("name, make, reason", [c[1:] for c in QUIET], ids=[c[0] for c in QUIET])
@pytest.mark.parametrize("role", ["run", "atlas"])
def test_the_library_prints_nothing(tmp_path, role, name, make, reason):
    path = tmp_path / name
    make(path)
    bold, atlas = (path, ATLAS) if role == "run" else (BOLD, path)
    child, lines, _ = run_child(READ_NIFTI, bold, atlas)
    assert child.stderr == ""
    assert lines == [f"ValueError: {path}: {reason}"]


# Files the library is asked about through their names.
ELSEWHERE = [
    ("missing file", lambda p: p / "absent.nii", "No such file or directory"),
    ("folder", lambda p: (p / "folder.nii").mkdir() or p / "folder.nii", "Is a directory"),
    ("header without its image", lambda p: header_pair(False)(p / "pair.nii") or p / "pair.hdr", None),
    ("header with its image", lambda p: header_pair(True)(p / "pair.nii") or p / "pair.hdr", "read"),
    ("plain named .nii.gz", lambda p: (p / "plain.nii.gz").write_bytes(GOOD) and p / "plain.nii.gz", "read"),
]


@pytest.mark.parametrize("make, reason", [c[1:] for c in ELSEWHERE], ids=[c[0] for c in ELSEWHERE])
def test_the_library_prints_nothing_for_named_files(tmp_path, make, reason):
    path = make(tmp_path)
    child, lines, _ = run_child(READ_NIFTI, path, ATLAS)
    assert child.stderr == ""
    if reason == "read":
        assert lines == ["read"]
    elif reason is None:
        assert lines == [f"ValueError: {path.with_suffix('.img')}: No such file or directory"]
    else:
        assert lines == [f"ValueError: {path}: {reason}"]


def test_the_library_prints_nothing_in_a_batch(tmp_path):
    root = study(tmp_path)
    bad = root / "data" / "sub-02" / "bold.nii.gz"
    bad.write_bytes(GOOD)  # plain bytes, read as they are
    worse = root / "data" / "sub-03" / "bold.nii.gz"
    b = bytearray(GOOD)
    struct.pack_into("<h", b, 70, 1234)
    worse.write_bytes(gzip.compress(bytes(b)))
    child, lines, _ = run_child(RUN_COMMAND, root / "pipeline.toml", root / "dataset.toml", root / "results")
    assert child.stderr == ""
    assert f'  FAILED  subject-03: loading failed: input "bold": {worse}: {UNREADABLE}' in child.stdout
    assert "exit 2" in child.stdout
