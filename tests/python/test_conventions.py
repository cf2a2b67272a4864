"""How the module's classes and functions present themselves: registration
order, class module and names, final classes without instance dictionaries,
read-only attributes, text signatures and docstrings, and the fault class.
Checked on every registered name, so that a new class or function is held to
the same rules the day it is registered."""
import inspect

import numpy as np
import pytest

import quorvane
from quorvane import _core

# The registration order of the module: __all__ lists these names in this order.
REGISTRATION = [
    "__version__", "Series", "Decomposition", "TimeFrequencyMap", "MemoryStore", "Pipeline", "PipelineRun",
    "BatchRun", "Dataset", "Events", "Instantaneous", "Loadings", "ChannelTable", "Participants",
    "FeatureTable", "StatsReport", "test_groups", "operations", "test_paired", "test_correlation",
    "read_channels", "FunctionalConnectivity", "functional_connectivity", "vlmd", "cwt", "hilbert",
    "hilbert_spectrum", "Epochs", "read_events_tsv", "Results", "cli", "read_hdf5", "read_nifti", "emd",
    "eemd", "ceemdan", "memd", "modwt_mra", "mvmd", "vmd", "na_mvmd", "stft", "spectrum",
]

# The parameter list of every function's text signature.
FUNCTION_SIGNATURES = {
    "test_groups": '(table, column, groups, *, covariates=..., condition=None, welch=False, tail="both", '
                   'n_permutations=5000, seed=0, fdr="bh", nbs_threshold=None)',
    "operations": "()",
    "test_paired": '(table, conditions, *, covariates=..., tail="both", n_permutations=5000, seed=0, fdr="bh", '
                   'nbs_threshold=None)',
    "test_correlation": '(table, score, *, covariates=..., condition=None, tail="both", n_permutations=5000, '
                        'seed=0, fdr="bh", nbs_threshold=None)',
    "read_channels": '(path, format="tsv")',
    "functional_connectivity": '(data, measure="pearson", *, fisher_z=False)',
    "vlmd": "(signal, sampling_rate, num_modes, *, num_latents=None, alpha=100.0, reg_lambda=0.01, reg_rho=1.0, "
            "tau=0.9, tolerance=1e-3, max_iterations=1000, labels=None)",
    "cwt": "(signal, sampling_rate, f_min, f_max, n_bins, *, omega0=6.0, rectify=False, labels=None)",
    "hilbert": '(modes, *, padding="mirror")',
    "hilbert_spectrum": '(attributes, f_min, f_max, n_bins, *, scale="linear", weight="power")',
    "read_events_tsv": '(path, *, label_column="trial_type")',
    "cli": "(args)",
    "read_hdf5": '(path, dataset, sampling_rate, *, layout="channels_by_time", labels=None)',
    "read_nifti": '(path, atlases, *, sampling_rate=None, standardize="none", labels=None)',
    "emd": '(signal, sampling_rate, *, stop="rilling", thresholds=None, count=2, siftings=10, max_imfs=None, '
           'labels=None)',
    "eemd": '(signal, sampling_rate, *, trials=100, noise_sd=0.2, seed=0, stop="fixed", thresholds=None, count=2, '
            'siftings=10, max_imfs=None, labels=None)',
    "ceemdan": '(signal, sampling_rate, *, trials=100, epsilon=0.2, seed=0, stop="rilling", thresholds=None, '
               'count=2, siftings=10, max_imfs=None, labels=None)',
    "memd": '(signal, sampling_rate, *, num_directions=64, stop="rilling", thresholds=None, count=2, siftings=10, '
            'max_imfs=None, labels=None)',
    "modwt_mra": '(signal, sampling_rate, *, wavelet="sym4", levels=None, boundary="periodic", labels=None)',
    "mvmd": '(signal, sampling_rate, num_modes, alpha, *, init="zero", tolerance=1e-3, tau=1e-2, '
            'max_iterations=500, labels=None)',
    "vmd": '(signal, sampling_rate, num_modes, alpha, *, init="zero", tolerance=1e-3, tau=1e-2, '
           'max_iterations=500, labels=None)',
    "na_mvmd": '(signal, sampling_rate, num_modes, alpha, *, noise_channels=1, noise_sd=0.8, seed=0, init="zero", '
               'tolerance=1e-3, tau=1e-2, max_iterations=500, labels=None)',
    "stft": "(signal, sampling_rate, window_len, hop, *, labels=None)",
    "spectrum": '(signal, sampling_rate, *, segment_s=None, overlap_s=None, window="boxcar", detrend="constant", '
                'labels=None)',
}

# Constructor signatures of the classes that have one; the others cannot be
# called from Python.
CONSTRUCTORS = {
    "Series": "(data, sampling_rate, labels=None)",
    "Decomposition": '(modes, centre_frequencies_hz, sampling_rate, labels=None, method="external", *, '
                     "channel_centre_frequencies_hz=None)",
    "MemoryStore": "()",
    "Events": "(onsets_s, durations_s, labels)",
    "Results": "(path)",
    "FeatureTable": "(values, feature_names, recordings, *, subjects=None, conditions=None, metadata=None, "
                    "participants=None)",
}
NO_CONSTRUCTOR = ["TimeFrequencyMap", "Pipeline", "PipelineRun", "BatchRun", "Instantaneous", "Loadings",
                  "FunctionalConnectivity", "StatsReport"]


