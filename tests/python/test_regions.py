"""Channel tables from Python and the channel operations select and region_average as pipeline steps."""

import numpy as np
import pytest

import quorvane

RECORDS = [
    {"name": "ch0", "region": "PFCm", "hemisphere": "left", "tags": {"yeo17": "DefaultA"}},
    {"name": "ch1", "region": "V1", "hemisphere": "RH", "tags": {"yeo17": "VisCent"}},
    {"name": "ch2", "region": "PFCm", "hemisphere": "r", "tags": {"yeo17": "DefaultB", "lobe": "frontal"}},
    {"name": "ch3", "region": None, "extra": 1},
]


def table():
    return quorvane.ChannelTable.from_records(RECORDS)


# ---------------------------------------------------------------- ChannelTable


def test_from_records_and_attributes():
    t = table()
    assert len(t) == 4 and repr(t) == "ChannelTable(4 channels)"
    assert t.names == ["ch0", "ch1", "ch2", "ch3"]
    assert t.regions == ["PFCm", "V1", "PFCm", None]
    assert t.hemispheres == ["left", "right", "right", None]
    assert t.tags == [{"yeo17": "DefaultA"}, {"yeo17": "VisCent"}, {"lobe": "frontal", "yeo17": "DefaultB"}, {}]
    assert list(t.tags[2]) == ["lobe", "yeo17"]
    assert t.names is not t.names
    one = quorvane.ChannelTable.from_records([{"name": ""}])
    assert one.regions == [None] and one.hemispheres == [None] and one.tags == [{}]
    for text, side in [("LH", "left"), ("Left", "left"), ("l", "left"), ("R", "right")]:
        assert quorvane.ChannelTable.from_records([{"name": "a", "hemisphere": text}]).hemispheres == [side]
    with pytest.raises(TypeError):
        quorvane.ChannelTable()
    with pytest.raises(AttributeError):
        t.names = []
    assert type(t).__module__ == "quorvane"


@pytest.mark.parametrize(
    "records, error, message",
    [
        ([{"region": "x"}], ValueError, 'every record needs a "name"'),
        ([{"name": None}], ValueError, 'every record needs a "name"'),
        ([{"name": "a", "hemisphere": "left "}], ValueError, 'hemisphere "left " is not left or right'),
        ([{"name": "a", "hemisphere": "both"}], ValueError, 'hemisphere "both" is not left or right'),
        ([{"name": "a", "hemisphere": ""}], ValueError, 'hemisphere "" is not left or right'),
        ([{"name": "a"}, {"name": "b"}, {"name": "a"}], ValueError, 'channel "a" appears more than once'),
    ],
)
def test_from_records_refusals(records, error, message):
    with pytest.raises(error) as info:
        quorvane.ChannelTable.from_records(records)
    assert info.value.args == (message,)


def test_from_records_types():
    for records in ["ch0", [1], [{"name": 3}], [{"name": "a", "tags": {"k": 1}}], [{"name": "a", "tags": ["k"]}]]:
        with pytest.raises(TypeError):
            quorvane.ChannelTable.from_records(records)


def test_select_rules():
    t = table()
    cases = [
        ([{}], ["ch0", "ch1", "ch2", "ch3"]),
        ([{"name": "*"}], ["ch0", "ch1", "ch2", "ch3"]),
        ([{"region": "*"}], ["ch0", "ch1", "ch2"]),
        ([{"name": "ch2"}, {"name": "ch0"}, {"region": "PFC*"}], ["ch0", "ch2"]),
        ([{"hemisphere": "lh", "tags": {"yeo17": "Default*"}}], ["ch0"]),
        ([{"tags": {"yeo17": "*Cent"}}, {"tags": {"lobe": "*"}}], ["ch1", "ch2"]),
        ([{"hemisphere": "right", "region": "V1", "name": None}], ["ch1"]),
        ([{"name": "CH0"}], []),
        ([{"name": "c*h*0"}], ["ch0"]),
        ([{"name": "ch*h0"}], []),
        ([{"name": "c*h0"}], ["ch0"]),
    ]
    for rules, names in cases:
        assert t.select(rules) == names, rules
    with pytest.raises(ValueError) as info:
        t.select([])
    assert info.value.args == ("a selection needs at least one rule; an empty rule selects every channel",)
    with pytest.raises(ValueError) as info:
        t.select([{"hemisphere": "up"}])
    assert info.value.args == ('hemisphere "up" is not left or right',)
    for rules in [{"name": "a"}, ["a"], [{"tags": {"a": 1}}], [{"name": 1}]]:
        with pytest.raises(TypeError):
            t.select(rules)


