"""read_hdf5 reads the file it opened, or refuses: the file is opened once,
the reader process is handed that open file, and values that lie in the file
as they are are read from it too. A name that comes to lead to another file
(an atomic save renaming a new file over it), a removed file or a FIFO in its
place changes nothing; a file that changes while it is read (cut short,
written over) fails the read naming the file. A reader that died is seen at
once, the reader program is the package's own, and texts say whose fault a
failure is.

The races are hit every time: a stand-in reader (pausing_reader.py) runs the
real one and changes the file at a named point of their conversation. Each
case reads in a child interpreter whose package folder holds the stand-in
beside the extension module, where the package finds its reader.
"""

import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import quorvane

h5py = pytest.importorskip("h5py")

LIMIT_S = 60
PACKAGE = Path(quorvane.__file__).parent
REAL_READER = (PACKAGE / "quorvane-hdf5-reader").resolve()
PAUSING_READER = Path(__file__).with_name("pausing_reader.py")

A = np.tile(np.arange(1.0, 1001.0), 128).reshape(64, 2000)
B = np.full(A.shape, 12345.0)

# The child reads the file and prints a digest of the values or the error.
READ = """
import hashlib, sys, numpy, quorvane
try:
    series = quorvane.read_hdf5(sys.argv[1], "bold", 10.0)
    print("values", hashlib.sha256(numpy.ascontiguousarray(series.data).tobytes()).hexdigest())
except Exception as error:
    print(f"{type(error).__name__}: {error}")
"""


def digest(values):
    return "values " + hashlib.sha256(np.ascontiguousarray(values, dtype=np.float64).tobytes()).hexdigest()


def package(folder, reader=None, own_module=False):
    """A package folder beside the one under test: its files linked (the
    extension module copied when `own_module`, so that it lies outside the
    build tree even with links resolved) and `reader`, a shell script body,
    as its reader program (none when None)."""
    pkg = folder / "pkg" / "quorvane"
    pkg.mkdir(parents=True)
    for entry in PACKAGE.iterdir():
        if entry.name == "quorvane-hdf5-reader" or entry.name == "__pycache__":
            continue
        if own_module and entry.name.startswith("_core"):
            shutil.copy(entry.resolve(), pkg / entry.name)
        else:
            (pkg / entry.name).symlink_to(entry.resolve())
    if reader is not None:
        script = pkg / "quorvane-hdf5-reader"
        script.write_text("#!/bin/sh\n" + reader + "\n")
        script.chmod(0o755)
    return pkg.parent


