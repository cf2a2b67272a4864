#pragma once
// Unicode character properties the text forms need.

namespace quorvane_base {

// Whether the code point has the property Grapheme_Extend: a combining
// character (nonspacing or enclosing mark, a few spacing marks, the zero
// width non-joiner, variation selectors, tag characters) that extends the
// character before it. The table is generated from the Unicode character
// database by scripts/make_unicode_tables.py.
bool grapheme_extend(char32_t c);

}  // namespace quorvane_base
