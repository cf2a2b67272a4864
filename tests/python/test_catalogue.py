"""The operation catalogue: `quorvane.operations()`, `quorvane ops` and the
reference page docs/reference/operations.md.

The committed page must equal what `quorvane ops --markdown` prints. To
rewrite it after changing an operation, run (from the repository root)

    QUORVANE_UPDATE_DOCS=1 python -m pytest tests/python/test_catalogue.py
"""

import inspect
import json
import os
import pathlib

import pytest

import quorvane

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGE = REPO / "docs" / "reference" / "operations.md"
REGENERATE = "QUORVANE_UPDATE_DOCS=1 python -m pytest tests/python/test_catalogue.py"

KINDS = ["series", "decomposition", "time_frequency", "events", "epochs", "instantaneous", "loadings",
         "functional_connectivity", "channels"]
# The table of built-ins, in byte order of the names.
BUILTINS = ["ceemdan", "cwt", "eemd", "emd", "epoch", "functional_connectivity", "hilbert", "hilbert_spectrum",
            "memd", "modwt_mra", "mvmd", "na_mvmd", "reconstruct", "region_average", "select", "spectrum", "stft",
            "vlmd", "vmd"]
# The module's registration order around `operations`.
REGISTERED_BEFORE = ["__version__", "Series", "Decomposition", "TimeFrequencyMap", "MemoryStore", "Pipeline",
                     "PipelineRun", "BatchRun", "Dataset", "Events", "Instantaneous", "Loadings", "ChannelTable",
                     "Participants", "FeatureTable", "StatsReport", "test_groups"]


def run_cli(capfd, *args):
    code = quorvane.cli(["quorvane", *args])
    out, err = capfd.readouterr()
    return code, out, err


def plain(value):
    """True when `value` is made of dict, list, str, int, float, bool and None only."""
    if isinstance(value, dict):
        return all(isinstance(k, str) and plain(v) for k, v in value.items())
    if isinstance(value, list):
        return all(plain(v) for v in value)
    return value is None or type(value) in (str, int, float, bool)


def port_text(port):
    return f"{port['name']} ({' or '.join(port['kinds'])})"


# ------------------------------------------------------------------ quorvane.operations()


def test_operations_signature_and_docstring():
    assert str(inspect.signature(quorvane.operations)) == "()"
    assert quorvane.operations.__doc__ == (
        "Every built-in operation with its summary, ports and parameter JSON Schema (as\n"
        "`quorvane ops --json`), for tools and agents.")
    assert type(quorvane.operations).__name__ == "builtin_function_or_method"
    assert quorvane.operations.__module__ == "quorvane._core"
    with pytest.raises(TypeError):
        quorvane.operations(1)


def test_operations_is_registered_after_the_classes_and_before_the_other_functions():
    names = quorvane._core.__all__
    at = names.index("operations")
    assert all(n in REGISTERED_BEFORE for n in names[:at])
    assert not any(n in REGISTERED_BEFORE for n in names[at + 1:])


def test_operations_lists_every_operation_in_byte_order_with_ports_summary_and_schema():
    ops = quorvane.operations()
    assert type(ops) is list and ops
    names = [op["name"] for op in ops]
    assert names == sorted(names, key=lambda n: n.encode())
    assert names == BUILTINS
    assert plain(ops)
    for op in ops:
        assert list(op) == ["name", "version", "summary", "inputs", "outputs", "params"]
        assert op["version"] == "0.2.0"
        assert op["summary"].endswith(".") and "\n" not in op["summary"]
        for port in op["inputs"] + op["outputs"]:
            assert list(port) == ["name", "kinds"]
            assert port["kinds"] and set(port["kinds"]) <= set(KINDS)
        params = op["params"]
        assert type(params) is dict
        assert list(params)[:2] == ["type", "additionalProperties"]
        assert params["type"] == "object" and params["additionalProperties"] is False
        assert params["$schema"] == "https://json-schema.org/draft/2020-12/schema"
        assert type(params["title"]) is str and params["title"]
    # A fresh list on each call.
    again = quorvane.operations()
    assert again == ops and again is not ops


