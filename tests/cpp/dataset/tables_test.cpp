// Events files, channel-label files and participants tables.
#include <gtest/gtest.h>

#include "adapters/dataset/channels.hpp"
#include "adapters/dataset/events_tsv.hpp"
#include "adapters/dataset/participants.hpp"
#include "domain/base/number.hpp"
#include "temp_tree.hpp"

namespace {

namespace events_tsv = quorvane_dataset::events_tsv;
namespace channels = quorvane_dataset::channels;
using quorvane_brain::Hemisphere;
using quorvane_dataset::ParticipantsSpec;
using quorvane_dataset::ParticipantTable;
using quorvane_dataset::TableFormat;
using quorvane_test::TempTree;

// ---- Events files ----

TEST(EventsTsv, ReadsColumnsInAnyOrderAndSortsStably) {
  TempTree t;
  // The header is preceded by a blank CRLF line, lists columns out of order with an unused extra
  // column, and a blank line sits between data rows. Reading must skip blank lines, drop carriage
  // returns and find columns by header name.
  auto path = t.write("ev.tsv",
                      "\r\nduration\ttrial_type\textra\tonset\r\n"
                      "1\tb\tx\t5\r\n\r\n"
                      "0\ta\ty\t1\r\n"
                      "2.5\tc\tz\t5\r\n");
  // The second argument names the column whose cells become event labels.
  auto events = events_tsv::read(path, "trial_type");
  ASSERT_TRUE(events.ok()) << events.error();
  ASSERT_EQ(events->size(), 3u);
  // Events come out ordered by onset: "a" (onset 1) first. "b" and "c" share onset 5 and keep
  // their file order, so the sort is stable.
  EXPECT_EQ((*events)[0].label, "a");
  EXPECT_EQ((*events)[1].label, "b");
  EXPECT_EQ((*events)[2].label, "c");
  EXPECT_EQ((*events)[2].duration_s, 2.5);
  // The same file read with "extra" as the label column takes labels from that column, so the
  // onset-1 row gives "y".
  auto other = events_tsv::read(path, "extra");
  EXPECT_EQ((*other)[0].label, "y");
}

TEST(EventsTsv, NumberGrammar) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  // Accepted: an optional sign, digits with an optional fraction (a bare leading or trailing dot
  // is enough), and an optional exponent. Overflow such as 1e400 gives infinity instead of
  // failing. Rejected: a comma decimal, empty text, a lone dot, an exponent with no digits, hex, a
  // leading space, digit separators and "N/A".
  const Case cases[] = {{"1e1", 10.0},   {"+2.5", 2.5},     {".5", 0.5},         {"3.", 3.0},
                        {"-0.25", -0.25}, {"1E-2", 0.01},   {"1e400", HUGE_VAL}, {"1,5", std::nullopt},
                        {"", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt},
                        {"N/A", std::nullopt}, {" 1", std::nullopt}, {"1_000", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(quorvane_base::parse_number(c.text), c.want) << c.text;
  // The spelled-out infinity and NaN forms shown here are accepted, unlike "N/A" above.
  EXPECT_EQ(quorvane_base::parse_number("-Infinity"), -HUGE_VAL);
  EXPECT_EQ(quorvane_base::parse_number("INF"), HUGE_VAL);
  EXPECT_TRUE(std::isnan(*quorvane_base::parse_number("NaN")));
}

TEST(EventsTsv, ErrorsGiveExactMessages) {
  TempTree t;
  struct Case {
    std::string content;
    std::string detail;  // after the path
  };
  // Every message starts with the file path. Parse errors then name a 1-based data row that counts
  // only non-blank lines after the header, so the n/a onset after a blank line is row 2.
  // Validation errors follow ": " and name a 0-based event index, so inf in the second event is
  // event 1. Lowercase "n/a" is refused as un-epochable, while "N/A" is refused as not a number.
  const Case cases[] = {
      {"\n \n\r\n", " is empty"},
      {"onset\ttrial_type\n1\ta\n", " has no \"duration\" column (columns: onset, trial_type)"},
      {"onset\tduration\n1\t2\n", " has no \"trial_type\" column (columns: onset, duration)"},
      {"onset\tduration\ttrial_type\n1\t0\ta\n\nn/a\t0\tb\n", " row 2: onset is n/a; such rows cannot be epoched"},
      {"onset\tduration\ttrial_type\n1\tn/a\ta\n", " row 1: duration is n/a; such rows cannot be epoched"},
      {"onset\tduration\ttrial_type\nN/A\t0\ta\n", " row 1: onset \"N/A\" is not a number"},
      {"onset\tduration\ttrial_type\n\t0\ta\n", " row 1: onset \"\" is not a number"},
      {"onset\tduration\ttrial_type\n1,5\t0\ta\n", " row 1: onset \"1,5\" is not a number"},
      {"onset\tduration\ttrial_type\n1\n", " row 1: missing duration"},
      {"onset\tduration\ttrial_type\n1\t0\n", " row 1: missing trial_type"},
      {"onset\tduration\ttrial_type\n1\t0\ta\ninf\t0\tb\n", ": event 1: onset must be finite, got inf"},
      {"onset\tduration\ttrial_type\n1\t-1\ta\n", ": event 0: duration must be finite and >= 0, got -1"},
      {"onset\tduration\ttrial_type\n1\t0\t\n", ": event 0: label must not be empty"},
  };
  for (const Case& c : cases) {
    // Every case overwrites the same bad.tsv, so each read sees only that case's content.
    auto path = t.write("bad.tsv", c.content);
    auto r = events_tsv::read(path, "trial_type");
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error(), path.string() + c.detail);
  }
  // For a file that cannot be opened, the message adds an "events file " prefix and ends with the
  // system error text.
  const auto missing = t.root() / "none.tsv";
  EXPECT_EQ(events_tsv::read(missing, "trial_type").error(),
            "events file " + missing.string() + ": No such file or directory");
}

// ---- Channel-label files ----

TEST(ChannelFiles, TsvTableWithTagsAndHemispheres) {
  TempTree t;
  // Only the abbreviation column becomes a tag. Index and colour are not kept, "LH" maps to Left,
  // "n/a" and empty cells become absent values, and the third row is shorter than the header.
  auto path = t.write("dseg.tsv",
                      "index\tname\tabbreviation\tcolor\themisphere\tregion\n\n"
                      "1\tLeft-Thal\tLT\t#ff0000\tLH\tthalamus\n"
                      "2\tRight-Thal\tRT\t#00ff00\tn/a\t\n"
                      "3\tMid\tn/a\t#0000ff\n");
  auto table = channels::read_table(path, TableFormat::Tsv);
  ASSERT_TRUE(table.ok()) << table.error();
  auto list = table->channels();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Left-Thal");
  EXPECT_EQ(list[0].hemisphere, Hemisphere::Left);
  EXPECT_EQ(list[0].region, "thalamus");
  EXPECT_EQ(list[0].tags, (quorvane_brain::Tags{{"abbreviation", "LT"}}));
  EXPECT_FALSE(list[1].hemisphere.has_value());
  EXPECT_FALSE(list[1].region.has_value());
  // An "n/a" abbreviation produces no tag at all, not an empty one.
  EXPECT_TRUE(list[2].tags.empty());
  // A header with no data rows is a valid empty table here, unlike the Names and Schaefer cases
  // below.
  auto header_only = channels::read_table(t.write("h.tsv", "name\tregion\n"), TableFormat::Tsv);
  ASSERT_TRUE(header_only.ok());
  EXPECT_TRUE(header_only->channels().empty());
}

TEST(ChannelFiles, ErrorsGiveExactMessages) {
  TempTree t;
  struct Case {
    std::string content;
    TableFormat format;
    std::string detail;
  };
  // Row numbers count the header as row 1 and skip blank lines: the "up" row after two blank lines
  // is row 2. A lowercase "l" is accepted as a hemisphere, and a name of "n/a" counts as empty.
  // Duplicate names are refused in the Tian format as well. A Names file with only white space,
  // and a Schaefer file with only a header, fail with "no channel labels found".
  const Case cases[] = {
      {"\n\n", TableFormat::Tsv, ": empty file"},
      {"label\tregion\nx\ty\n", TableFormat::Tsv, ": no `name` column"},
      {"name\themisphere\n\n\na\tup\n", TableFormat::Tsv, ": row 2: hemisphere \"up\" is not left or right"},
      {"name\themisphere\na\tl\n\tr\n", TableFormat::Tsv, ": row 3: empty name"},
      {"name\nn/a\n", TableFormat::Tsv, ": row 2: empty name"},
      {"name\na\na\n", TableFormat::Tsv, ": channel \"a\" appears more than once"},
      {" \n\n", TableFormat::Names, ": no channel labels found"},
      {"index\tlabel\n", TableFormat::Schaefer, ": no channel labels found"},
      {"HIP-rh\nHIP-rh\n", TableFormat::Tian, ": channel \"HIP-rh\" appears more than once"},
  };
  for (const Case& c : cases) {
    auto path = t.write("labels.txt", c.content);
    auto r = channels::read_table(path, c.format);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error(), path.string() + c.detail);
  }
  // Unlike events files, channel files put no prefix before the path in this message.
  EXPECT_EQ(channels::read_table(t.root() / "none", TableFormat::Names).error(),
            (t.root() / "none").string() + ": No such file or directory");
}

