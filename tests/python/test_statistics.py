"""The group tests (quorvane.test_groups, test_paired, test_correlation), the
StatsReport class and Results.feature_table, checked against scipy,
statsmodels and numpy brute force."""

import inspect
import itertools
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph
import scipy.stats

import quorvane

sm = pytest.importorskip("statsmodels.api")
multitest = pytest.importorskip("statsmodels.stats.multitest")

REL = 1e-10


def table(values, names=None, subjects=None, conditions=None, recordings=None, **metadata):
    values = np.asarray(values, dtype=float)
    n = values.shape[0]
    return quorvane.FeatureTable(
        values,
        names if names is not None else [f"f{j}" for j in range(values.shape[1])],
        recordings if recordings is not None else [f"subject-{i:02d}" for i in range(n)],
        subjects=subjects if subjects is not None else [f"{i:02d}" for i in range(n)],
        conditions=conditions,
        metadata=metadata or None,
    )


@pytest.fixture(scope="module")
def groups_data():
    rng = np.random.default_rng(7)
    a = rng.normal(size=(11, 4)) + [0.0, 0.8, -1.2, 0.3]
    b = rng.normal(scale=1.8, size=(8, 4))
    return a, b


def test_groups_glm_and_welch_match_scipy(groups_data):
    a, b = groups_data
    t = table(np.vstack([a, b]), group=["a"] * len(a) + ["b"] * len(b))
    for welch in (False, True):
        want = scipy.stats.ttest_ind(a, b, equal_var=not welch)
        report = quorvane.test_groups(t, "group", ("a", "b"), welch=welch, n_permutations=200)
        np.testing.assert_allclose(report.t, want.statistic, rtol=REL)
        np.testing.assert_allclose(report.df, want.df, rtol=REL)
        np.testing.assert_allclose(report.p_parametric, want.pvalue, rtol=REL)
        assert report.regressors == ["intercept", "group=a"]
        for tail, alternative in (("greater", "greater"), ("less", "less")):
            one = quorvane.test_groups(t, "group", ("a", "b"), welch=welch, tail=tail, n_permutations=10)
            want = scipy.stats.ttest_ind(a, b, equal_var=not welch, alternative=alternative)
            np.testing.assert_allclose(one.p_parametric, want.pvalue, rtol=REL)


def test_paired_matches_ttest_rel_and_enumerates_small_samples():
    rng = np.random.default_rng(8)
    rest = rng.normal(size=(12, 6))
    task = rest + rng.normal(0.5, 1.0, size=(12, 6))
    t = table(np.vstack([task, rest]), recordings=[f"subject-{i:02d}" for i in range(12)] * 2,
              subjects=[f"{i:02d}" for i in range(12)] * 2, conditions=["task"] * 12 + ["rest"] * 12)
    report = quorvane.test_paired(t, ("task", "rest"), n_permutations=5000, seed=3)
    want = scipy.stats.ttest_rel(task, rest)
    np.testing.assert_allclose(report.t, want.statistic, rtol=REL)
    np.testing.assert_allclose(report.p_parametric, want.pvalue, rtol=REL)
    assert report.exhaustive and report.n_rearrangements == 4095
    assert repr(report) == "StatsReport(6 features, n = 12, 4095 rearrangements, exact)"

    # numpy brute force over every sign pattern but the identity
    d = task - rest

    def t_of(m):
        return m.mean(axis=0) / (m.std(axis=0, ddof=1) / np.sqrt(len(m)))

    observed = np.abs(t_of(d))
    flips = np.array([np.abs(t_of(d * np.array([-1.0 if (k >> i) & 1 else 1.0 for i in range(12)])[:, None]))
                      for k in range(1, 4096)])
    bound = observed - np.maximum(observed, 1.0) * 1e-12
    p_perm = ((flips >= bound).sum(axis=0) + 1) / 4096
    p_fwer = (np.array([(flips.max(axis=1) >= b).sum() for b in bound]) + 1) / 4096
    np.testing.assert_array_equal(report.p_permutation, p_perm)
    np.testing.assert_array_equal(report.p_fwer, p_fwer)
    # the seed plays no part in an enumeration
    np.testing.assert_array_equal(quorvane.test_paired(t, ("task", "rest"), seed=99).p_permutation, p_perm)


