"""Locating the small C++ programs that some Python tests drive.

A program is taken from the environment variable given, else from the C++
test build folder build/cpp that scripts/test.sh builds; None when neither
holds an executable file (the tests then skip with a clear reason).
"""

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def find_cpp_program(variable, *relative):
    given = os.environ.get(variable)
    candidates = [pathlib.Path(given)] if given else []
    candidates.append(ROOT.joinpath("build", "cpp", "tests", "cpp", *relative))
    for path in candidates:
        if path.is_file() and os.access(path, os.X_OK):
            return path
    return None