TEST(ChannelFiles, SchaeferGrammar) {
  struct Case {
    std::string token;
    bool parses;
    std::optional<Hemisphere> hemisphere;
    std::string tag_key, tag_value;
    std::optional<std::string> region;
  };
  // Accepted tokens have the form <count>Networks_<LH|RH>_<network>[_<region>]_<index>. The count
  // becomes the tag key "yeo"+count and the network becomes its value. Everything between the
  // network and the final index becomes the region with its underscores kept, so Cont_Par_Oper_3
  // gives region "Par_Oper". Lowercase "networks" and "lh" parse, and empty network parts
  // ("7Networks_LH__") still parse. A missing count, a hemisphere other than LH/RH, and the last
  // two tokens are refused.
  const Case cases[] = {
      {"7Networks_LH_Vis_1", true, Hemisphere::Left, "yeo7", "Vis", std::nullopt},
      {"17Networks_RH_DorsAttnA_FEF_2", true, Hemisphere::Right, "yeo17", "DorsAttnA", "FEF"},
      {"17Networks_LH_DefaultB_PFCd_1", true, Hemisphere::Left, "yeo17", "DefaultB", "PFCd"},
      {"17Networks_LH_SalVentAttnA_ParOper_1", true, Hemisphere::Left, "yeo17", "SalVentAttnA", "ParOper"},
      {"17Networks_LH_Cont_Par_Oper_3", true, Hemisphere::Left, "yeo17", "Cont", "Par_Oper"},
      {"7networks_lh_Vis_01", true, Hemisphere::Left, "yeo7", "Vis", std::nullopt},
      {"7Networks_LH__", true, Hemisphere::Left, "yeo7", "", std::nullopt},
      {"Networks_LH_Vis_1", false, {}, "", "", {}},
      {"7Networks_XX_Vis_1", false, {}, "", "", {}},
      {"7Networks_LH", false, {}, "", "", {}},
      {"7NETWORKS_LH_Vis", false, {}, "", "", {}},
  };
  for (const Case& c : cases) {
    auto info = channels::schaefer_channel(c.token);
    ASSERT_EQ(info.has_value(), c.parses) << c.token;
    if (!info) continue;
    // The whole token, not a part of it, is kept as the channel name.
    EXPECT_EQ(info->name, c.token);
    EXPECT_EQ(info->hemisphere, c.hemisphere);
    EXPECT_EQ(info->tags, (quorvane_brain::Tags{{c.tag_key, c.tag_value}})) << c.token;
    EXPECT_EQ(info->region, c.region) << c.token;
  }
}

