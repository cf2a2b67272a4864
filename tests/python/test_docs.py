"""Every ```python block of every docs/*.md page runs as written: each page
in a fresh namespace, its blocks in order, in a temporary working folder."""
import pathlib
import re
import traceback

import pytest

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)


GENERATED = DOCS / "reference"  # generated from the operations; no examples


def pages():
    return sorted(p for p in DOCS.rglob("*.md") if GENERATED not in p.parents)


def python_blocks(text):
    """(line number of the block's first code line, code) for every block."""
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in FENCE.finditer(text)]


def test_docs_folder_has_pages():
    assert pages(), f"no pages in {DOCS}"


def test_fence_reader_finds_blocks_and_their_lines():
    text = "# Title\n\n```python\nx = 1\n```\n\ntext\n\n```sh\nls\n```\n```python\ny = x\n```\n"
    assert python_blocks(text) == [(4, "x = 1\n"), (13, "y = x\n")]


@pytest.mark.parametrize("page", pages(), ids=lambda p: str(p.relative_to(DOCS)))
def test_page_examples_run(page, tmp_path, monkeypatch, capsys):
    blocks = python_blocks(page.read_text(encoding="utf-8"))
    assert blocks, f"{page.relative_to(DOCS.parent)} has no worked example"
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    for number, (line, code) in enumerate(blocks, start=1):
        try:
            exec(compile(code, f"{page}:{line}", "exec"), namespace)
        except Exception:  # noqa: BLE001 - any failure of the example is the finding
            pytest.fail(f"{page.relative_to(DOCS.parent)}, python block {number} (line {line}) failed:\n"
                        f"{traceback.format_exc()}", pytrace=False)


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
