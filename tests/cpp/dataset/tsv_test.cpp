/*
 * Covers the shared TSV helpers. trim removes ASCII and multi-byte Unicode white space from both
 * ends but keeps other multi-byte characters intact. content_lines drops blank or white-space-only
 * lines and carriage returns, and keeps a final line with no newline. cells splits on tabs and
 * trims each cell, keeping empty ones. read_text returns the file's text, or an error for a
 * missing file or invalid UTF-8.
 */
#include "adapters/dataset/tsv.hpp"

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace {

namespace tsv = quorvane_dataset::tsv;

TEST(Tsv, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(tsv::trim(" \t\r a b\xC2\xA0\xE3\x80\x80"), "a b");
  EXPECT_EQ(tsv::trim("\xEF\xBB\xBFid"), "\xEF\xBB\xBFid");  // a byte-order mark is not white space
  EXPECT_EQ(tsv::trim("   "), "");
  EXPECT_EQ(tsv::trim("\xC3\xA9 "), "\xC3\xA9");
}

TEST(Tsv, LinesSkipBlankAndDropCarriageReturn) {
  auto lines = tsv::content_lines("a\tb\r\n\r\n  \n c\td \r\nlast");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a\tb");
  EXPECT_EQ(tsv::cells(lines[1]), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(lines[2], "last");
  // The double tab gives an empty middle cell instead of being merged away.
  EXPECT_EQ(tsv::cells("x\t\t y "), (std::vector<std::string>{"x", "", "y"}));
}

TEST(Tsv, ReadTextRefusesMissingAndNonUtf8Files) {
  quorvane_test::TempTree t;
  auto missing = tsv::read_text(t.root() / "none.tsv");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad = tsv::read_text(t.write("bad.tsv", "a\xFF"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(tsv::read_text(t.write("ok.tsv", "caf\xC3\xA9")).value(), "caf\xC3\xA9");
}

}  // namespace
