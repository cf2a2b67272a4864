"""The debug form of texts in messages ("{:?}"), seen through a message that
quotes a channel label: every combining character that extends the one before
it (the Unicode property Grapheme_Extend) is escaped as \\u{...}, other
printable characters stay as they are."""
import pathlib
import re
import sys
import unicodedata

import numpy as np
import pytest

import quorvane

PROPERTY_FILE = pathlib.Path("/usr/share/unicode/DerivedCoreProperties.txt")
SIMPLE = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}


def quoted(label):
    """The debug form of a label, as the duplicate-label message shows it."""
    with pytest.raises(ValueError) as info:
        quorvane.Series(np.zeros((2, 2)), 1.0, labels=[label, label])
    message = str(info.value)
    prefix = "duplicate channel label "
    assert message.startswith(prefix)
    return message[len(prefix):]


def expected_form(text, escaped):
    out = ['"']
    for ch in text:
        if ch in SIMPLE:
            out.append(SIMPLE[ch])
        elif ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F or escaped(ch):
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def every_character():
    return "".join(chr(c) for c in range(1, sys.maxunicode + 1) if not 0xD800 <= c <= 0xDFFF)


def split_form(form):
    """The debug form cut into its items: an escape or one character."""
    return re.findall(r'\\u\{[0-9a-f]+\}|\\.|.', form[1:-1], flags=re.S)


def test_marks_escaped_and_letters_kept_by_unicodedata():
    # Independent of the table: nonspacing and enclosing marks always extend
    # (Mn and Me are in Grapheme_Extend); letters, numbers, punctuation,
    # symbols and spaces never do. The few other categories (spacing marks,
    # format characters, modifier letters) hold members both ways.
    text = every_character()
    items = split_form(quoted(text))
    assert len(items) == len(text)
    for ch, item in zip(text, items):
        category = unicodedata.category(ch)
        if category in ("Mn", "Me"):
            assert item == "\\u{%x}" % ord(ch), (hex(ord(ch)), category)
        elif category[0] in "LNPSZ" and category != "Lm" and ord(ch) > 0x9F:
            assert item == ch, (hex(ord(ch)), category)


@pytest.mark.skipif(not PROPERTY_FILE.exists(), reason="Debian's unicode-data is not installed")
def test_every_code_point_follows_the_property_file():
    extend = set()
    for line in PROPERTY_FILE.read_text(encoding="utf-8").splitlines():
        m = re.match(r"([0-9A-F]+)(?:\.\.([0-9A-F]+))?\s*;\s*Grapheme_Extend\b", line)
        if m:
            extend.update(range(int(m.group(1), 16), int(m.group(2) or m.group(1), 16) + 1))
    text = every_character()
    assert quoted(text) == expected_form(text, lambda ch: ord(ch) in extend)


@pytest.mark.parametrize(
    "text, form",
    [
        ("e\u0301", '"e\\u{301}"'),  # combining acute accent
        ("\u0915\u094d\u0937", '"\u0915\\u{94d}\u0937"'),  # Devanagari virama
        ("\u05e9\u05c1", '"\u05e9\\u{5c1}"'),  # Hebrew shin dot
        ("\u0628\u0670", '"\u0628\\u{670}"'),  # Arabic superscript alef
        ("\u2764\ufe0f", '"\u2764\\u{fe0f}"'),  # variation selector 16
        ("\u0646\u200c\u06cc", '"\u0646\\u{200c}\u06cc"'),  # zero width non-joiner extends
        ("\U0001f468\u200d\U0001f469", '"\U0001f468\u200d\U0001f469"'),  # zero width joiner does not
        ("\U0001f44b\U0001f3fd", '"\U0001f44b\U0001f3fd"'),  # emoji modifiers are base characters
        ("\u0301start", '"\\u{301}start"'),  # also at the start of a text
    ],
)
def test_scripts(text, form):
    assert quoted(text) == form
