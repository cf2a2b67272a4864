"""Every ```python block of every docs/*.md page runs as written: each page
in a fresh namespace, its blocks in order, in a temporary working folder. The
README's blocks run the same way on a small generated example, laid out under
the README's own paths."""
import pathlib
import re
import subprocess
import sys
import traceback

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DOCS = REPO / "docs"
README = REPO / "README.md"
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)


GENERATED = DOCS / "reference"  # generated from the operations; no examples


def pages():
    return sorted(p for p in DOCS.rglob("*.md") if GENERATED not in p.parents)


def python_blocks(text):
    """(line number of the block's first code line, code) for every block."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


def run_blocks(path, namespace):
    """Runs every python block of `path` in `namespace`, in order; the first
    failure fails the test, naming the block."""
    blocks = python_blocks(path.read_text(encoding="utf-8"))
    assert blocks, f"{path.relative_to(REPO)} has no worked example"
    for number, (line, code) in enumerate(blocks, start=1):
        try:
            exec(compile(code, f"{path}:{line}", "exec"), namespace)
        except Exception:  # noqa: BLE001 - any failure of the example is the finding
            pytest.fail(f"{path.relative_to(REPO)}, python block {number} (line {line}) failed:\n"
                        f"{traceback.format_exc()}", pytrace=False)


def table_row_examples(text, row):
    """The `quorvane.…(…)` calls written in the function table row `row`."""
    line = next((l for l in text.splitlines() if l.startswith(f"| {row} |")), None)
    assert line is not None, f"no row {row!r} in the function table"
    return re.findall(r"`(quorvane\.[\w.]+\(.*?\))`", line)


def test_docs_folder_has_pages():
    assert pages(), f"no pages in {DOCS}"


def test_fence_reader_finds_blocks_and_their_lines():
    text = "# Title\n\n```python\nx = 1\n```\n\ntext\n\n```sh\nls\n```\n```python\ny = x\n```\n"
    assert python_blocks(text) == [(4, "x = 1\n"), (13, "y = x\n")]


@pytest.mark.parametrize("page", pages(), ids=lambda p: str(p.relative_to(DOCS)))
def test_page_examples_run(page, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    run_blocks(page, {"__name__": "__docs__"})


@pytest.fixture(scope="module")
def readme_example(tmp_path_factory):
    """A folder holding build/example/data (the generated example with 4
    subjects instead of 12 and 8 regions instead of 48) and
    build/example/results (the example pipeline run over it), as
    scripts/example.sh lays them out in the clone."""
    import quorvane

    folder = tmp_path_factory.mktemp("readme")
    example = folder / "build" / "example"
    subprocess.run([sys.executable, str(REPO / "scripts" / "make_example.py"), str(example / "data"),
                    "--subjects", "4", "--grid", "4,4,2", "--blocks", "2,2,2"], check=True, capture_output=True)
    code = quorvane.cli(["quorvane", "run", str(REPO / "examples" / "emd_reconstruct.toml"),
                         "--dataset", str(example / "data" / "dataset.toml"),
                         "--out", str(example / "results"), "--workers", "2"])
    assert code == 0
    return folder


def test_readme_python_runs_on_the_example(readme_example, monkeypatch, capsys):
    """Every python block of the README runs on the example, its paths taken
    from the example's folder; then the statistics row of the function table
    runs on the tables those blocks built."""
    import quorvane

    monkeypatch.chdir(readme_example)
    namespace = {"__name__": "__readme__"}
    run_blocks(README, namespace)
    calls = table_row_examples(README.read_text(encoding="utf-8"), "statistics")
    assert {c.split("(")[0] for c in calls} == {"quorvane.test_groups", "quorvane.test_paired",
                                               "quorvane.test_correlation"}, calls
    for call in calls:
        try:
            report = eval(call, namespace)  # noqa: S307 - the README's own example
        except Exception:  # noqa: BLE001 - any failure of the example is the finding
            pytest.fail(f"README function table: {call} failed:\n{traceback.format_exc()}", pytrace=False)
        assert isinstance(report, quorvane.StatsReport), call


def test_every_page_the_module_points_to_exists():
    """Docstrings and operation summaries name docs pages; each must exist."""
    import quorvane

    texts = [op["summary"] for op in quorvane.operations()]
    for name in quorvane.__all__[1:]:
        obj = getattr(quorvane, name)
        texts.append(obj.__doc__ or "")
        if isinstance(obj, type):
            texts += [getattr(member, "__doc__", None) or "" for member in vars(obj).values()]
    named = set(re.findall(r"docs/[\w/.-]+?\.md", "\n".join(texts)))
    assert named, "no docs page named anywhere"
    missing = sorted(p for p in named if not (DOCS.parent / p).is_file())
    assert not missing, f"pages named by the module but missing: {missing}"