def test_correlation_matches_pearsonr_and_ols_with_covariates():
    rng = np.random.default_rng(9)
    n = 20
    score = rng.normal(size=n)
    age = rng.uniform(20, 70, size=n).round(1)
    sex = rng.choice(["F", "M"], size=n)
    values = np.column_stack([score + rng.normal(size=n), rng.normal(size=n), 0.1 * age - score + rng.normal(size=n)])
    t = table(values, score=[repr(float(s)) for s in score], age=[f" {a} " for a in age], sex=list(sex))
    report = quorvane.test_correlation(t, "score", n_permutations=100)
    for j in range(values.shape[1]):
        r = scipy.stats.pearsonr(score, values[:, j])
        assert report.p_parametric[j] == pytest.approx(r.pvalue, rel=REL)
        assert report.t[j] == pytest.approx(r.statistic * np.sqrt((n - 2) / (1 - r.statistic ** 2)), rel=REL)

    report = quorvane.test_correlation(t, "score", covariates=["age", "sex"], n_permutations=100)
    assert report.regressors == ["intercept", "score", "age", "sex=M"]
    X = sm.add_constant(np.column_stack([score, age, (sex == "M").astype(float)]))
    for j in range(values.shape[1]):
        fit = sm.OLS(values[:, j], X).fit()
        assert report.t[j] == pytest.approx(fit.tvalues[1], rel=REL)
        assert report.p_parametric[j] == pytest.approx(fit.pvalues[1], rel=REL)
        assert report.df[j] == n - 4


def test_fdr_matches_statsmodels_on_the_valid_subset():
    rng = np.random.default_rng(10)
    values = rng.normal(size=(16, 30))
    values[:8, :10] += 1.0
    values[:, 5] = 3.0  # constant: NaN statistic, NaN p, left out of the count
    t = table(values, group=["a"] * 8 + ["b"] * 8)
    for fdr, method in (("bh", "fdr_bh"), ("by", "fdr_by")):
        report = quorvane.test_groups(t, "group", ("a", "b"), n_permutations=300, fdr=fdr)
        p = report.p_permutation
        valid = ~np.isnan(p)
        assert not valid[5] and valid.sum() == 29
        np.testing.assert_allclose(report.q_fdr[valid], multitest.multipletests(p[valid], method=method)[1], rtol=1e-12)
        assert np.isnan(report.q_fdr[5])


def test_random_rearrangements_depend_only_on_the_seed(groups_data):
    a, b = groups_data
    t = table(np.vstack([a, b]), group=["a"] * len(a) + ["b"] * len(b))
    first = quorvane.test_groups(t, "group", ("a", "b"), n_permutations=999, seed=5)
    again = quorvane.test_groups(t, "group", ("a", "b"), n_permutations=999, seed=5)
    other = quorvane.test_groups(t, "group", ("a", "b"), n_permutations=999, seed=6)
    np.testing.assert_array_equal(first.p_permutation, again.p_permutation)
    np.testing.assert_array_equal(first.p_fwer, again.p_fwer)
    assert not np.array_equal(first.p_permutation, other.p_permutation)
    np.testing.assert_array_equal(first.t, other.t)
    assert np.all(first.p_permutation * 1000 == np.round(first.p_permutation * 1000))
    assert np.all(first.p_fwer >= first.p_permutation)


def test_nbs_component_equals_connected_components():
    rng = np.random.default_rng(11)
    nodes = 14
    iu = np.triu_indices(nodes, 1)
    names = [f"m1:n{i}~n{j}" for i, j in zip(*iu)]
    values = rng.normal(size=(30, len(names)))
    planted = np.isin(iu[0], [0, 1, 2, 3, 4]) & np.isin(iu[1], [1, 2, 3, 4]) & (iu[1] - iu[0] == 1)
    planted |= (iu[0] == 9) & (iu[1] == 12)
    values[:15, planted] += 2.0
    t = table(values, names=names, group=["a"] * 15 + ["b"] * 15)
    report = quorvane.test_groups(t, "group", ("a", "b"), tail="greater", n_permutations=500, nbs_threshold=3.0)
    supra = report.t >= 3.0
    graph = scipy.sparse.coo_matrix((np.ones(supra.sum()), (iu[0][supra], iu[1][supra])), shape=(nodes, nodes))
    _, label = scipy.sparse.csgraph.connected_components(graph, directed=False)
    expected = {}
    for e in np.flatnonzero(supra):
        expected.setdefault(label[iu[0][e]], set()).add(names[e])
    found = [set(c["edges"]) for c in report.components]
    assert sorted(map(sorted, found)) == sorted(map(sorted, expected.values()))
    chain = next(c for c in report.components if "m1:n0~n1" in c["edges"])
    assert list(chain) == ["network", "edges", "p"] and chain["network"] == 1
    assert chain["p"] < 0.05
    assert quorvane.test_groups(t, "group", ("a", "b"), n_permutations=10).components == []