def parameter_names(signature):
    """The names of a text signature's parameters, in order."""
    inner = signature.strip()[1:-1]
    names = [p.split("=")[0].strip() for p in inner.split(",") if p.strip()]
    return [n for n in names if n not in ("*", "/") and not n.startswith("$")]


def registered(kind):
    names = [n for n in _core.__all__ if n != "__version__"]
    return [n for n in names if isinstance(getattr(_core, n), type) == (kind == "class")]


def sample_instances():
    """One object of each class that can be made here, by class name."""
    rng = np.random.default_rng(3)
    x = rng.standard_normal((3, 200))
    pipeline = quorvane.Pipeline.from_toml(
        '[pipeline]\nname = "p"\ninputs = ["s"]\n[[step]]\nid = "m"\nop = "emd"\ninput = "s"\n')
    objects = {
        "Series": quorvane.Series(x, 10.0),
        "Decomposition": quorvane.emd(x, 10.0),
        "MemoryStore": quorvane.MemoryStore(),
        "Pipeline": pipeline,
        "PipelineRun": pipeline.run({"s": x}, 10.0),
    }
    return {name: obj for name, obj in objects.items() if name in _core.__all__}


def test_all_lists_registered_names_in_registration_order():
    assert _core.__all__[0] == "__version__"
    assert set(_core.__all__) <= set(REGISTRATION), set(_core.__all__) - set(REGISTRATION)
    assert _core.__all__ == [n for n in REGISTRATION if n in _core.__all__]
    assert quorvane.__all__ == _core.__all__


def test_all_43_names_registered():
    assert len(REGISTRATION) == 43
    assert _core.__all__ == REGISTRATION


@pytest.mark.parametrize("name", registered("class"))
def test_class_presents_itself_as_the_package_and_is_final(name):
    cls = getattr(_core, name)
    assert cls.__module__ == "quorvane"
    assert cls.__qualname__ == name and cls.__name__ == name
    assert cls.__bases__ == (object,)
    assert cls.__dictoffset__ == 0, "instances must not carry an attribute dictionary"
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    assert cls.__doc__, "every class has a docstring"


@pytest.mark.parametrize("name", registered("class"))
def test_constructor_signature_or_none(name):
    cls = getattr(_core, name)
    if name in CONSTRUCTORS:
        assert cls.__text_signature__ == CONSTRUCTORS[name]
        assert list(inspect.signature(cls).parameters) == parameter_names(CONSTRUCTORS[name])
    elif name in NO_CONSTRUCTOR:
        assert cls.__text_signature__ is None
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("name", sorted(sample_instances()))
def test_attributes_are_read_only_and_no_others_can_be_added(name):
    obj = sample_instances()[name]
    cls = type(obj)
    attributes = [a for a, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]
    for attribute in attributes:
        value = getattr(obj, attribute)
        with pytest.raises(AttributeError):
            setattr(obj, attribute, value)
        with pytest.raises(AttributeError):
            delattr(obj, attribute)
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize("name", registered("function"))
def test_function_signature_and_docstring(name):
    function = getattr(_core, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__module__ == "quorvane._core"
    if name in FUNCTION_SIGNATURES:
        assert function.__text_signature__ == FUNCTION_SIGNATURES[name]
    assert function.__doc__ and not function.__doc__.startswith(name + "("), "a description, not the signature"
    # The interpreter reads the same parameters from it.
    assert list(inspect.signature(function).parameters) == parameter_names(function.__text_signature__)


@pytest.mark.parametrize("name", registered("class"))
def test_methods_carry_text_signatures(name):
    cls = getattr(_core, name)
    for attribute, member in vars(cls).items():
        if attribute.startswith("__"):
            continue
        kind = type(member).__name__
        if kind == "method_descriptor":  # instance methods start with $self
            assert getattr(cls, attribute).__text_signature__.startswith("($self"), (name, attribute)
        elif kind == "staticmethod":
            signature = getattr(cls, attribute).__text_signature__
            assert signature and signature.startswith("(") and "$" not in signature, (name, attribute)


def test_reprs_of_result_classes():
    x = np.random.default_rng(0).standard_normal((2, 100))
    assert repr(quorvane.Series(x, 250.0)) == "Series(channels=2, sampling_rate=250)"
    assert repr(quorvane.Series(x, 0.5, labels=["a", "b"])) == "Series(channels=2, sampling_rate=0.5)"
    d = quorvane.emd(x, 10.0)
    assert repr(d) == f'Decomposition(method="emd", modes={d.n_modes}, channels=2)'


def test_the_module_exports_no_exception_class():
    # Errors are built-in exceptions; internal faults use a class derived from
    # BaseException that is never among the registered names.
    for name in dir(_core):
        value = getattr(_core, name)
        assert not (isinstance(value, type) and issubclass(value, BaseException)), name
    assert not any("Fault" in name or "Error" in name for name in _core.__all__)