def test_reconstruct_entry():
    entry = {op["name"]: op for op in quorvane.operations()}["reconstruct"]
    assert entry == {
        "name": "reconstruct",
        "version": "0.2.0",
        "summary": "Sums chosen modes of a decomposition back into a series, for example to keep one band.",
        "inputs": [{"name": "modes", "kinds": ["decomposition"]}],
        "outputs": [{"name": "signal", "kinds": ["series"]}],
        "params": {
            "type": "object",
            "additionalProperties": False,
            "properties": {"modes": {"type": "array",
                                     "items": {"type": "integer", "format": "uint", "minimum": 0},
                                     "description": "Mode indices to sum, counted from the lowest frequency."}},
            "required": ["modes"],
            "title": "Params",
            "$schema": "https://json-schema.org/draft/2020-12/schema",
        },
    }
    assert list(entry["params"]) == ["type", "additionalProperties", "properties", "required", "title", "$schema"]


def test_schemas_describe_what_planning_accepts():
    """Every schema's required names are what an empty step lacks."""
    for op in quorvane.operations():
        required = op["params"].get("required", [])
        spec = {"pipeline": {"name": "p", "inputs": ["x"]},
                "step": [{"id": "s", "op": op["name"], "input": "x", "params": {}}]}
        if len(op["inputs"]) != 1 or "series" not in op["inputs"][0]["kinds"]:
            continue
        if required:
            with pytest.raises(ValueError, match=required[0]):
                quorvane.Pipeline.from_dict(spec)
        else:
            quorvane.Pipeline.from_dict(spec)


# ------------------------------------------------------------------ quorvane ops


def test_ops_json_reads_back_as_the_catalogue(capfd):
    code, out, err = run_cli(capfd, "ops", "--json")
    assert code == 0 and err == ""
    assert out.endswith("}\n") and not out.endswith("\n\n")
    doc = json.loads(out)
    assert list(doc) == ["operations"]
    assert doc["operations"] == quorvane.operations()
    # Key order survives too.
    for printed, listed in zip(doc["operations"], quorvane.operations()):
        assert list(printed) == list(listed)
        assert list(printed["params"]) == list(listed["params"])
    # Two spaces per level, one member or element per line, ": " after keys.
    assert out == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


def test_ops_prints_the_four_line_blocks(capfd):
    code, out, err = run_cli(capfd, "ops")
    assert code == 0 and err == ""
    expected = "".join(
        f"{op['name']} {op['version']}\n"
        f"  {op['summary']}\n"
        f"  inputs:  {', '.join(port_text(p) for p in op['inputs'])}\n"
        f"  outputs: {', '.join(port_text(p) for p in op['outputs'])}\n"
        for op in quorvane.operations())
    assert out == expected
    assert ("reconstruct 0.2.0\n"
            "  Sums chosen modes of a decomposition back into a series, for example to keep one band.\n"
            "  inputs:  modes (decomposition)\n"
            "  outputs: signal (series)\n") in out


@pytest.mark.parametrize("args", [["ops", "--json", "--markdown"], ["ops", "--markdown", "--json"],
                                  ["ops", "--yaml"], ["ops", "emd"]])
def test_ops_usage_errors(capfd, args):
    code, out, err = run_cli(capfd, *args)
    assert code == 1 and out == "" and err != ""
    assert not err.startswith("error: ")


@pytest.mark.parametrize("args", [["ops", "--help"], ["help", "ops"]])
def test_ops_help(capfd, args):
    code, out, err = run_cli(capfd, *args)
    assert code == 0 and err == ""
    for text in ("--json", "Print every operation with its parameter JSON Schema, for tools and agents",
                 "--markdown", "Print the reference page (docs/reference/operations.md)"):
        assert text in out


# ------------------------------------------------------------------ the reference page


def markdown(capfd):
    code, out, err = run_cli(capfd, "ops", "--markdown")
    assert code == 0 and err == ""
    return out


