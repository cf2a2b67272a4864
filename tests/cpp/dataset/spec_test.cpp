/*
 * Checks DatasetSpec::from_toml in four ways. A full spec must decode with its defaults filled in.
 * Semantic checks that fail must give exact Spec-kind messages. Borderline specs that the checks
 * allow must be accepted. Decoding failures must name the offending key or value and a line. Most
 * cases are built by joining short TOML fragments, so each one isolates a single rule.
 */
#include "adapters/dataset/spec.hpp"

#include <gtest/gtest.h>

namespace {

using quorvane_dataset::DatasetError;
using quorvane_dataset::DatasetSpec;
using quorvane_dataset::Format;
using quorvane_dataset::LayoutName;
using quorvane_dataset::StandardizeName;
using quorvane_dataset::TableFormat;

// This hdf5 input lacks both a rate and a dataset, so on its own it fails the "exactly one of"
// check. Because it ends inside the [[input]] table, keys appended after it belong to that input
// under TOML rules, and the cases add keys one at a time to reach each later check.
const std::string kHdf5 = "[[input]]\nname = \"bold\"\npattern = \"{subject}.h5\"\nformat = \"hdf5\"\n";

// Besides the values written out, the test checks the defaults. A nifti input gets layout
// ChannelsByTime. [channels] gets the name "channels". Participants get entity "subject",
// id_column "participant_id" and no id_pattern. An empty filter list is kept under its key.
TEST(DatasetSpec, DecodesEveryTableWithDefaults) {
  const std::string text = R"(root = "data"
filter = { task = ["rest"], subject = [] }
[[input]]
name = "bold"
pattern = "sub-{subject}/sub-{subject}_bold.nii.gz"
format = "nifti"
atlases = ["atlas.nii.gz"]
standardize = "zscore_sample"
[[input]]
name = "series"
pattern = "sub-{subject}.h5"
format = "hdf5"
dataset = "/ts"
sampling_rate_hz = 500
layout = "time_by_channels"
[[input]]
name = "events"
pattern = "sub-{subject}_events.tsv"
format = "events_tsv"
label_column = "condition"
[channels]
tables = [{ path = "labels.tsv", format = "tsv" }]
names_for = ["bold"]
[participants]
[[participants.tables]]
path = "participants.tsv"
columns = ["age"]
)";
  auto spec = DatasetSpec::from_toml(text);
  // gtest evaluates the streamed message only when the assertion fails, so display() is never
  // called on a successful result.
  ASSERT_TRUE(spec.ok()) << spec.error().display();
  EXPECT_EQ(spec->root, "data");
  EXPECT_EQ(spec->filter.at("task"), std::vector<std::string>{"rest"});
  EXPECT_TRUE(spec->filter.at("subject").empty());
  ASSERT_EQ(spec->input.size(), 3u);
  EXPECT_EQ(spec->input[0].format, Format::Nifti);
  EXPECT_EQ(spec->input[0].standardize, StandardizeName::ZscoreSample);
  EXPECT_EQ(spec->input[0].layout, LayoutName::ChannelsByTime);
  // The integer 500 in TOML is read into the floating-point field as 500.0.
  EXPECT_EQ(spec->input[1].sampling_rate_hz, 500.0);
  EXPECT_EQ(spec->input[1].layout, LayoutName::TimeByChannels);
  EXPECT_EQ(spec->input[2].label_column, "condition");
  ASSERT_TRUE(spec->channels.has_value());
  EXPECT_EQ(spec->channels->name, "channels");
  EXPECT_EQ(spec->channels->tables[0].format, TableFormat::Tsv);
  ASSERT_TRUE(spec->participants.has_value());
  EXPECT_EQ(spec->participants->entity, "subject");
  EXPECT_EQ(spec->participants->tables[0].id_column, "participant_id");
  EXPECT_EQ(spec->participants->tables[0].columns, std::vector<std::string>{"age"});
  EXPECT_FALSE(spec->participants->tables[0].id_pattern.has_value());
}

