/*
 * Checks how names become file and folder names and how errors read. sanitize_name turns each
 * character outside the kept set into one '_', and sanitising twice changes nothing.
 * usable_folder_name refuses names that cannot be folders. Each ResultsError variant renders a
 * fixed message.
 */
#include "adapters/results/names.hpp"

#include <gtest/gtest.h>

#include "adapters/results/error.hpp"

using namespace quorvane_results;

TEST(SanitizeName, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"sub-01/ses 2", "sub-01_ses_2"},
      {"a.b-c_D9", "a.b-c_D9"},
      {"caf\xC3\xA9", "caf_"},              // one accented letter, one '_'
      {"\xE4\xB8\xAD\xE6\x96\x87", "__"},   // two CJK characters
      {"\xF0\x9F\x98\x80x", "_x"},          // four-byte character
      {".", "."},
      {"..", ".."},
      {"", ""},
      {"a\\b\tc\"", "a_b_c_"},
      {"\xFF" "a", "_a"},                   // an invalid byte is one character
  };
  // Replacement is per character, not per byte: a two-byte letter and a four-byte character each
  // give one '_'. The output can therefore be shorter than the input.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
    // Sanitising again must change nothing, so a name that is already sanitised finds itself on
    // lookup.
    EXPECT_EQ(sanitize_name(sanitize_name(c.in)), sanitize_name(c.in)) << c.in;
  }
}

// Only the empty name, "." and ".." are refused; "..." and ".a" are ordinary names.
TEST(UsableFolderName, RefusesEmptyAndDots) {
  EXPECT_FALSE(usable_folder_name(""));
  EXPECT_FALSE(usable_folder_name("."));
  EXPECT_FALSE(usable_folder_name(".."));
  EXPECT_TRUE(usable_folder_name("..."));
  EXPECT_TRUE(usable_folder_name("_"));
  EXPECT_TRUE(usable_folder_name(".a"));
}

TEST(ResultsError, Messages) {
  using E = ResultsError;
  const struct {
    ResultsError error;
    const char* text;
  } cases[] = {
      {E{E::Io{"/r/runs/p", "Permission denied"}}, "/r/runs/p: Permission denied"},
      {E{E::Store{quorvane_pipeline::StoreError{"disk full"}}}, "artifact store failed: disk full"},
      {E{E::Pipeline{quorvane_pipeline::PipelineError::spec("cannot start 2 workers: x")}},
       "cannot read pipeline spec: cannot start 2 workers: x"},
      {E{E::InputMismatch{{"bold", "events"}, {"bold"}}},
       "pipeline inputs [\"bold\", \"events\"] are not all among the inputs the data provides [\"bold\"]"},
      {E{E::MissingRun{"p", "rec 1"}}, "no run for recording \"rec 1\" of pipeline \"p\""},
      {E{E::NotStored{"emd", "emd.modes"}}, "step \"emd\" has keep = false, so its output \"emd.modes\" was not stored"},
      {E{E::MissingOutput{"x", {"a.b", "c.d"}}}, "no output \"x\"; outputs are [\"a.b\", \"c.d\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // An invalid byte in a path shows as the replacement character in the message, so the text stays
  // valid UTF-8.
  EXPECT_EQ(io("/x/\xFFy.json", "bad").display(), "/x/\xEF\xBF\xBDy.json: bad");
}
