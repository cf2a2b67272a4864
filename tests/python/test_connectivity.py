"""quorvane.functional_connectivity and quorvane.FunctionalConnectivity
against numpy and scipy.signal."""
import inspect

import numpy as np
import pytest
import scipy.signal

import quorvane

FS = 50.0
RNG = np.random.default_rng(3)
T = 400
BASE = RNG.standard_normal((4, T))
MIXED = np.vstack([BASE[0], BASE[0] + 0.5 * BASE[1], -BASE[0] + BASE[2], BASE[3]])


def notes(exc):
    return getattr(exc, "__notes__", [])


def test_signature_and_doc():
    fn = quorvane.functional_connectivity
    assert str(inspect.signature(fn)) == "(data, measure='pearson', *, fisher_z=False)"
    assert fn.__doc__ == (
        "Functional connectivity of a Series (one matrix), a Decomposition (one per mode) or\n"
        "Epochs (one per epoch, and per mode for a decomposition source); see docs/connectivity.md.\n"
        "\n"
        'measure: "pearson" or "plv" (phase locking value). fisher_z applies to pearson only.'
    )


def test_pearson_and_fisher_z_equal_numpy():
    x = MIXED.copy()
    x[3] = 2.0  # a constant channel: NaN row and column
    s = quorvane.Series(x, FS, labels=["a", "b", "c", "d"])
    fc = quorvane.functional_connectivity(s)
    assert fc.values.shape == (1, 1, 4, 4) and fc.measure == "pearson"
    with np.errstate(invalid="ignore", divide="ignore"):
        ref = np.clip(np.corrcoef(x), -1, 1)
    np.fill_diagonal(ref[:3, :3], 1.0)
    ref[3, :] = np.nan
    ref[:, 3] = np.nan
    np.testing.assert_allclose(fc.values[0, 0], ref, rtol=0, atol=1e-12)
    assert np.isnan(fc.values[0, 0]).sum() == 7
    z = quorvane.functional_connectivity(s, fisher_z=True)
    assert z.measure == "pearson_fisher_z"
    with np.errstate(divide="ignore"):
        ref_z = np.arctanh(ref)
    np.fill_diagonal(ref_z, np.nan)
    np.testing.assert_allclose(z.values[0, 0], ref_z, rtol=1e-12, atol=1e-12)
    assert fc.labels == ["a", "b", "c", "d"]
    assert fc.centre_frequencies_hz is None and fc.window_labels is None
    assert fc.window_onsets_s is None and fc.resolvable is None


def mirrored_phases(x):
    n = x.shape[-1]
    z = scipy.signal.hilbert(np.concatenate([x, x[..., ::-1]], axis=-1), axis=-1)[..., :n]
    return np.angle(z)


def test_plv_equals_mean_unit_phasor_of_mirrored_hilbert_phases():
    t = np.arange(T) / FS
    x = np.vstack([np.sin(2 * np.pi * 3 * t), np.sin(2 * np.pi * 3 * t + 1.0) + 0.3 * BASE[1], BASE[2], BASE[3]])
    fc = quorvane.functional_connectivity(quorvane.Series(x, FS), "plv")
    phi = mirrored_phases(x)
    ref = np.abs(np.exp(1j * (phi[:, None, :] - phi[None, :, :])).mean(axis=-1))
    np.testing.assert_allclose(fc.values[0, 0], ref, rtol=0, atol=1e-12)
    assert fc.measure == "plv"
    assert np.all((fc.values >= 0) & (fc.values <= 1))


def test_one_matrix_per_mode_of_a_decomposition():
    modes = np.stack([MIXED, MIXED[::-1] * 0.5, np.sin(np.arange(T) * 0.2) * np.ones((4, 1))])
    d = quorvane.Decomposition(modes, [0.5, 2.0, 8.0], FS)
    for measure in ["pearson", "plv"]:
        fc = quorvane.functional_connectivity(d, measure=measure)
        assert fc.values.shape == (1, 3, 4, 4)
        np.testing.assert_array_equal(fc.centre_frequencies_hz, [0.5, 2.0, 8.0])
        for k in range(2):
            if measure == "pearson":
                ref = np.corrcoef(modes[k])
                np.fill_diagonal(ref, 1.0)
            else:
                phi = mirrored_phases(modes[k])
                ref = np.abs(np.exp(1j * (phi[:, None, :] - phi[None, :, :])).mean(axis=-1))
            np.testing.assert_allclose(fc.values[0, k], ref, rtol=0, atol=1e-12)
    # identical channels lock perfectly, never above 1
    plv = quorvane.functional_connectivity(d, "plv").values[0, 2]
    assert np.all(plv <= 1.0) and np.allclose(plv, 1.0, atol=1e-12)


def test_checks_and_their_order():
    s = quorvane.Series(MIXED, FS)
    with pytest.raises(ValueError, match=r"^fisher_z applies to pearson only$"):
        quorvane.functional_connectivity(np.zeros(3), "plv", fisher_z=True)
    with pytest.raises(ValueError, match=r"^measure must be 'pearson' or 'plv', got \"PLV\"$"):
        quorvane.functional_connectivity(np.zeros(3), "PLV")
    with pytest.raises(TypeError, match=r"^data must be a Series, Decomposition or Epochs$"):
        quorvane.functional_connectivity(MIXED)
    with pytest.raises(TypeError) as e:
        quorvane.functional_connectivity(s, None)
    assert "while processing 'measure'" in notes(e.value)
    with pytest.raises(TypeError) as e:
        quorvane.functional_connectivity(s, fisher_z=1)
    assert "while processing 'fisher_z'" in notes(e.value)
    with pytest.raises(TypeError):
        quorvane.functional_connectivity(s, "pearson", True)  # fisher_z is keyword-only
    # a series changed in place is checked again
    bad = quorvane.Series(MIXED, FS)
    bad.data[1, 3] = np.nan
    with pytest.raises(ValueError, match=r"^non-finite value at channel 1, sample 3$"):
        quorvane.functional_connectivity(bad)


def test_class():
    fc = quorvane.functional_connectivity(quorvane.Series(MIXED, FS), "plv")
    cls = type(fc)
    assert cls is quorvane.FunctionalConnectivity and cls.__module__ == "quorvane"
    assert cls.__doc__ == "Functional connectivity (undirected, symmetric), window × component × channel × channel."
    assert cls.measure.__doc__ == '"pearson", "pearson_fisher_z" or "plv".'
    assert cls.resolvable.__doc__ == "Window × component: True where the window holds enough cycles of the component."
    assert repr(fc) == 'FunctionalConnectivity(measure="plv", channels=4)'
    assert fc.values is fc.values and fc.values.flags.owndata
    with pytest.raises(AttributeError):
        fc.measure = "pearson"
    with pytest.raises(TypeError):
        quorvane.FunctionalConnectivity()