def test_report_attributes_and_pandas(groups_data):
    pd = pytest.importorskip("pandas")
    a, b = groups_data
    t = table(np.vstack([a, b]), group=["a"] * len(a) + ["b"] * len(b))
    report = quorvane.test_groups(t, "group", ("a", "b"), n_permutations=20)
    assert repr(report) == "StatsReport(4 features, n = 19, 20 rearrangements)"
    assert report.t is not report.t and np.array_equal(report.t, report.t)
    arr = report.t
    arr[:] = 0
    assert report.t[0] != 0
    assert report.feature_names == ["f0", "f1", "f2", "f3"]
    assert (report.n_observations, report.dropped, report.n_rearrangements, report.exhaustive) == (19, 0, 20, False)
    frame = report.to_pandas()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["feature", "t", "df", "p_parametric", "p_permutation", "p_fwer", "q_fdr"]
    assert list(frame["feature"]) == report.feature_names
    np.testing.assert_array_equal(frame["q_fdr"], report.q_fdr)
    assert quorvane.StatsReport.__doc__ == "Per-feature results of a permutation test (docs/statistics.md)."
    assert quorvane.StatsReport.dropped.__doc__ == "Rows left out because a value the design needs is missing."
    with pytest.raises(TypeError):
        quorvane.StatsReport()
    with pytest.raises(AttributeError):
        report.t = None


def test_signatures():
    assert str(inspect.signature(quorvane.test_paired)) == (
        "(table, conditions, *, covariates=Ellipsis, tail='both', n_permutations=5000, seed=0, fdr='bh', "
        "nbs_threshold=None)")
    assert str(inspect.signature(quorvane.test_correlation)).startswith("(table, score, *, covariates=Ellipsis, ")
    assert quorvane.test_paired.__doc__ == (
        "Condition `conditions[0]` minus `conditions[1]` within each recording, by sign flipping.")


@pytest.fixture(scope="module")
def conditioned():
    rng = np.random.default_rng(12)
    return table(rng.normal(size=(6, 2)), conditions=["rest", "task"] * 3,
                 recordings=[f"subject-{i // 2:02d}" for i in range(6)], subjects=[f"{i // 2:02d}" for i in range(6)],
                 group=["a", "a", "b", "b", "a", None])


@pytest.mark.parametrize("call, exception, text", [
    (lambda t: quorvane.test_groups(t, "group", ("a", "b"), tail="two"), ValueError,
     "tail must be 'both', 'greater' or 'less', got \"two\""),
    (lambda t: quorvane.test_groups(t, "group", ("a", "b"), tail="Both", fdr="BH"), ValueError,
     "tail must be 'both', 'greater' or 'less', got \"Both\""),
    (lambda t: quorvane.test_paired(t, ("task", "rest"), fdr="BH"), ValueError, "fdr must be 'bh' or 'by', got \"BH\""),
    (lambda t: quorvane.test_groups(t, "group", ("a", "b")), ValueError,
     "the table has one row per condition {\"rest\", \"task\"}; choose one with `condition`"),
    (lambda t: quorvane.test_groups(t, "group", ("a", "b"), condition="sleep"), ValueError,
     "no condition \"sleep\"; the table has {\"rest\", \"task\"}"),
    (lambda t: quorvane.test_groups(t, "group", ("a", "b"), welch=True, covariates=["x"], condition="rest"), ValueError,
     "Welch's t takes no covariates; use the GLM (welch = false)"),
    (lambda t: quorvane.test_paired(t, ("task", "rest"), n_permutations=0), ValueError,
     "invalid parameter `n_permutations`: must be at least 1"),
    (lambda t: quorvane.test_paired(t, ("task", "sleep")), ValueError,
     "no recording has both conditions \"task\" and \"sleep\"; the table has {\"rest\", \"task\"}"),
    (lambda t: quorvane.test_correlation(t, "group", condition="rest"), ValueError,
     "\"group\" must be numeric to be a score"),
    (lambda t: quorvane.test_groups(t, "group", ["a", "b"]), TypeError, None),
    (lambda t: quorvane.test_groups(t, "group", ("a", "b", "c")), TypeError, None),
    (lambda t: quorvane.test_paired(t, ("task", "rest"), covariates="age"), TypeError, None),
    (lambda t: quorvane.test_paired(t.values, ("task", "rest")), TypeError, None),
    (lambda t: quorvane.test_paired(t, ("task", "rest"), seed=-1), OverflowError, None),
])
def test_errors(conditioned, call, exception, text):
    with pytest.raises(exception) as caught:
        call(conditioned)
    if text is not None:
        assert caught.value.args == (text,)


def test_accepted_argument_forms(conditioned):
    report = quorvane.test_groups(conditioned, "group", ("a", "b"), condition="rest", covariates=(),
                                  nbs_threshold=3, n_permutations=10)
    assert (report.dropped, report.n_observations, report.components) == (0, 3, [])
    with pytest.raises(ValueError, match="observations cannot fit"):
        quorvane.test_groups(conditioned, "group", ("a", "b"), condition="task", n_permutations=10)


h5py = pytest.importorskip("h5py")