HEADER = (
    "# Operation reference\n"
    "\n"
    "<!-- Generated from the operations' own schemas by `quorvane ops --markdown`; do not edit.\n"
    f"Regenerate with `{REGENERATE}`. -->\n"
    "\n"
    "Every step in a pipeline names one of these operations. Parameters go in the step's `params` table; anything "
    "not listed is rejected, and missing parameters take the defaults shown. `quorvane ops --json` gives the same "
    "information as JSON Schema, for tools and agents.\n")


def test_regeneration_command_names_this_file():
    assert REGENERATE.endswith(" " + pathlib.Path(__file__).resolve().relative_to(REPO).as_posix())


def test_page_header_and_one_section_per_operation(capfd):
    page = markdown(capfd)
    assert page.startswith(HEADER)
    sections = page[len(HEADER):].split("\n## ")
    assert sections[0] == ""
    names = [s.split("`")[1] for s in sections[1:]]
    assert names == [op["name"] for op in quorvane.operations()]
    assert page.endswith("|\n") or page.endswith("No parameters.\n")


def test_page_sections(capfd):
    page = markdown(capfd)
    reconstruct = (
        "\n## `reconstruct`\n"
        "\n"
        "Sums chosen modes of a decomposition back into a series, for example to keep one band.\n"
        "\n"
        "- **Inputs:** `modes` (decomposition)\n"
        "- **Outputs:** `signal` (series)\n"
        "\n"
        "| Parameter | Type | Default | Meaning |\n"
        "|---|---|---|---|\n"
        "| `modes` | list of integer | required | Mode indices to sum, counted from the lowest frequency. |\n")
    assert reconstruct in page
    emd_stop = ("| `stop` | `rilling`, `s_number`, `fixed` | `\"rilling\"` | When sifting stops: `rilling` "
                "(thresholds sd, sd2, tol), `s_number` (count) or `fixed` (siftings); `fixed` for eemd, "
                "`rilling` otherwise. |\n")
    emd = section(page, "emd")
    assert emd_stop in emd
    assert "| `sd` | number | `0.05` |" in emd
    assert "| `max_imfs` | integer | \u2014 |" in emd


MODWT_SECTION = (
    "\n## `modwt_mra`\n"
    "\n"
    "MODWT multiresolution analysis: octave-band details and a smooth that sum to each channel (docs/wavelets.md).\n"
    "\n"
    "- **Inputs:** `signal` (series)\n"
    "- **Outputs:** `modes` (decomposition)\n"
    "\n"
    "| Parameter | Type | Default | Meaning |\n"
    "|---|---|---|---|\n"
    "| `boundary` | `periodic`, `reflection` | `\"periodic\"` | `periodic` (as the MODWT is defined) or `reflection` "
    "(fewer edge effects for non-periodic series). |\n"
    "| `levels` | integer | \u2014 | Deepest level; by default the deepest whose filter fits the series. |\n"
    "| `wavelet` | string | `\"sym4\"` | sym4 is the least-asymmetric filter of length 8, LA(8). |\n")
EPOCH_PORTS = (
    "- **Inputs:** `data` (series or decomposition or instantaneous or time_frequency), `events` (events)\n"
    "- **Outputs:** `epochs` (epochs)\n")


def section(page, name):
    start = page.index(f"\n## `{name}`\n")
    end = page.find("\n## ", start + 1)
    return page[start:] if end < 0 else page[start:end]


@pytest.mark.parametrize("name, expected, whole", [("modwt_mra", MODWT_SECTION, True), ("epoch", EPOCH_PORTS, False)])
def test_worked_example_sections(capfd, name, expected, whole):
    text = section(markdown(capfd), name)
    if whole:
        assert text == expected
    else:
        assert expected in text


def test_committed_page_is_current(capfd):
    page = markdown(capfd)
    if os.environ.get("QUORVANE_UPDATE_DOCS") == "1":
        PAGE.parent.mkdir(parents=True, exist_ok=True)
        PAGE.write_bytes(page.encode())
    assert PAGE.is_file(), f"{PAGE.relative_to(REPO)} is missing; regenerate it with `{REGENERATE}`"
    assert PAGE.read_bytes() == page.encode(), \
        f"{PAGE.relative_to(REPO)} is out of date; regenerate it with `{REGENERATE}`"