def read_with(pkg, path):
    env = dict(os.environ, PYTHONPATH=str(pkg))
    try:
        child = subprocess.run([sys.executable, "-c", READ, str(path)], capture_output=True, text=True,
                               timeout=LIMIT_S, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("read_hdf5 did not return")
    assert child.stderr == ""
    return child.stdout.rstrip("\n")


def pausing(point, action):
    """The stand-in running the real reader, doing `action` at `point`."""
    return "exec " + shlex.join([sys.executable, str(PAUSING_READER), str(REAL_READER), point, action])


# --------------------------------------------------------------- the files

def write(path, values, **options):
    with h5py.File(path, "w") as f:
        f.create_dataset("bold", data=values, **options)


def not_hdf5_copy(source, target, values):
    """`source` with its signature spoiled and its values' bytes replaced
    by those of `values`: what a plain read of the old offset would give."""
    with h5py.File(source, "r") as f:
        at = f["bold"].id.get_offset()
    raw = bytearray(source.read_bytes())
    raw[:8] = b"NOTHDF5!"
    data = np.ascontiguousarray(values, dtype="<f8").tobytes()
    raw[at:at + len(data)] = data
    target.write_bytes(bytes(raw))


STORAGE = {  # form: h5py dataset options
    "plain": {},
    "big-endian": {"dtype": ">f8"},
    "float32": {"dtype": "<f4"},
    "int32": {"dtype": "<i4"},
    "chunked gzip": {"chunks": (16, 500), "compression": "gzip"},
}

# What the actions do, `path` being the file read and `other` another file
# of the same form holding B (or, for "plain", bytes of B where A's values
# lie, after a spoiled signature).
REPLACE = "os.rename({other!r}, {path!r})"
REMOVE = "os.unlink({path!r})"
FIFO = "os.unlink({path!r}); os.mkfifo({path!r})"
CUT = "os.truncate({path!r}, 4096)"
WRITE_OVER = ("fd = os.open({path!r}, os.O_WRONLY); os.pwrite(fd, b'\\x00' * 8, os.path.getsize({path!r}) - 8);"
              " os.close(fd)")

CHANGED = 'ValueError: cannot read dataset "bold": the file {path} changed while it was read'

# (case, storage form, point, action, expected: A's values or the text)
RACES = [
    ("replaced before the reader opens it", "plain", "start", REPLACE, CHANGED),
    ("removed before the reader opens it", "plain", "start", REMOVE, CHANGED),
    ("a FIFO in its place before the reader opens it", "plain", "start", FIFO, CHANGED),
    ("replaced before read_hdf5 reads it", "plain", "shape", REPLACE, A),
    ("replaced before the library reads it", "big-endian", "go", REPLACE, A),
    ("a FIFO in its place before the library reads it", "big-endian", "go", FIFO, A),
    ("cut short before read_hdf5 reads it", "plain", "shape", CUT, CHANGED),
    ("written over before read_hdf5 reads it", "plain", "shape", WRITE_OVER, CHANGED),
] + [(f"cut short before the library reads it, {form}", form, "go", CUT, CHANGED) for form in STORAGE
     if form != "plain"] + [
    ("written over before the library reads it", "big-endian", "go", WRITE_OVER, CHANGED),
]


@pytest.mark.parametrize("form, point, action, expected", [c[1:] for c in RACES], ids=[c[0] for c in RACES])
def test_the_values_are_those_of_the_file_opened(tmp_path, form, point, action, expected):
    path = tmp_path / "run.h5"
    other = tmp_path / "other.h5"
    write(path, A, **STORAGE[form])
    if form == "plain":
        not_hdf5_copy(path, other, B)
    else:
        write(other, B, **STORAGE[form])
    # An old modification time, which any write replaces.
    os.utime(path, (946684800, 946684800))
    pkg = package(tmp_path, pausing(point, action.format(path=str(path), other=str(other))))
    got = read_with(pkg, path)
    if isinstance(expected, str):
        assert got == expected.format(path=path)
    else:
        assert got == digest(expected)


def test_the_stand_in_reads_an_unchanged_file(tmp_path):
    """The stand-in itself changes nothing: every form reads whole."""
    for form, options in STORAGE.items():
        path = tmp_path / f"{form}.h5"
        write(path, A, **options)
    pkg = package(tmp_path, pausing("go", "pass"))
    for form, options in STORAGE.items():
        expected = A.astype(np.float32) if options.get("dtype") == "<f4" else A
        assert read_with(pkg, tmp_path / f"{form}.h5") == digest(expected), form


# ------------------------------------------------------ the reader itself

def test_a_dead_reader_is_seen_at_once_though_its_socket_lives_on(tmp_path):
    """A process holds the reader's socket open after the reader crashed, as
    a copy of the interpreter forked by another thread would: the crash is
    reported at once, not at the ten-second limit."""
    path = tmp_path / "run.h5"
    write(path, A)
    holder = tmp_path / "holder"
    pkg = package(tmp_path, f"sleep 30 & echo $! > {holder}; kill -SEGV $$")
    try:
        started = time.monotonic()
        got = read_with(pkg, path)
        assert time.monotonic() - started < 5
    finally:
        if holder.exists():
            os.kill(int(holder.read_text()), 9)
    assert got == f'ValueError: cannot read dataset "bold": the HDF5 library failed on {path} (signal 11)'


@pytest.mark.parametrize("reader, own_module, expected", [
    (None, True, 'ValueError: cannot read dataset "bold": cannot start the HDF5 reader {pkg}/quorvane/'
                 'quorvane-hdf5-reader: No such file or directory'),
    ("exit 0", False, 'ValueError: cannot read dataset "bold": the HDF5 reader ended without answering '
                      '(exit status 0)'),
    ("exit 4", False, 'ValueError: cannot read dataset "bold": the HDF5 reader ended without answering '
                      '(exit status 4)'),
    (f"exec {REAL_READER}", True, None),
], ids=["installed package without its reader", "a reader that exits without answering",
        "a reader that gives up", "installed package with its reader"])
def test_the_reader_is_the_package_own(tmp_path, reader, own_module, expected):
    path = tmp_path / "run.h5"
    write(path, A)
    pkg = package(tmp_path, reader, own_module=own_module)
    got = read_with(pkg, path)
    assert got == (digest(A) if expected is None else expected.format(pkg=pkg))


def test_a_file_of_a_newer_format_says_so(tmp_path):
    """h5py's library (2.0) writes a compressed chunked dataset's layout in
    a version that this reader's library (1.10) does not know."""
    path = tmp_path / "run.h5"
    with h5py.File(path, "w", libver="latest") as f:
        f.create_dataset("bold", data=A, chunks=(16, 500), compression="gzip")
    got = read_with(PACKAGE.parent, path)
    if got == digest(A):
        pytest.skip("h5py's library writes a layout this reader reads")
    assert got == (f'ValueError: cannot read dataset "bold": {path} is written in a newer HDF5 format than this '
                   'reader supports (bad version number for layout message)')
