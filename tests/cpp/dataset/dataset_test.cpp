// Discovery and loading over a study tree that each test writes itself, with
// the NIfTI and HDF5 fixtures made by tests/data/dataset/make_fixtures.py.
#include "adapters/dataset/dataset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "domain/base/format.hpp"
#include "reference.hpp"
#include "temp_tree.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane_dataset::Dataset;
using quorvane_dataset::DatasetError;
using quorvane_dataset::DatasetSpec;
using quorvane_dataset::dataset::EntityPairs;
using quorvane_signals::MultichannelSeries;
using quorvane_test::TempTree;

// Folder of prebuilt fixture files (HDF5 series, NIfTI runs and atlases).
const fs::path kData = quorvane_test::kFixtures;
using quorvane_test::reference;

// Creates the destination's parent folders and overwrites any existing file, so tests can lay
// fixtures anywhere under the tree.
void copy_fixture(const TempTree& t, const std::string& fixture, const std::string& to) {
  fs::path dest = t.root() / to;
  fs::create_directories(dest.parent_path());
  fs::copy_file(kData / fixture, dest, fs::copy_options::overwrite_existing);
}

// Parses the spec and discovers relative to the temporary tree's root. A spec error is returned as
// the same DatasetError that discovery would use.
quorvane_base::Result<Dataset, DatasetError> open(const TempTree& t, const std::string& toml) {
  auto spec = DatasetSpec::from_toml(toml);
  if (!spec.ok()) return quorvane_base::Err{spec.error()};
  return Dataset::discover(std::move(spec).value(), t.root());
}

// Throws when the artifact is not a series, so a wrong kind fails the test loudly. at() also
// throws for a missing name.
const MultichannelSeries& series_of(const quorvane_pipeline::ArtifactMap& map, const std::string& name) {
  const auto* s = map.at(name)->get_if<MultichannelSeries>();
  if (s == nullptr) throw std::runtime_error("not a series: " + name);
  return *s;
}

// subjects 01 and 02, tasks rest and nback, plus files the pattern must skip.
void write_study(const TempTree& t) {
  // Writes four matching files, one per subject and task.
  for (const char* sub : {"01", "02"}) {
    for (const char* task : {"rest", "nback"}) {
      copy_fixture(t, "series.h5", std::string("data/sub-") + sub + "/sub-" + sub + "_task-" + task + ".h5");
    }
  }
  // The folder says subject 01 but the file name says 02. The pattern uses {subject} twice, so the
  // values disagree and the file is skipped.
  t.write("data/sub-01/sub-02_task-rest.h5");  // captures disagree
  t.write("data/sub-01/notes.txt");
  // The name matches the pattern, but it is a folder, so it gives no recording.
  t.mkdir("data/sub-03/sub-03_task-rest.h5");  // a folder, not a file
}

// An HDF5 input with a fixed rate of 100 Hz. It has no root, so each test prepends its own.
const std::string kFirst = R"(
[[input]]
name = "ts"
pattern = "sub-{subject}/sub-{subject}_task-{task}.h5"
format = "hdf5"
dataset = "cbt"
sampling_rate_hz = 100
)";

// Ids are entity-value pairs joined by "_", sorted by file path, so nback comes before rest for
// each subject.
TEST(DatasetDiscovery, FindsRecordingsInPathOrderWithEntitiesInPatternOrder) {
  TempTree t;
  write_study(t);
  auto ds = open(t, "root = \"data\"\n" + kFirst);
  ASSERT_TRUE(ds.ok()) << ds.error().display();
  EXPECT_EQ(ds->recording_ids(), (std::vector<std::string>{"subject-01_task-nback", "subject-01_task-rest",
                                                           "subject-02_task-nback", "subject-02_task-rest"}));
  // Index 1 is sub-01's rest run, and its entities keep the pattern's order.
  EXPECT_EQ(ds->recordings()[1].entities, (EntityPairs{{"subject", "01"}, {"task", "rest"}}));
  EXPECT_EQ(ds->recordings()[1].files.at("ts"), t.root() / "data/sub-01/sub-01_task-rest.h5");
  EXPECT_EQ(ds->input_names(), std::vector<std::string>{"ts"});
  // Without [channels] or [participants] sections, both are unset.
  EXPECT_FALSE(ds->channels().has_value());
  EXPECT_FALSE(ds->participants().has_value());
  ASSERT_NE(ds->recording("subject-02_task-rest"), nullptr);
  // Unknown ids give a null pointer. Sub-03's only match was a folder.
  EXPECT_EQ(ds->recording("subject-03_task-rest"), nullptr);

  // Pattern order, not name order: task comes first here.
  TempTree u;
  u.write("r/rest/sub-01.tsv");
  // The pattern names {task} before {subject}, so the id starts with the task.
  auto flipped = open(u, "root = \"r\"\n[[input]]\nname = \"e\"\npattern = \"{task}/sub-{subject}.tsv\"\n"
                         "format = \"events_tsv\"\n");
  ASSERT_TRUE(flipped.ok());
  EXPECT_EQ(flipped->recording_ids(), std::vector<std::string>{"task-rest_subject-01"});
}

