"""quorvane.FeatureTable and quorvane.Participants: construction, attributes,
pandas frames and the feature-table file read back by pandas."""

import inspect

import numpy as np
import pytest

import quorvane

pd = pytest.importorskip("pandas")

PARTICIPANTS_SPEC = """\
root = "."
[[input]]
name = "bold"
pattern = "sub-{subject}.h5"
format = "hdf5"
dataset = "bold"
sampling_rate_hz = 1
[participants]
tables = [{ path = "participants.tsv" }]
"""


@pytest.fixture()
def participants(tmp_path):
    (tmp_path / "participants.tsv").write_text("participant_id\tage\tgroup\n02\t31\tb\n01\tn/a\ta\n")
    return quorvane.Dataset.from_toml(PARTICIPANTS_SPEC, base=tmp_path).participants


def test_participants(participants):
    assert participants.columns == ["age", "group"]
    assert participants.subjects == ["01", "02"] and len(participants) == 2
    assert repr(participants) == 'Participants(2 subjects, columns=["age", "group"])'
    assert participants.value("02", "age") == "31"
    assert participants.value("01", "age") is None and participants.value("09", "age") is None
    with pytest.raises(ValueError) as e:
        participants.value("01", "height")
    assert e.value.args == ('no column "height"',)
    frame = participants.to_pandas()
    assert list(frame.columns) == ["age", "group"] and frame.index.name == "subject"
    assert list(frame.index) == ["01", "02"]
    assert frame.loc["02", "age"] == "31" and pd.isna(frame.loc["01", "age"])
    with pytest.raises(TypeError):
        quorvane.Participants()


def test_feature_table_construction_and_pandas(participants):
    table = quorvane.FeatureTable([[1, 2]], ["a", "b"], ["r1"])
    assert table.subjects == [None] and table.conditions == [None] and table.metadata == {}
    assert repr(table) == "FeatureTable(1 observations × 2 features)"
    values = table.values
    values[0, 0] = 99.0
    assert table.values[0, 0] == 1.0

    table = quorvane.FeatureTable(
        np.array([[0.5, np.nan], [1.0, -2.0], [3.0, 4.0]]), ["f1", "f2"], ["rec-a", "rec-b", "rec-c"],
        subjects=["01", "02", None], conditions=["rest", None, "task"],
        metadata={"site": ["x", None, "z"], "group": ["g1", "g2", "g3"]}, participants=participants)
    # The metadata entry "group" replaces the participants column of that name.
    assert table.metadata == {"age": [None, "31", None], "group": ["g1", "g2", "g3"], "site": ["x", None, "z"]}
    frame = table.to_pandas()
    assert list(frame.columns) == ["recording", "subject", "condition", "age", "group", "site", "f1", "f2"]
    np.testing.assert_array_equal(frame[["f1", "f2"]].to_numpy(), table.values)
    assert list(frame["subject"][:2]) == ["01", "02"] and pd.isna(frame["subject"][2])
    assert str(inspect.signature(quorvane.FeatureTable)) == \
        "(values, feature_names, recordings, *, subjects=None, conditions=None, metadata=None, participants=None)"


def test_feature_table_errors(participants):
    cases = [
        (lambda: quorvane.FeatureTable(np.zeros((3, 2)), ["a", "b"], ["r1", "r2"]), ValueError,
         "values are (3, 2) but there are 2 observations and 2 features"),
        (lambda: quorvane.FeatureTable(np.zeros((2, 2)), ["a", "a"], ["r1", "r2"]), ValueError,
         'feature "a" appears more than once'),
        (lambda: quorvane.FeatureTable(np.zeros((2, 1)), ["a"], ["r1", "r2"], subjects=["s"], conditions=["c"]),
         ValueError, "subjects has 1 values for 2 recordings"),
        (lambda: quorvane.FeatureTable(np.zeros((2, 1)), ["a"], ["r1", "r2"], conditions=["c"]), ValueError,
         "conditions has 1 values for 2 recordings"),
        (lambda: quorvane.FeatureTable(np.zeros((2, 1)), ["a"], ["r1", "r2"], metadata={"m": ["x"]}), ValueError,
         'column "m" has 1 values for 2 observations'),
    ]
    for make, exception, text in cases:
        with pytest.raises(exception) as e:
            make()
        assert e.value.args == (text,)
    for kwargs in [{"participants": {}}, {"metadata": {"m": "xy"}}, {"subjects": "ab"}]:
        with pytest.raises(TypeError):
            quorvane.FeatureTable(np.zeros((2, 1)), ["a"], ["r1", "r2"], **kwargs)
    with pytest.raises(TypeError):
        quorvane.FeatureTable([[1.0, 2.0]], "ab", ["r1"])


def test_to_tsv_is_read_back_by_pandas(participants, tmp_path):
    table = quorvane.FeatureTable(
        np.array([[0.5, np.nan, 2.5e-8], [1e16, -0.0, np.inf]]), ["a", "b", "c"], ["sub-01_ses-1", "sub-02_ses-1"],
        subjects=["01", "02"], metadata={"note": ["", None]}, participants=participants)
    path = tmp_path / "new" / "folder" / "features.tsv"
    assert table.to_tsv(path) is None
    text = path.read_bytes().decode()
    assert text == ("recording\tsubject\tcondition\tage\tgroup\tnote\ta\tb\tc\n"
                    "sub-01_ses-1\t01\tn/a\tn/a\ta\t\t0.5\tn/a\t0.000000025\n"
                    "sub-02_ses-1\t02\tn/a\t31\tb\tn/a\t10000000000000000\t-0\tinf\n")
    frame = pd.read_csv(path, sep="\t", dtype={"subject": str, "age": str})
    assert list(frame.columns) == ["recording", "subject", "condition", "age", "group", "note", "a", "b", "c"]
    np.testing.assert_array_equal(frame[["a", "b", "c"]].to_numpy(), table.values)
    assert frame["condition"].isna().all() and frame["age"].isna().tolist() == [True, False]
    with pytest.raises(OSError) as e:
        (tmp_path / "file").write_text("")
        table.to_tsv(tmp_path / "file" / "t.tsv")
    assert type(e.value) is OSError and e.value.args[0].startswith(f"{tmp_path / 'file' / 't.tsv'}: ")