def test_addition():
    a = table()
    b = quorvane.ChannelTable.from_records([{"name": "x", "region": "R"}])
    joined = a + b
    assert joined.names == ["ch0", "ch1", "ch2", "ch3", "x"]
    assert joined.regions[-1] == "R" and a.names == ["ch0", "ch1", "ch2", "ch3"]
    with pytest.raises(ValueError) as info:
        a + a
    assert info.value.args == ('channel "ch0" appears more than once',)
    with pytest.raises(TypeError):
        a + 1
    with pytest.raises(TypeError):
        1 + a


# ---------------------------------------------------------------- read_channels


def test_read_channels_formats(tmp_path):
    dseg = tmp_path / "dseg.tsv"
    dseg.write_text("index\tname\tabbreviation\tcolor\themisphere\n\n\n1\tA\ta\t#fff\tLH\n2\tB\tb\t#000\tn/a\n")
    t = quorvane.read_channels(dseg)
    assert t.names == ["A", "B"] and t.tags == [{"abbreviation": "a"}, {"abbreviation": "b"}]
    assert t.hemispheres == ["left", None]
    schaefer = tmp_path / "order.txt"
    schaefer.write_text("1\t17Networks_LH_DefaultB_PFCd_1\t1 2 3 0\n2 7networks_rh_Vis_01\n")
    s = quorvane.read_channels(str(schaefer), "schaefer")
    assert s.names == ["17Networks_LH_DefaultB_PFCd_1", "7networks_rh_Vis_01"]
    assert s.regions == ["PFCd", None] and s.hemispheres == ["left", "right"]
    assert s.tags == [{"yeo17": "DefaultB"}, {"yeo7": "Vis"}]
    tian = tmp_path / "tian.txt"
    tian.write_text("THA-DP-lh\nHIP-RH\nCAU-x\n")
    assert quorvane.read_channels(tian, format="tian").regions == ["THA-DP", "HIP", "CAU-x"]
    names = tmp_path / "names.txt"
    names.write_text("a\n\n b \n")
    assert quorvane.read_channels(names, "names").names == ["a", "b"]


def test_read_channels_errors(tmp_path):
    missing = tmp_path / "none.tsv"
    with pytest.raises(ValueError) as info:
        quorvane.read_channels(missing, "TSV")
    assert info.value.args == ('format must be tsv, schaefer, tian or names, got "TSV"',)
    with pytest.raises(OSError) as info:
        quorvane.read_channels(missing)
    assert info.value.args == (f"no channel table at {missing}",)
    with pytest.raises(OSError) as info:
        quorvane.read_channels(str(tmp_path))
    assert info.value.args == (f"no channel table at {tmp_path}",)
    bad = tmp_path / "bad.tsv"
    bad.write_text("name\themisphere\na\tup\n")
    with pytest.raises(ValueError) as info:
        quorvane.read_channels(bad)
    assert info.value.args == (f'{bad}: row 2: hemisphere "up" is not left or right',)
    bad.write_text("a\na\n")
    with pytest.raises(ValueError) as info:
        quorvane.read_channels(bad, "names")
    assert info.value.args == (f'{bad}: channel "a" appears more than once',)
    bad.write_text("\n\n")
    with pytest.raises(ValueError) as info:
        quorvane.read_channels(bad, "names")
    assert info.value.args == (f"{bad}: no channel labels found",)
    assert quorvane.read_channels.__text_signature__ == '(path, format="tsv")'