// Every filter must match, and a value is kept when it is any of the listed ones. "9" matches
// nothing and is no error. Values are case-sensitive, an empty list keeps nothing, and an entity
// missing from the first pattern is an error.
TEST(DatasetDiscovery, FiltersAndTheirErrors) {
  TempTree t;
  write_study(t);
  auto rest = open(t, "root = \"data\"\nfilter = { task = [\"rest\"] }\n" + kFirst);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->recording_ids(), (std::vector<std::string>{"subject-01_task-rest", "subject-02_task-rest"}));
  auto both = open(t, "root = \"data\"\nfilter = { task = [\"rest\"], subject = [\"02\", \"9\"] }\n" + kFirst);
  EXPECT_EQ(both->recording_ids(), std::vector<std::string>{"subject-02_task-rest"});
  auto none = open(t, "root = \"data\"\nfilter = { task = [] }\n" + kFirst);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->recordings().empty());
  auto caps = open(t, "root = \"data\"\nfilter = { task = [\"REST\"] }\n" + kFirst);
  EXPECT_TRUE(caps->recordings().empty());
  auto unknown = open(t, "root = \"data\"\nfilter = { run = [\"1\"] }\n" + kFirst);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, DatasetError::Kind::UnknownFilterEntity);
  EXPECT_EQ(unknown.error().display(), "filter on \"run\", which the first input's pattern does not contain");
}

// A later input's pattern may use only entities from the first. Here one events path per subject
// serves both tasks, and the file need not exist at discovery. The second pattern's {run} has no
// value and is refused.
TEST(DatasetDiscovery, PatternErrorsAndFilledInputs) {
  TempTree t;
  write_study(t);
  auto events = open(t, "root = \"data\"\n" + kFirst +
                            "[[input]]\nname = \"events\"\npattern = \"sub-{subject}/sub-{subject}_events.tsv\"\n"
                            "format = \"events_tsv\"\n");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->recordings()[0].files.at("events"), t.root() / "data/sub-01/sub-01_events.tsv");
  auto run = open(t, "root = \"data\"\n" + kFirst +
                         "[[input]]\nname = \"events\"\npattern = \"sub-{subject}/run-{run}.tsv\"\n"
                         "format = \"events_tsv\"\n");
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().display(), "invalid pattern \"sub-{subject}/run-{run}.tsv\": no value for {run}");
  // Malformed patterns: the first input's, then the others' in order.
  struct Case {
    std::string first, second, display;
  };
  // The first input's pattern is checked before the others. The last two cases keep a valid first
  // pattern so that the second one's error is the one reported.
  const Case cases[] = {
      {"sub-{subject", "x", "invalid pattern \"sub-{subject\": unbalanced braces"},
      {"/abs/{s}.h5", "x", "invalid pattern \"/abs/{s}.h5\": must be a non-empty relative path"},
      {"{s}.h5", "{9}.tsv", "invalid pattern \"{9}.tsv\": invalid placeholder {9}"},
      {"{s}.h5", "", "invalid pattern \"\": must be a non-empty relative path"},
  };
  for (const Case& c : cases) {
    auto r = open(t, "root = \"data\"\n[[input]]\nname = \"a\"\npattern = \"" + c.first +
                         "\"\nformat = \"events_tsv\"\n[[input]]\nname = \"b\"\npattern = \"" + c.second +
                         "\"\nformat = \"events_tsv\"\n");
    ASSERT_FALSE(r.ok()) << c.first;
    EXPECT_EQ(r.error().kind, DatasetError::Kind::Pattern);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// A root that does not exist gives zero recordings, not an error.
TEST(DatasetDiscovery, FilesAndFolders) {
  TempTree t;
  write_study(t);
  auto missing_root = open(t, "root = \"nowhere\"\n" + kFirst);
  ASSERT_TRUE(missing_root.ok());
  EXPECT_TRUE(missing_root->recordings().empty());
  const fs::path spec_file = t.root() / "absent.toml";
  auto absent = Dataset::from_file(spec_file);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind, DatasetError::Kind::Io);
  EXPECT_EQ(absent.error().display(), "cannot list " + spec_file.string() + ": No such file or directory");
  // The base folder is the specification file's folder.
  auto from_file = Dataset::from_file(t.write("specs/../dataset.toml", "root = \"data\"\n" + kFirst));
  ASSERT_TRUE(from_file.ok()) << from_file.error().display();
  EXPECT_EQ(from_file->recordings().size(), 4u);
  // A spec with no inputs is a Spec error.
  auto bad = Dataset::from_file(t.write("bad.toml", "root = \"data\"\n"));
  EXPECT_EQ(bad.error().kind, DatasetError::Kind::Spec);
}

