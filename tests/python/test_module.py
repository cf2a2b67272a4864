import importlib.machinery
import pathlib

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


def test_function_text_signatures_are_their_parameter_lists():
    # The documentation text of a function names its parameters only; the
    # signature the interpreter reports is that list as written.
    for name in ("cli", "emd", "eemd", "ceemdan", "memd"):
        function = getattr(_core, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert not function.__text_signature__.startswith("($")
    assert _core.cli.__text_signature__ == "(args)"