TEST(ChannelFiles, SchaeferOrderFileTianAndNames) {
  TempTree t;
  // Schaefer order file: a header line, then data lines whose second field is the label. Fields
  // may be separated by tabs or spaces, the trailing colour numbers are ignored, and a CRLF ending
  // is accepted.
  auto order = t.write("order.txt",
                       "index\tlabel\tR\tG\tB\tA\n"
                       "1\t7Networks_LH_Vis_1\t120 18 134 0\n"
                       "2 7Networks_RH_SomMot_2 70 130 180 0\r\n");
  auto schaefer = channels::read_table(order, TableFormat::Schaefer);
  ASSERT_TRUE(schaefer.ok()) << schaefer.error();
  EXPECT_EQ(schaefer->names(), (std::vector<std::string>{"7Networks_LH_Vis_1", "7Networks_RH_SomMot_2"}));

  // A Tian suffix "-rh" or "-lh", in any case, sets the hemisphere and is cut off to give the
  // region. "CAU-x" has no such suffix, so it keeps the full name as its region and has no
  // hemisphere. The blank line is skipped, so index 4 is "AMY-LH".
  auto tian = channels::read_table(t.write("tian.txt", "HIP-rh\nTHA-DP-lh\n\nCAU-x\nHIP-RH2\nAMY-LH\n"),
                                   TableFormat::Tian);
  ASSERT_TRUE(tian.ok());
  auto list = tian->channels();
  EXPECT_EQ(list[0].region, "HIP");
  EXPECT_EQ(list[0].hemisphere, Hemisphere::Right);
  EXPECT_EQ(list[1].region, "THA-DP");
  EXPECT_EQ(list[1].hemisphere, Hemisphere::Left);
  EXPECT_EQ(list[2].region, "CAU-x");
  EXPECT_FALSE(list[2].hemisphere.has_value());
  EXPECT_EQ(list[4].hemisphere, Hemisphere::Left);

  // The Names format trims each line and drops blank lines and carriage returns; the resulting
  // channels carry no region.
  auto names = channels::read_table(t.write("names.txt", "  a \r\n\n b\n"), TableFormat::Names);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(names->channels()[0].region.has_value());
}