// Channel table paths resolve against the base folder. Participant table paths resolve against the
// dataset root.
TEST(DatasetDiscovery, ChannelTablesFromBaseParticipantsFromRoot) {
  TempTree t;
  write_study(t);
  t.write("atlas/regions.tsv", "name\themisphere\nA\tL\nB\tR\n");
  t.write("atlas/extra.txt", "C\n");
  t.write("atlas/dup.txt", "A\n");
  t.write("data/participants.tsv", "participant_id\tage\nsub-01\t30\nsub-02\t41\n");
  const std::string tables =
      "[channels]\ntables = [{ path = \"atlas/regions.tsv\", format = \"tsv\" }, "
      "{ path = \"atlas/extra.txt\", format = \"names\" }]\n"
      "[participants]\ntables = [{ path = \"participants.tsv\", id_pattern = \"sub-{subject}\" }]\n";
  // Names merge in table order: A and B from the TSV, then C. Participant subjects are taken from
  // participant_id through the id pattern. "channels" becomes an extra input after the declared
  // ones.
  auto ds = open(t, "root = \"data\"\n" + kFirst + tables);
  ASSERT_TRUE(ds.ok()) << ds.error().display();
  EXPECT_EQ(ds->channels()->names(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(ds->participants()->subjects(), (std::vector<std::string>{"01", "02"}));
  EXPECT_EQ(ds->input_names(), (std::vector<std::string>{"ts", "channels"}));

  // A name repeated across two tables is refused.
  auto dup = open(t, "root = \"data\"\n" + kFirst +
                         "[channels]\ntables = [{ path = \"atlas/regions.tsv\", format = \"tsv\" }, "
                         "{ path = \"atlas/dup.txt\", format = \"names\" }]\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), "cannot read dataset spec: channel \"A\" appears more than once");
  // A TSV channel table must have a `name` column, and participants.tsv has none.
  auto unreadable = open(t, "root = \"data\"\n" + kFirst +
                                "[channels]\ntables = [{ path = \"data/participants.tsv\", format = \"tsv\" }]\n");
  EXPECT_EQ(unreadable.error().display(),
            "cannot read dataset spec: " + (t.root() / "data/participants.tsv").string() + ": no `name` column");
  // The participant path resolves under "data", where nothing exists. The message shows the path
  // as written.
  auto participants = open(t, "root = \"data\"\n" + kFirst +
                                  "[participants]\ntables = [{ path = \"atlas/regions.tsv\" }]\n");
  EXPECT_EQ(participants.error().display(),
            "cannot read dataset spec: atlas/regions.tsv: No such file or directory");
}

// ---- Paths built from entity values stay inside the root ----

TEST(DatasetDiscovery, RefusesDotValues) {
  // The subject value ".." comes from the folder name. The second input's pattern would put it at
  // the start of a path. The error cites the first input's pattern and the matched file.
  TempTree t;
  t.write("data/sub-../x.h5");
  auto dots = open(t, "root = \"data\"\n[[input]]\nname = \"a\"\npattern = \"sub-{subject}/x.h5\"\n"
                      "format = \"events_tsv\"\n[[input]]\nname = \"b\"\npattern = \"{subject}/events.tsv\"\n"
                      "format = \"events_tsv\"\n");
  ASSERT_FALSE(dots.ok());
  EXPECT_EQ(dots.error().kind, DatasetError::Kind::Pattern);
  EXPECT_EQ(dots.error().display(), "invalid pattern \"sub-{subject}/x.h5\": the value \"..\" of {subject} in " +
                                        (t.root() / "data/sub-../x.h5").string() +
                                        " could lead outside the dataset root");
  TempTree u;
  // A single "." as a value is refused the same way.
  u.write("data/sub-./x.h5");
  auto dot = open(u, "root = \"data\"\n[[input]]\nname = \"a\"\npattern = \"sub-{subject}/x.h5\"\n"
                     "format = \"events_tsv\"\n");
  ASSERT_FALSE(dot.ok());
  EXPECT_NE(dot.error().display().find("the value \".\" of {subject}"), std::string::npos);
  // A filtered-out recording builds no path and is no failure.
  auto filtered = open(t, "root = \"data\"\nfilter = { subject = [\"01\"] }\n[[input]]\nname = \"a\"\n"
                          "pattern = \"sub-{subject}/x.h5\"\nformat = \"events_tsv\"\n");
  ASSERT_TRUE(filtered.ok());
}

// Patterns and sidecars are taken as written: a ".." that the user wrote
// reaches the folder it names, here events and sidecars beside the root.
TEST(DatasetDiscovery, ParentComponentsWrittenInPatternsAreFollowed) {
  // The events file and the sidecar both sit beside data/bold, reached through "..".
  TempTree t;
  copy_fixture(t, "series.h5", "data/bold/sub-01.h5");
  t.write("data/events/sub-01_events.tsv", "onset\tduration\ttrial_type\n1\t1\ta\n");
  t.write("data/sidecars/01.json", "{\"SamplingFrequency\": 40}");
  auto ds = open(t, R"(root = "data/bold"
[[input]]
name = "ts"
pattern = "sub-{subject}.h5"
format = "hdf5"
dataset = "cbt"
sidecar = "../sidecars/{subject}.json"
[[input]]
name = "events"
pattern = "../events/sub-{subject}_events.tsv"
format = "events_tsv"
)");
  ASSERT_TRUE(ds.ok()) << ds.error().display();
  // The path keeps "bold/..". It is not collapsed.
  EXPECT_EQ(ds->recordings().at(0).files.at("events"), t.root() / "data/bold/../events/sub-01_events.tsv");
  auto loaded = ds->load("subject-01");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // No rate key is given, so the sidecar's SamplingFrequency of 40 Hz sets the rate.
  EXPECT_EQ(series_of(*loaded, "ts").sampling_rate(), 40.0);
  EXPECT_EQ(loaded->at("events")->get_if<quorvane_epochs::Events>()->size(), 1u);
}

// Runs a test's body with another current folder, restored afterwards.
class CurrentFolder {
 public:
  // Saves the current folder and switches to the new one. The destructor restores it even when an
  // ASSERT leaves the test early. Copying is deleted, so the restore happens once.
  explicit CurrentFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~CurrentFolder() { fs::current_path(before_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path before_;
};

// A root "." (the README's dataset has one) and patterns written with "./"
// or doubled slashes leave no "." component in the names that files are
// opened by and that messages show; ".." stays (see above).
TEST(DatasetDiscovery, FileNamesCarryNoDotComponents) {
  // Sub-24 has a damaged HDF5 file with a sidecar. Sub-25 has a valid file and no sidecar. Neither
  // has an events file, so each load fails at "ts", the first input. The cases vary the current
  // folder and the spec path: a "../" from sub-24 stays in every name, and an absolute spec path
  // gives absolute names.
  TempTree t;
  t.write("pair/sub-24/rest.h5", "not an HDF5 file");
  t.write("pair/sub-24/rest.json", "{\"SamplingFrequency\": 40}");
  copy_fixture(t, "series.h5", "pair/sub-25/rest.h5");
  t.write("pair/dataset.toml", R"(root = "."
[[input]]
name = "ts"
pattern = "sub-{subject}/rest.h5"
format = "hdf5"
dataset = "cbt"
sidecar = "./sub-{subject}//rest.json"
[[input]]
name = "events"
pattern = "./events/{subject}.tsv"
format = "events_tsv"
)");
  const struct {
    fs::path current;
    fs::path spec_file;
    std::string prefix;  // of every name
  } cases[] = {
      {t.root(), "pair/dataset.toml", "pair/"},
      {t.root(), ".//pair/./dataset.toml", "pair/"},
      {t.root() / "pair", "dataset.toml", ""},
      {t.root() / "pair", "./dataset.toml", ""},
      {t.root() / "pair/sub-24", "../dataset.toml", "../"},
      {t.root(), t.root() / "pair/./dataset.toml", (t.root() / "pair/").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec_file.string() + " in " + c.current.string());
    CurrentFolder in(c.current);
    auto ds = Dataset::from_file(c.spec_file);
    ASSERT_TRUE(ds.ok()) << ds.error().display();
    ASSERT_EQ(ds->recording_ids(), (std::vector<std::string>{"subject-24", "subject-25"}));
    const auto& files = ds->recordings()[0].files;
    // native() compares the exact text, so any leftover "./" or "//" would fail.
    EXPECT_EQ(files.at("ts").native(), c.prefix + "sub-24/rest.h5");
    EXPECT_EQ(files.at("events").native(), c.prefix + "events/24.tsv");
    // input_file returns the same cleaned path as the recording's files.
    EXPECT_EQ(ds->input_file("subject-24", "ts"), c.prefix + "sub-24/rest.h5");
    EXPECT_EQ(ds->input_file("subject-25", "events"), c.prefix + "events/25.tsv");
    // The reader's failure names the file, and so does a missing sidecar.
    auto damaged = ds->load("subject-24");
    ASSERT_FALSE(damaged.ok());
    // Only a prefix is checked, because the HDF5 reader supplies the rest.
    EXPECT_TRUE(damaged.error().starts_with("input \"ts\": cannot open " + c.prefix + "sub-24/rest.h5: "))
        << damaged.error();
    auto no_sidecar = ds->load("subject-25");
    ASSERT_FALSE(no_sidecar.ok());
    EXPECT_EQ(no_sidecar.error(),
              "input \"ts\": sidecar " + c.prefix + "sub-25/rest.json: No such file or directory");
  }
}

// Values may contain "_" and "-". a = "x_b-y" with b = "z" and a = "x" with b = "y_b-z" both give
// "a-x_b-y_b-z". The two paths are listed in path order: "x/" sorts before "x_" because '/' is
// below '_'.
TEST(DatasetDiscovery, DuplicateIdsAreRefusedAndTheEmptyIdStays) {
  TempTree t;
  t.write("data/x_b-y/z.h5");
  t.write("data/x/y_b-z.h5");
  auto dup = open(t, "root = \"data\"\n[[input]]\nname = \"a\"\npattern = \"{a}/{b}.h5\"\nformat = \"events_tsv\"\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, DatasetError::Kind::Pattern);
  EXPECT_EQ(dup.error().display(), "invalid pattern \"{a}/{b}.h5\": " + (t.root() / "data/x/y_b-z.h5").string() +
                                       " and " + (t.root() / "data/x_b-y/z.h5").string() +
                                       " both give the recording id \"a-x_b-y_b-z\"");
  TempTree u;
  // A pattern with no placeholders gives exactly one recording, whose id is empty, and load
  // accepts that id.
  u.write("data/only.tsv", "onset\tduration\ttrial_type\n1\t0\ta\n");
  auto single = open(u, "root = \"data\"\n[[input]]\nname = \"e\"\npattern = \"only.tsv\"\nformat = \"events_tsv\"\n");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->recording_ids(), std::vector<std::string>{""});
  auto loaded = single->load("");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->at("e")->kind(), quorvane_pipeline::ArtifactKind::Events);
}

// ---- Loading ----

TEST(DatasetLoad, InputsWithRatesLabelsAndChannels) {
  // The ts sidecar has both keys, and the expected 250 Hz shows SamplingFrequency is used, not 1/3
  // s. The labels file uses CRLF, has a blank line and a padded name, and yields a, b and c. Both
  // NIfTI inputs read the same run through two atlases. Only bold_z gets the channel table's
  // names.
  TempTree t;
  copy_fixture(t, "series.h5", "data/sub-01/ts.h5");
  copy_fixture(t, "bold_sform.nii", "data/sub-01/bold.nii");
  copy_fixture(t, "atlas.nii.gz", "atlases/a.nii.gz");
  copy_fixture(t, "atlas_small.nii", "atlases/b.nii");
  t.write("data/sub-01/ts.json", "{\"SamplingFrequency\": 250, \"RepetitionTime\": 3}");
  t.write("data/sub-01/events.tsv", "onset\tduration\tcond\n2\t1\tb\n1\t1\ta\n");
  t.write("data/names.txt", "a\r\n\r\n  b \r\nc\r\n");
  t.write("atlases/labels.txt", "r1\nr2\nr3\nr4\nr5\nr6\n");
  const std::string toml = R"(root = "data"
[[input]]
name = "ts"
pattern = "sub-{subject}/ts.h5"
format = "hdf5"
dataset = "cbt"
sidecar = "sub-{subject}/ts.json"
labels_file = "names.txt"
[[input]]
name = "bold"
pattern = "sub-{subject}/bold.nii"
format = "nifti"
atlases = ["atlases/a.nii.gz", "atlases/b.nii"]
[[input]]
name = "bold_z"
pattern = "sub-{subject}/bold.nii"
format = "nifti"
atlases = ["atlases/a.nii.gz", "atlases/b.nii"]
standardize = "zscore_sample"
sampling_rate_hz = 0.7
[[input]]
name = "events"
pattern = "sub-{subject}/events.tsv"
format = "events_tsv"
label_column = "cond"
[channels]
tables = [{ path = "atlases/labels.txt", format = "names" }]
names_for = ["bold_z"]
)";
  auto ds = open(t, toml);
  ASSERT_TRUE(ds.ok()) << ds.error().display();
  EXPECT_EQ(ds->input_names(), (std::vector<std::string>{"ts", "bold", "bold_z", "events", "channels"}));
  auto map = ds->load("subject-01");
  ASSERT_TRUE(map.ok()) << map.error();
  // Five artifacts: the four inputs and the channel table.
  EXPECT_EQ(map->size(), 5u);

  const auto& ts = series_of(*map, "ts");
  EXPECT_EQ(ts.sampling_rate(), 250.0);
  EXPECT_EQ(ts.labels(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ts.data()(2, 49), reference()["hdf5/values"][2][49].get<double>());

  // Two atlases: 4 + 2 regions, rows stacked in atlas order, default names.
  const auto& bold = series_of(*map, "bold");
  // bold gives no rate, and its rate of 0.5 comes from the run itself. bold_z's 0.7 overrides
  // that.
  EXPECT_EQ(bold.sampling_rate(), 0.5);
  EXPECT_EQ(bold.labels(), (std::vector<std::string>{"ch0", "ch1", "ch2", "ch3", "ch4", "ch5"}));
  const auto& bold_z = series_of(*map, "bold_z");
  EXPECT_EQ(bold_z.sampling_rate(), 0.7);
  EXPECT_EQ(bold_z.labels(), (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6"}));
  // row keeps counting across atlases, so the first atlas's regions fill rows 0–3 and the second's
  // fill rows 4–5. Each is compared with its own reference over 12 samples.
  std::size_t row = 0;
  for (const std::string atlas : {"atlas.nii.gz", "atlas_small.nii"}) {
    const auto& plain = reference()["sform/" + atlas + "/none"]["signals"];
    const auto& z = reference()["sform/" + atlas + "/zscore_sample"]["signals"];
    for (std::size_t r = 0; r < plain.size(); ++r, ++row) {
      for (std::size_t s = 0; s < 12; ++s) {
        EXPECT_NEAR(bold.data()(row, s), plain[r][s].get<double>(), 1e-10);
        EXPECT_NEAR(bold_z.data()(row, s), z[r][s].get<double>(), 1e-10);
      }
    }
  }
  const auto* events = map->at("events")->get_if<quorvane_epochs::Events>();
  ASSERT_NE(events, nullptr);
  // Events are ordered by onset, so the row written second (onset 1, cond "a") comes first. The
  // label comes from label_column "cond".
  EXPECT_EQ((*events)[0].label, "a");
  const auto* table = map->at("channels")->get_if<quorvane_brain::ChannelTable>();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->names().size(), 6u);

  // A subject with no files is reported as an unknown recording.
  auto none = ds->load("subject-02");
  EXPECT_EQ(none.error(), "no recording \"subject-02\"");
}

// A case whose want has no space expects a rate. Otherwise it expects the load error. A string
// SamplingFrequency or a non-object JSON counts as having neither key. RepetitionTime 0.8 gives
// 1/0.8 = 1.25 Hz, and 0 gives 1/0 = inf, which is refused. An unknown placeholder in a sidecar
// pattern passes discovery and fails at load. A rate of 0 with a missing dataset reports the rate.
TEST(DatasetLoad, SamplingRateSourcesAndFailures) {
  TempTree t;
  copy_fixture(t, "series.h5", "data/sub-01/ts.h5");
  copy_fixture(t, "bold_scaled.nii.gz", "data/sub-01/bold.nii.gz");
  copy_fixture(t, "atlas.nii.gz", "atlas.nii.gz");
  struct Case {
    std::string keys;     // extra keys of the hdf5 input
    std::string sidecar;  // content of sub-01/side.json, when written
    std::string want;     // rate as text, or the load error after "input \"ts\": "
  };
  const std::string side = (t.root() / "data/sub-01/side.json").string();
  const Case cases[] = {
      {"sampling_rate_hz = 500", "", "500"},
      {"sidecar = \"sub-{subject}/side.json\"", "{\"SamplingFrequency\": 250}", "250"},
      {"sidecar = \"sub-{subject}/side.json\"", "{\"RepetitionTime\": 0.8}", "1.25"},
      {"sidecar = \"sub-{subject}/side.json\"", "{\"SamplingFrequency\": \"250\"}",
       "sidecar " + side + " has neither SamplingFrequency nor RepetitionTime"},
      {"sidecar = \"sub-{subject}/side.json\"", "[250]",
       "sidecar " + side + " has neither SamplingFrequency nor RepetitionTime"},
      {"sidecar = \"sub-{subject}/side.json\"", "{\"RepetitionTime\": 0}",
       "sampling rate must be finite and positive, got inf"},
      {"sidecar = \"sub-{subject}/absent.json\"", "",
       "sidecar " + (t.root() / "data/sub-01/absent.json").string() + ": No such file or directory"},
      {"sidecar = \"sub-{subject}/run-{run}.json\"", "",
       "invalid pattern \"sub-{subject}/run-{run}.json\": no value for {run}"},
      {"sampling_rate_hz = 0\ndataset = \"missing\"", "", "sampling rate must be finite and positive, got 0"},
      {"sampling_rate_hz = -3", "", "sampling rate must be finite and positive, got -3"},
      {"sampling_rate_hz = nan", "", "sampling rate must be finite and positive, got NaN"},
      {"sampling_rate_hz = 1\nlabels_file = \"none.txt\"", "",
       "labels file " + (t.root() / "data/none.txt").string() + ": No such file or directory"},
      {"sampling_rate_hz = 1\nlabels_file = \"two.txt\"", "", "expected 3 channel labels, got 2"},
  };
  // The HDF5 fixture has three channels, so two labels are too few.
  t.write("data/two.txt", "x\ny\n");
  for (const Case& c : cases) {
    // Removes the previous case's sidecar so that it cannot leak into the next case. Removing a
    // missing file is not an error.
    fs::remove(t.root() / "data/sub-01/side.json");
    if (!c.sidecar.empty()) t.write("data/sub-01/side.json", c.sidecar);
    // Adds the fixture's dataset name unless the case sets its own.
    const bool has_dataset = c.keys.find("dataset") != std::string::npos;
    auto ds = open(t, "root = \"data\"\n[[input]]\nname = \"ts\"\npattern = \"sub-{subject}/ts.h5\"\n"
                      "format = \"hdf5\"\n" + std::string(has_dataset ? "" : "dataset = \"cbt\"\n") + c.keys + "\n");
    ASSERT_TRUE(ds.ok()) << c.keys << ": " << ds.error().display();
    auto map = ds->load("subject-01");
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(map.ok()) << c.keys << ": " << map.error();
      EXPECT_EQ(quorvane_base::format_real(series_of(*map, "ts").sampling_rate()), c.want);
    } else {
      ASSERT_FALSE(map.ok()) << c.keys;
      EXPECT_EQ(map.error(), "input \"ts\": " + c.want) << c.keys;
    }
  }

  // NIfTI: the header's TR of 1500 ms, unless the input gives a rate.
  const std::string nifti = "root = \"data\"\n[[input]]\nname = \"bold\"\npattern = \"sub-{subject}/bold.nii.gz\"\n"
                            "format = \"nifti\"\natlases = [\"atlas.nii.gz\"]\n";
  // The run's header TR of 1500 ms gives 1/1.5 Hz.
  auto header = open(t, nifti);
  ASSERT_TRUE(header.ok());
  auto loaded = header->load("subject-01");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_NEAR(series_of(*loaded, "bold").sampling_rate(), 1.0 / 1.5, 1e-15);
  const auto& ref = reference()["scaled/atlas.nii.gz/none"]["signals"];
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t s = 0; s < 12; ++s)
      EXPECT_NEAR(series_of(*loaded, "bold").data()(r, s), ref[r][s].get<double>(), 1e-10);
  // An explicit rate overrides the header's TR.
  auto given = open(t, nifti + "sampling_rate_hz = 2\n");
  EXPECT_EQ(series_of(given->load("subject-01").value(), "bold").sampling_rate(), 2.0);
}

// Both runs are loaded through an atlas shifted far away, so no region receives a voxel.
TEST(DatasetLoad, NiftiFailures) {
  TempTree t;
  copy_fixture(t, "bold_sform.nii", "data/sub-01/bold.nii");
  copy_fixture(t, "atlas_small.nii", "far.nii");
  // Move the atlas far from the run: none of its regions gets a voxel.
  {
    std::fstream f(t.root() / "far.nii", std::ios::in | std::ios::out | std::ios::binary);
    const float offset = 1.0e4f;
    // Writes 1e4 over the x translation of the atlas's sform (NIfTI-1 srow_x starts at byte 280).
    f.seekp(280 + 12);  // srow_x[3]
    f.write(reinterpret_cast<const char*>(&offset), sizeof offset);
  }
  // A header without a time unit: no repetition time.
  copy_fixture(t, "bold_sform.nii", "data/sub-02/bold.nii");
  {
    std::fstream f(t.root() / "data/sub-02/bold.nii", std::ios::in | std::ios::out | std::ios::binary);
    const char units = 2;
    // Byte 123 is the NIfTI-1 xyzt_units field. The value 2 sets millimetres and leaves the
    // time-unit bits at zero.
    f.seekp(123);
    f.write(&units, 1);
  }
  const std::string head = "root = \"data\"\n[[input]]\nname = \"bold\"\npattern = \"sub-{subject}/bold.nii\"\n"
                           "format = \"nifti\"\n";
  auto far = open(t, head + "atlases = [\"far.nii\"]\n");
  ASSERT_TRUE(far.ok());
  // Sub-02's missing TR is reported rather than the empty regions, so the rate is checked before
  // the signals are read.
  EXPECT_EQ(far->load("subject-01").error(), "input \"bold\": non-finite value at channel 0, sample 0");
  EXPECT_EQ(far->load("subject-02").error(),
            "input \"bold\": the NIfTI header has no repetition time; give `sampling_rate_hz` or `sidecar`");
  auto zeros = open(t, head + "atlases = [\"far.nii\"]\nstandardize = \"zscore_sample\"\n");
  // With z-scoring, the same empty regions load, and their values read 0.
  auto z = zeros->load("subject-01");
  ASSERT_TRUE(z.ok()) << z.error();
  EXPECT_EQ(series_of(*z, "bold").data()(1, 5), 0.0);
  auto missing = open(t, head + "atlases = [\"absent.nii\"]\n");
  EXPECT_EQ(missing->load("subject-01").error(),
            "input \"bold\": " + (t.root() / "absent.nii").string() + ": No such file or directory");
  // The 4D run file is used as an atlas and refused.
  auto not_3d = open(t, head + "atlases = [\"data/sub-01/bold.nii\"]\n");
  EXPECT_EQ(not_3d->load("subject-01").error(),
            "input \"bold\": " + (t.root() / "data/sub-01/bold.nii").string() + ": a label atlas must be 3D");
}

// Inputs load in spec order. The missing events file ends the load before "late", whose rate of 0
// would also fail.
TEST(DatasetLoad, FirstFailingInputEndsTheLoad) {
  TempTree t;
  copy_fixture(t, "series.h5", "data/sub-01/ts.h5");
  auto ds = open(t, "root = \"data\"\n[[input]]\nname = \"ts\"\npattern = \"sub-{subject}/ts.h5\"\nformat = \"hdf5\"\n"
                    "dataset = \"cbt\"\nsampling_rate_hz = 10\n"
                    "[[input]]\nname = \"events\"\npattern = \"sub-{subject}/events.tsv\"\nformat = \"events_tsv\"\n"
                    "[[input]]\nname = \"late\"\npattern = \"sub-{subject}/late.h5\"\nformat = \"hdf5\"\n"
                    "dataset = \"x\"\nsampling_rate_hz = 0\n");
  ASSERT_TRUE(ds.ok());
  EXPECT_EQ(ds->load("subject-01").error(), "input \"events\": events file " +
                                                 (t.root() / "data/sub-01/events.tsv").string() +
                                                 ": No such file or directory");
}

// Batch workers load different recordings at once from one shared dataset.
TEST(DatasetLoad, ConcurrentLoadsMatchSequentialOnes) {
  TempTree t;
  for (const char* sub : {"01", "02", "03", "04"}) {
    copy_fixture(t, "series.h5", std::string("data/sub-") + sub + "/ts.h5");
    // Subjects 01 and 03 get one run fixture and 02 and 04 the other, so the recordings differ.
    copy_fixture(t, sub[1] % 2 ? "bold_sform.nii" : "bold_scaled.nii.gz", std::string("data/sub-") + sub + "/bold.nii.gz");
  }
  copy_fixture(t, "atlas.nii.gz", "atlas.nii.gz");
  auto ds = open(t, "root = \"data\"\n[[input]]\nname = \"ts\"\npattern = \"sub-{subject}/ts.h5\"\nformat = \"hdf5\"\n"
                    "dataset = \"tbc\"\nlayout = \"time_by_channels\"\nsampling_rate_hz = 10\n"
                    "[[input]]\nname = \"bold\"\npattern = \"sub-{subject}/bold.nii.gz\"\nformat = \"nifti\"\n"
                    "atlases = [\"atlas.nii.gz\"]\nstandardize = \"zscore_sample\"\n");
  ASSERT_TRUE(ds.ok());
  const auto ids = ds->recording_ids();
  ASSERT_EQ(ids.size(), 4u);
  std::vector<quorvane_pipeline::ArtifactMap> sequential;
  for (const auto& id : ids) sequential.push_back(ds->load(id).value());
  // char, not bool, gives each worker its own byte to write without racing. vector<bool> packs its
  // flags into shared words.
  std::vector<std::vector<char>> same(ids.size(), std::vector<char>(8, 0));
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // Each worker starts at a different recording, so different ids are loaded at the same
        // time.
        const std::size_t r = (i + w) % ids.size();
        auto map = ds->load(ids[r]);
        same[r][w] = map.ok() && series_of(*map, "ts").data() == series_of(sequential[r], "ts").data() &&
                     series_of(*map, "bold").data() == series_of(sequential[r], "bold").data();
      }
    });
  }
  // All workers are joined before their flags are read.
  for (auto& worker : workers) worker.join();
  for (std::size_t r = 0; r < ids.size(); ++r)
    for (std::size_t w = 0; w < 8; ++w) EXPECT_TRUE(same[r][w]) << ids[r] << " worker " << w;
}

}  // namespace