TEST(DatasetSpec, ChecksGiveExactMessages) {
  struct Case {
    std::string text;
    std::string display;
  };
  const std::string head = "root = \".\"\n";
  // For hdf5 inputs the checks run in this order: rate or sidecar, then dataset, then
  // label_column, then atlases and standardize. Nifti inputs need atlases and allow at most one
  // timing key. Events inputs reject sidecar and standardize. All inputs are checked before
  // [channels], and the first failing input stops the checks. For [channels], a name clash is
  // checked first, then an empty tables list (reported before names_for is looked at), then each
  // names_for entry must name an existing signal input without a labels_file.
  const Case cases[] = {
      {head + "input = []\n", "cannot read dataset spec: declare at least one [[input]]"},
      {head + kHdf5, "cannot read dataset spec: input \"bold\": give exactly one of `sampling_rate_hz` or `sidecar`"},
      {head + kHdf5 + "sampling_rate_hz = 1\nsidecar = \"x.json\"\n",
       "cannot read dataset spec: input \"bold\": give exactly one of `sampling_rate_hz` or `sidecar`"},
      {head + kHdf5 + "sampling_rate_hz = 1\n",
       "cannot read dataset spec: input \"bold\": hdf5 inputs need `dataset`, the path inside the file"},
      {head + kHdf5 + "sampling_rate_hz = 1\ndataset = \"d\"\nlabel_column = \"x\"\n",
       "cannot read dataset spec: input \"bold\": `label_column` only applies to events_tsv inputs"},
      {head + kHdf5 + "sampling_rate_hz = 1\ndataset = \"d\"\nstandardize = \"zscore_sample\"\n",
       "cannot read dataset spec: input \"bold\": `atlases` and `standardize` only apply to nifti inputs"},
      {head + "[[input]]\nname = \"n\"\npattern = \"p\"\nformat = \"nifti\"\nsampling_rate_hz = 1\nsidecar = \"s\"\n",
       "cannot read dataset spec: input \"n\": give at most one of `sampling_rate_hz` or `sidecar`; without either, "
       "the NIfTI header's TR is used"},
      {head + "[[input]]\nname = \"n\"\npattern = \"p\"\nformat = \"nifti\"\n",
       "cannot read dataset spec: input \"n\": nifti inputs need `atlases`, the label volumes to average over"},
      {head + "[[input]]\nname = \"n\"\npattern = \"p\"\nformat = \"nifti\"\natlases = [\"a\"]\ndataset = \"d\"\n",
       "cannot read dataset spec: input \"n\": `dataset` and `label_column` do not apply to nifti inputs"},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\nlabels_file = \"l\"\nsidecar = \"s\"\n",
       "cannot read dataset spec: input \"e\": `sidecar` does not apply to events_tsv inputs"},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\nstandardize = \"zscore_sample\"\n",
       "cannot read dataset spec: input \"e\": `standardize` does not apply to events_tsv inputs"},
      // The first failing input wins, and inputs before [channels].
      {head + kHdf5 + "[[input]]\nname = \"n\"\npattern = \"p\"\nformat = \"nifti\"\n[channels]\ntables = []\n",
       "cannot read dataset spec: input \"bold\": give exactly one of `sampling_rate_hz` or `sidecar`"},
      {head + "[[input]]\nname = \"channels\"\npattern = \"p\"\nformat = \"events_tsv\"\n"
              "[channels]\ntables = [{path = \"t\", format = \"names\"}]\n",
       "cannot read dataset spec: [channels]: name \"channels\" is already an input"},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\n[channels]\ntables = []\n"
              "names_for = [\"zzz\"]\n",
       "cannot read dataset spec: [channels]: list at least one table"},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\n"
              "[channels]\ntables = [{path = \"t\", format = \"names\"}]\nnames_for = [\"zzz\"]\n",
       "cannot read dataset spec: [channels]: names_for: no input \"zzz\""},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\n"
              "[channels]\ntables = [{path = \"t\", format = \"names\"}]\nnames_for = [\"e\"]\n",
       "cannot read dataset spec: [channels]: names_for: \"e\" is not a signal input"},
      {head + kHdf5 + "sampling_rate_hz = 1\ndataset = \"d\"\nlabels_file = \"l\"\n"
                      "[channels]\ntables = [{path = \"t\", format = \"names\"}]\nnames_for = [\"bold\"]\n",
       "cannot read dataset spec: [channels]: names_for: \"bold\" already has a labels_file"},
  };
  for (const Case& c : cases) {
    auto spec = DatasetSpec::from_toml(c.text);
    ASSERT_FALSE(spec.ok()) << c.text;
    EXPECT_EQ(spec.error().kind, DatasetError::Kind::Spec);
    EXPECT_EQ(spec.error().display(), c.display) << c.text;
  }
}