// ---- Participants tables ----

ParticipantsSpec section(std::vector<ParticipantTable> tables) {
  ParticipantsSpec spec;
  spec.tables = std::move(tables);
  return spec;
}
// Sets only the path; the messages later show the defaults, id column "participant_id" and pattern
// "{subject}".
ParticipantTable table(std::string path) {
  ParticipantTable t;
  t.path = std::move(path);
  return t;
}

TEST(ParticipantsTables, JoinsTablesBySubject) {
  TempTree t;
  // "sub-01" has group "NA", "sub-02" has an n/a age, "01" lacks the "sub-" prefix, "sub-" has an
  // empty subject, and "sub-03" is a short row.
  t.write("participants.tsv",
          "participant_id\tage\tsex\tgroup\r\n"
          "sub-01\t31\tF\tNA\r\n\r\n"
          "sub-02\tn/a\tM\tpatient\r\n"
          "01\t99\tX\tY\r\n"
          "sub-\t1\t1\t1\n"
          "sub-03\t40\n");
  // The second table uses "id" as its id column, and "-" as its missing marker (set below).
  t.write("phenotype/scores.tsv", "id\tage\tscore\tsite\nsub-02\t1\t12.5\t-\nsub-04\t2\t-\tB\n");
  ParticipantTable first = table("participants.tsv");
  first.id_pattern = "sub-{subject}";
  ParticipantTable second = table("phenotype/scores.tsv");
  second.id_column = "id";
  second.id_pattern = "sub-{subject}";
  second.prefix = "pheno_";
  second.missing = {"-"};
  auto p = quorvane_dataset::read_participants(t.root(), section({first, second}));
  ASSERT_TRUE(p.ok()) << p.error();
  // The id column is not itself a column. Other columns keep header order, tables go in list
  // order, and the second table's names gain the "pheno_" prefix.
  EXPECT_EQ(std::vector<std::string>(p->columns().begin(), p->columns().end()),
            (std::vector<std::string>{"age", "sex", "group", "pheno_age", "pheno_score", "pheno_site"}));
  // Only ids matching the pattern with a non-empty subject count, so "01" and "sub-" add nothing.
  // "04" appears only in the second table, so the result is the union of subjects.
  EXPECT_EQ(p->subjects(), (std::vector<std::string>{"01", "02", "03", "04"}));
  const auto& rows = p->rows();
  // Missing-value cells ("NA" and "n/a" here) are left out of the row instead of being stored.
  EXPECT_EQ(rows.at("01"), (quorvane_study::Participants::Row{{"age", "31"}, {"sex", "F"}}));
  EXPECT_EQ(rows.at("02"), (quorvane_study::Participants::Row{
                               {"sex", "M"}, {"group", "patient"}, {"pheno_age", "1"}, {"pheno_score", "12.5"}}));
  // A row shorter than the header yields only the cells it has.
  EXPECT_EQ(rows.at("03"), (quorvane_study::Participants::Row{{"age", "40"}}));
  EXPECT_EQ(rows.at("04"), (quorvane_study::Participants::Row{{"pheno_age", "2"}, {"pheno_site", "B"}}));

  // An empty list of tables gives an empty value.
  auto empty = quorvane_dataset::read_participants(t.root(), section({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->columns().empty());
  EXPECT_TRUE(empty->subjects().empty());
}

TEST(ParticipantsTables, DefaultPatternAndColumnSelection) {
  TempTree t;
  // Under the default pattern any id cell without a slash is a subject, a
  // comment-like line included; n/a holds a slash and an empty cell is no id.
  t.write("p.tsv", "participant_id\tage\tsite\n# note\t1\tA\nn/a\t2\tB\n\t3\tC\n");
  ParticipantTable sel = table("p.tsv");
  // An explicit list picks columns and their output order, and may name the id column, which then
  // becomes an ordinary value column.
  sel.columns = std::vector<std::string>{"site", "participant_id"};
  auto p = quorvane_dataset::read_participants(t.root(), section({sel}));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->subjects(), std::vector<std::string>{"# note"});
  EXPECT_EQ(std::vector<std::string>(p->columns().begin(), p->columns().end()),
            (std::vector<std::string>{"site", "participant_id"}));
  EXPECT_EQ(p->rows().at("# note"), (quorvane_study::Participants::Row{{"participant_id", "# note"}, {"site", "A"}}));
  ParticipantTable none = table("p.tsv");
  // An empty explicit list still yields the subjects but no columns, unlike an unset list, which
  // takes every non-id column.
  none.columns = std::vector<std::string>{};
  auto q = quorvane_dataset::read_participants(t.root(), section({none}));
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE(q->columns().empty());
  EXPECT_EQ(q->subjects(), std::vector<std::string>{"# note"});
  // A header with a trailing tab selects the empty name, which is the prefix alone.
  t.write("trail.tsv", "participant_id\tage\t\nx\t1\t2\n");
  ParticipantTable trail = table("trail.tsv");
  trail.prefix = "t_";
  auto r = quorvane_dataset::read_participants(t.root(), section({trail}));
  ASSERT_TRUE(r.ok()) << r.error();
  // The empty header name becomes the bare prefix "t_", keeping its place after "t_age".
  EXPECT_EQ(std::vector<std::string>(r->columns().begin(), r->columns().end()),
            (std::vector<std::string>{"t_age", "t_"}));
}

TEST(ParticipantsTables, ErrorsNameTheTable) {
  TempTree t;
  t.write("blank.tsv", "\n  \n");
  t.write("header.tsv", "participant_id\tage\n");
  // The byte-order mark stays part of the first header name, so "participant_id" is not found.
  t.write("bom.tsv", "\xEF\xBB\xBFparticipant_id\tage\ns\t1\n");
  // The short sub-02 row is allowed; only the clash and pattern cases below make this table fail.
  t.write("ok.tsv", "participant_id\tage\tage2\nsub-01\t1\t2\nsub-02\t3\n");
  t.write("twice.tsv", "participant_id\tage\nsub-01\t1\nsub-01\tn/a\n");
  t.write("other.tsv", "participant_id\tage\nsub-01\t5\n");
  struct Case {
    std::vector<ParticipantTable> tables;
    std::string message;
  };
  // Applies a change to a copy of a table and returns it, so tweaked tables can be built inside
  // the case list.
  auto with = [](ParticipantTable tab, auto f) {
    f(tab);
    return tab;
  };
  // Messages start with the table path as written in the spec, relative to the root. A header-only
  // table fails because no id matches, and "sub/{subject}" is a valid pattern that still matches
  // nothing. The same name listed twice within one table's selection gives the same clash error as
  // a column shared across tables. A subject repeated in one table fails even when its second row
  // is all n/a. A clash across tables is reported against the later table.
  const Case cases[] = {
      {{table("missing.tsv")}, "missing.tsv: No such file or directory"},
      {{table("blank.tsv")}, "blank.tsv: empty file"},
      {{table("header.tsv")}, "header.tsv: no id in column \"participant_id\" matches \"{subject}\""},
      {{table("bom.tsv")}, "bom.tsv: no column \"participant_id\""},
      {{with(table("ok.tsv"), [](auto& x) { x.id_column = "pid"; })}, "ok.tsv: no column \"pid\""},
      {{with(table("ok.tsv"), [](auto& x) { x.columns = std::vector<std::string>{"age", "weight"}; })},
       "ok.tsv: no column \"weight\""},
      {{with(table("ok.tsv"), [](auto& x) { x.id_pattern = "sub-{subject"; })},
       "ok.tsv: invalid pattern \"sub-{subject\": unbalanced braces"},
      {{with(table("ok.tsv"), [](auto& x) { x.id_pattern = "{task}"; })},
       "ok.tsv: id_pattern \"{task}\" must contain exactly {subject}"},
      {{with(table("ok.tsv"), [](auto& x) { x.id_pattern = "{subject}-{run}"; })},
       "ok.tsv: id_pattern \"{subject}-{run}\" must contain exactly {subject}"},
      {{with(table("ok.tsv"), [](auto& x) { x.id_pattern = "/{subject}"; })},
       "ok.tsv: invalid pattern \"/{subject}\": must be a non-empty relative path"},
      {{with(table("ok.tsv"), [](auto& x) { x.id_pattern = "sub/{subject}"; })},
       "ok.tsv: no id in column \"participant_id\" matches \"sub/{subject}\""},
      {{with(table("ok.tsv"), [](auto& x) { x.columns = std::vector<std::string>{"age", "age"}; })},
       "ok.tsv: column \"age\" appears in more than one participants table; give one a prefix"},
      {{table("twice.tsv")}, "twice.tsv: subject \"sub-01\" has more than one row"},
      {{table("ok.tsv"), table("other.tsv")},
       "other.tsv: column \"age\" appears in more than one participants table; give one a prefix"},
  };
  for (const Case& c : cases) {
    auto r = quorvane_dataset::read_participants(t.root(), section(c.tables));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // A prefix lets the same column stand twice; the same subject in two tables merges.
  ParticipantTable prefixed = table("other.tsv");
  prefixed.prefix = "b_";
  // With the default pattern the whole id is the subject, so the key is "sub-01", and ok.tsv and
  // the prefixed other.tsv merge into one row.
  auto joined = quorvane_dataset::read_participants(t.root(), section({table("ok.tsv"), prefixed}));
  ASSERT_TRUE(joined.ok()) << joined.error();
  EXPECT_EQ(joined->rows().at("sub-01"),
            (quorvane_study::Participants::Row{{"age", "1"}, {"age2", "2"}, {"b_age", "5"}}));
}

}  // namespace
