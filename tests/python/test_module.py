import importlib.machinery
import importlib.util
import pathlib
import subprocess
import sys

import pytest

import quorvane
from quorvane import _core


def test_version_and_registration_order():
    assert quorvane.__version__ == "0.2.0"
    assert _core.__version__ == "0.2.0"
    assert _core.__all__[0] == "__version__"
    # Every registered name is an attribute of the module and of the package.
    for name in _core.__all__:
        assert hasattr(_core, name)
        assert hasattr(quorvane, name)


def test_extension_is_stable_abi():
    path = pathlib.Path(_core.__file__)
    assert path.name == "_core.abi3.so"
    assert ".abi3.so" in importlib.machinery.EXTENSION_SUFFIXES


def test_reimport_registers_nothing_twice():
    import importlib

    again = importlib.import_module("quorvane._core")
    assert again is _core
    assert len(set(_core.__all__)) == len(_core.__all__)


SECOND_INTERPRETER = '''
import textwrap
import _xxsubinterpreters as interpreters
import numpy as np
import quorvane

series = quorvane.Series(np.arange(20.0).reshape(2, 10) ** 2, 10.0)
sub = interpreters.create()
interpreters.run_string(sub, textwrap.dedent("""
    try:
        import quorvane
        print("imported", flush=True)
    except ImportError as error:
        print("ImportError:", error, flush=True)
"""))
interpreters.destroy(sub)
print(type(quorvane.Series(np.ones((1, 4)) * np.arange(4), 1.0)) is quorvane.Series)
print(type(quorvane.functional_connectivity(series)).__name__)
'''


@pytest.mark.skipif(importlib.util.find_spec("_xxsubinterpreters") is None,
                    reason="this interpreter has no _xxsubinterpreters module")
def test_second_interpreter_cannot_import_and_the_first_keeps_its_classes():
    # In a child process: a second interpreter that could import the module
    # would rebuild its classes for the whole process.
    child = subprocess.run([sys.executable, "-c", SECOND_INTERPRETER], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "ImportError: quorvane is already imported by interpreter 0 of this process; its classes exist once per "
        "process, so interpreter 1 cannot import it",
        "True",
        "FunctionalConnectivity",
    ]


def test_function_text_signatures_are_their_parameter_lists():
    # The documentation text of a function names its parameters only; the
    # signature the interpreter reports is that list as written.
    for name in ("cli", "emd", "eemd", "ceemdan", "memd"):
        function = getattr(_core, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert not function.__text_signature__.startswith("($")
    assert _core.cli.__text_signature__ == "(args)"