// These specs pass, which fixes what the checks leave alone. A negative rate is allowed. An hdf5
// input may have an empty atlases list with standardize "none". An events input may set layout.
// Duplicate input names and duplicate names_for entries are allowed. An input may be called
// "channels" when no [channels] table exists.
TEST(DatasetSpec, AcceptsWhatTheChecksAllow) {
  const std::string head = "root = \".\"\n";
  const std::string texts[] = {
      head + kHdf5 + "sampling_rate_hz = -2\ndataset = \"d\"\natlases = []\nstandardize = \"none\"\n",
      head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\nlayout = \"time_by_channels\"\n"
             "label_column = \"x\"\n",
      head + "[[input]]\nname = \"x\"\npattern = \"p\"\nformat = \"nifti\"\natlases = [\"a\"]\n"
             "[[input]]\nname = \"x\"\npattern = \"q\"\nformat = \"events_tsv\"\n"
             "[channels]\ntables = [{path = \"t\", format = \"tian\"}]\nnames_for = [\"x\", \"x\"]\n",
      head + "[[input]]\nname = \"channels\"\npattern = \"p\"\nformat = \"events_tsv\"\n",
  };
  for (const std::string& text : texts) {
    auto spec = DatasetSpec::from_toml(text);
    EXPECT_TRUE(spec.ok()) << text << "\n" << spec.error().display();
  }
}

// Unknown keys are refused at the top level, in inputs and in participant tables. Enum values are
// case-sensitive. A single [input] table in place of an array of tables is refused as a map.
TEST(DatasetSpec, DecodingRefusalsNameTheKeyOrValue) {
  const std::string head = "root = \".\"\n";
  struct Case {
    std::string text;
    std::string needle;
  };
  const Case cases[] = {
      {"roots = \".\"\n" + kHdf5, "unknown field `roots`"},
      {head + kHdf5 + "sampling_rate = 1\n", "unknown field `sampling_rate`"},
      {head + "[[input]]\nname = \"b\"\npattern = \"p\"\nformat = \"HDF5\"\n",
       "unknown variant `HDF5`, expected one of `hdf5`, `nifti`, `events_tsv`"},
      {head, "missing field `input`"},
      {head + "filter = { task = \"rest\" }\n" + kHdf5, "invalid type: string \"rest\""},
      {head + "filter = { task = [1] }\n" + kHdf5, "invalid type: integer `1`"},
      {head + "[input]\nname = \"b\"\n", "invalid type: map"},
      {head + kHdf5 + "sampling_rate_hz = \"5\"\n", "invalid type: string \"5\""},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\n[channels]\nname = \"c\"\n",
       "missing field `tables`"},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\n"
              "[channels]\ntables = [{path = \"t\", format = \"csv\"}]\n",
       "unknown variant `csv`, expected one of `tsv`, `schaefer`, `tian`, `names`"},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\n"
              "[participants]\ntables = [{path = \"p.tsv\", colums = []}]\n",
       "unknown field `colums`"},
      {head + "[[input]]\nname = \"e\"\npattern = \"p\"\nformat = \"events_tsv\"\n[participants]\nentity = \"s\"\n",
       "missing field `tables`"},
  };
  for (const Case& c : cases) {
    auto spec = DatasetSpec::from_toml(c.text);
    ASSERT_FALSE(spec.ok()) << c.text;
    EXPECT_EQ(spec.error().kind, DatasetError::Kind::Spec);
    const std::string shown = spec.error().display();
    // rfind with start position 0 can only match at the very beginning, so this checks that the
    // message starts with the prefix.
    EXPECT_EQ(shown.rfind("cannot read dataset spec: ", 0), 0u) << shown;
    EXPECT_NE(shown.find(c.needle), std::string::npos) << shown;
    // Requiring "line " checks that decoding errors report where in the text they occurred.
    EXPECT_NE(shown.find("line "), std::string::npos) << shown;
  }
}

}  // namespace