# ---------------------------------------------------------------- select and region_average steps

RATE = 5.0


def channel_pipeline(op, params, data_kind="series"):
    return quorvane.Pipeline.from_dict(
        {
            "pipeline": {"name": "ch", "inputs": {"signal": data_kind, "channels": "channels"}},
            "step": [{"id": "s", "op": op, "input": {"data": "signal", "channels": "channels"}, "params": params}],
        }
    )


def data(channels=4, n=30, names=None):
    rng = np.random.default_rng(7)
    x = rng.standard_normal((channels, n))
    return x, quorvane.Series(x, RATE, names or [f"ch{i}" for i in range(channels)])


def test_select_step_keeps_data_order():
    x, s = data(names=["ch3", "ch2", "ch1", "ch0"])
    out = channel_pipeline("select", {"rules": [{"name": "ch0"}, {"region": "PFC*"}]}).run(
        {"signal": s, "channels": table()}
    ).output("s")
    assert type(out) is quorvane.Series
    assert out.labels == ["ch2", "ch0"]
    np.testing.assert_array_equal(out.data, x[[1, 3]])
    # a channel table selected by itself comes back as a channel table
    t = channel_pipeline("select", {"rules": [{"hemisphere": "right"}]}, "channels").run(
        {"signal": table(), "channels": table()}
    ).output("s")
    assert type(t) is quorvane.ChannelTable
    assert t.names == ["ch1", "ch2"] and t.tags[1] == {"lobe": "frontal", "yeo17": "DefaultB"}


def test_region_average_step_means():
    x, s = data()
    cases = [
        ({"by": "region"}, ["PFCm", "V1"], [[0, 2], [1]]),
        ({"by": "region", "split_hemispheres": True}, ["PFCm_left", "V1_right", "PFCm_right"], [[0], [1], [2]]),
        ({"by": "hemisphere"}, ["left", "right"], [[0], [1, 2]]),
        ({"by": "tag", "tag": "yeo17"}, ["DefaultA", "VisCent", "DefaultB"], [[0], [1], [2]]),
    ]
    for params, labels, members in cases:
        out = channel_pipeline("region_average", params).run({"signal": s, "channels": table()}).output("s")
        assert out.labels == labels
        np.testing.assert_allclose(out.data, np.vstack([x[m].mean(axis=0) for m in members]), rtol=0, atol=1e-15)


def test_channel_step_errors():
    _, s = data(names=["ch0", "zz", "ch1", "ch2"])
    with pytest.raises(RuntimeError) as info:
        channel_pipeline("select", {"rules": [{}]}).run({"signal": s, "channels": table()})
    assert info.value.args == ('step "s" failed: channel "zz" is not in the channel table',)
    _, s = data(1, names=["ch3"])
    with pytest.raises(RuntimeError) as info:
        channel_pipeline("region_average", {"by": "region"}).run({"signal": s, "channels": table()})
    assert info.value.args == ('step "s" failed: no channel has the grouping description',)
    with pytest.raises(ValueError) as info:
        channel_pipeline("region_average", {"by": "tag"})
    assert info.value.args == ('step "s": by = "tag" needs `tag`, the tag key to group by',)
    with pytest.raises(ValueError) as info:
        channel_pipeline("select", {"rules": []})
    assert info.value.args == ('step "s": a selection needs at least one rule; an empty rule selects every channel',)


def test_events_and_tables_as_run_inputs():
    _, s = data()
    p = channel_pipeline("select", {"rules": [{}]})
    # labels never apply to events or channel tables
    with pytest.raises(ValueError) as info:
        p.run({"signal": s, "channels": table()}, labels={"channels": ["a"]})
    assert info.value.args == ('labels given for unknown input "channels"',)
    # a wrongly kinded input is refused by the engine
    with pytest.raises(ValueError):
        p.run({"signal": s, "channels": quorvane.Events([0], [1], ["a"])})