PIPELINE = '[pipeline]\nname = "power"\ninputs = { bold = "series" }\n' \
           '[[step]]\nid = "modes"\nop = "emd"\ninput = "bold"\n[step.params]\nmax_imfs = 3\n'
DATASET = ('root = "data"\n[[input]]\nname = "bold"\npattern = "sub-{subject}/sub-{subject}_task-rest.h5"\n'
           'format = "hdf5"\ndataset = "bold"\nsampling_rate_hz = 10\n'
           '[participants]\ntables = [{ path = "participants.tsv" }]\n')


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    base = tmp_path_factory.mktemp("cohort")
    rng = np.random.default_rng(13)
    t = np.arange(300) / 10.0
    for s in range(1, 5):
        folder = base / "data" / f"sub-{s:02d}"
        folder.mkdir(parents=True)
        bold = np.array([np.sin(2 * np.pi * 0.3 * t + c) + np.sin(2 * np.pi * 2.0 * t) + 0.1 * rng.normal(size=t.size)
                         for c in range(2)])
        with h5py.File(folder / f"sub-{s:02d}_task-rest.h5", "w") as f:
            f["bold"] = bold
    (base / "data" / "participants.tsv").write_text("participant_id\tgroup\n01\tp\n02\tc\n03\tp\n")
    (base / "dataset.toml").write_text(DATASET)
    (base / "pipeline.toml").write_text(PIPELINE)
    out = base / "results"
    assert quorvane.cli(["quorvane", "run", str(base / "pipeline.toml"), "--dataset", str(base / "dataset.toml"),
                         "--out", str(out)]) == 0
    dataset = quorvane.Dataset.from_toml(DATASET, base=base)
    return quorvane.Results(out), dataset.participants


def test_feature_table_across_recordings_with_participants(results):
    folder, participants = results
    table = folder.feature_table("power", "modes", "mode_power", participants=participants)
    assert table.recordings == [f"subject-{s:02d}" for s in range(1, 5)]
    assert table.subjects == ["01", "02", "03", "04"]
    assert table.conditions == [None] * 4
    assert table.metadata == {"group": ["p", "c", "p", None]}
    assert table.feature_names[:3] == ["m0:centre_hz", "m0:ch0", "m0:ch1"]
    for i, recording in enumerate(table.recordings):
        modes = folder.output("power", recording, "modes")
        np.testing.assert_allclose(table.values[i, 1:3], modes.modes[0].var(axis=1), rtol=1e-12)
    report = quorvane.test_groups(table, "group", ("p", "c"), n_permutations=10)
    assert report.dropped == 1 and report.n_observations == 3


@pytest.mark.parametrize("kwargs, exception, text", [
    (dict(features="edges"), ValueError,
     "recording \"subject-01\": edges need functional connectivity, not decomposition"),
    (dict(features="band_amplitude"), ValueError, "band_amplitude needs bands, for example {'slow5': (0.01, 0.027)}"),
    (dict(features="edges", bands={"a": (0, 1)}), ValueError, "bands only apply to band_amplitude"),
    (dict(features="power"), ValueError,
     "features must be 'edges', 'mode_power', 'band_amplitude' or 'mean', got \"power\""),
    (dict(features="band_amplitude", bands={"a": [0, 1]}), TypeError, None),
    (dict(features="band_amplitude", bands={"a": (0, 1)}), ValueError,
     "recording \"subject-01\": band amplitude needs a spectrum or time-frequency map, not decomposition"),
    (dict(features="mode_power", participants="x"), TypeError, None),
])
def test_feature_table_errors(results, kwargs, exception, text):
    folder, _ = results
    with pytest.raises(exception) as caught:
        folder.feature_table("power", "modes", **kwargs)
    if text is not None:
        assert caught.value.args == (text,)
    with pytest.raises(ValueError, match="^no recordings$"):
        folder.feature_table("nothing", "modes", "mode_power")


def test_feature_table_bands_survive_a_number_that_changes_the_dict(tmp_path):
    # Converting a band bound may run Python code; here it empties the bands
    # dict, which frees the entry being read unless the call holds it. The
    # debug allocator overwrites freed memory, so a use after free crashes.
    script = textwrap.dedent("""
        import gc
        import sys
        import quorvane

        bands = {}

        class Bound:
            def __float__(self):
                bands.clear()
                gc.collect()
                junk = [("x" * 50 + str(i), (i, i)) for i in range(10000)]
                return 0.0

        bands["slow" + "5" * 40] = (Bound(), 0.027)
        try:
            quorvane.Results(sys.argv[1]).feature_table("p", "o", "band_amplitude", bands=bands)
        except ValueError as e:
            print(e.args[0])
        """)
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "results")], env=env, capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "no recordings\n"), done.stderr
