/*
 * Tests Plan::create, which checks a PipelineSpec read from TOML or JSON against the operations in
 * quorvane_test::test_registry() and produces steps in execution order. A table of faulty specs
 * pins each planning error's kind and exact message. Other tests show that TOML and JSON give
 * equal plans and that steps follow a stated ordering rule, checked against a reference
 * implementation on random graphs. The remaining tests cover the registry and resolve_params.
 * Helpers assemble the TOML text piece by piece, so each case adds only the steps it needs.
 */
#include "application/pipeline/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "test_operations.hpp"

namespace qp = quorvane_pipeline;

namespace {

// A spec that fails to parse is passed through as the result's error, so reading failures and
// planning failures are checked the same way.
quorvane_base::Result<qp::Plan, qp::PipelineError> plan_toml(const std::string& text) {
  auto spec = qp::PipelineSpec::from_toml(text);
  if (!spec.ok()) return quorvane_base::Err{spec.error()};
  return qp::Plan::create(spec.value(), quorvane_test::test_registry());
}

// The inputs text is spliced in raw, so it can be either an array of names or a table mapping
// names to kinds.
std::string header(const std::string& inputs) { return "[pipeline]\nname = \"p\"\ninputs = " + inputs + "\n"; }

// Writes one [[step]] entry. An empty input leaves out the input key altogether, and extra is
// appended verbatim, for lines such as params or keep.
std::string step(const std::string& id, const std::string& op, const std::string& input,
                 const std::string& extra = "") {
  return "[[step]]\nid = \"" + id + "\"\nop = \"" + op + "\"\n" + (input.empty() ? "" : "input = " + input + "\n") +
         extra;
}

// Step ids in planned order.
std::vector<std::string> ids(const qp::Plan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.steps) out.push_back(s.id);
  return out;
}

}  // namespace

// Several cases hold more than one fault, which pins the order of checks. Input kinds are checked
// before input names, so "d" as a decomposition is reported and "a.b" is not. Every operation is
// looked up before any parameters are resolved, so the unknown "EMD" wins over the earlier bad
// params. Input names and step ids share one namespace, which is why a step called like an input
// is a duplicate.
TEST(Plan, PlanningErrorsUseTheirFixedTexts) {
  // bold gives a single series input as a bare list. bold_events names kinds in a table, for
  // operations such as epoch that need an events input.
  const std::string bold = header("[\"bold\"]");
  const std::string bold_events = header("{ bold = \"series\", events = \"events\" }");
  struct Case {
    const char* what;
    std::string toml;
    qp::PipelineError::Kind kind;
    std::string display;
  } cases[] = {
      {"input of a kind no pipeline input may have",
       header("{ d = \"decomposition\", \"a.b\" = \"series\" }"), qp::PipelineError::Kind::Spec,
       "cannot read pipeline spec: input \"d\": only series, events and channels can be pipeline inputs, not "
       "decomposition"},
      {"input name with a full stop", header("[\"a.b\"]"), qp::PipelineError::Kind::InvalidStepId,
       "step id \"a.b\" is invalid: ids must be non-empty and must not contain '.'"},
      {"empty step id", bold + step("", "emd", "\"bold\""), qp::PipelineError::Kind::InvalidStepId,
       "step id \"\" is invalid: ids must be non-empty and must not contain '.'"},
      {"step named like an input", header("[\"x\"]") + step("x", "emd", "\"x\""),
       qp::PipelineError::Kind::DuplicateName, "name \"x\" is used more than once"},
      {"repeated input", header("[\"b\", \"b\"]"), qp::PipelineError::Kind::DuplicateName,
       "name \"b\" is used more than once"},
      {"unknown operation reported before earlier bad parameters",
       bold + step("m", "emd", "\"bold\"", "params = { nope = 1 }\n") + step("z", "EMD", "\"m\""),
       qp::PipelineError::Kind::UnknownOperation, "step \"z\": unknown operation \"EMD\""},
      {"undeclared parameter", bold + step("m", "emd", "\"bold\"", "params = { nope = 1 }\n"),
       qp::PipelineError::Kind::InvalidParams, "step \"m\": unknown field `nope`, expected `level` or `gain`"},
      {"parameter refused by the operation", bold + step("m", "emd", "\"bold\"", "params = { level = 0 }\n"),
       qp::PipelineError::Kind::InvalidParams, "step \"m\": invalid parameter `level`: must be positive"},
      {"single reference for two ports", bold_events + step("e", "epoch", "\"bold\""),
       qp::PipelineError::Kind::InvalidInputs,
       "step \"e\": operation \"epoch\" takes inputs [data, events]; name each one in a table"},
      {"table key that is no port",
       bold_events + step("e", "epoch", "{ data = \"bold\", events = \"events\", extra = \"bold\" }"),
       qp::PipelineError::Kind::InvalidInputs,
       "step \"e\": operation \"epoch\" has no input \"extra\"; it takes [data, events]"},
      {"port left unconnected", bold_events + step("e", "epoch", "{ data = \"bold\" }"),
       qp::PipelineError::Kind::InvalidInputs, "step \"e\": input \"events\" is not connected"},
      {"no input given at all", bold + step("m", "emd", ""), qp::PipelineError::Kind::InvalidInputs,
       "step \"m\": input \"signal\" is not connected"},
      {"reference to nothing", bold + step("m", "emd", "\"blod\""), qp::PipelineError::Kind::UnknownReference,
       "step \"m\": input \"blod\" refers to nothing"},
      {"bare reference to a step with several outputs",
       bold + step("v", "vlmd", "\"bold\"") + step("r", "reconstruct", "\"v\""),
       qp::PipelineError::Kind::InvalidInputs,
       "step \"r\": \"v\" has several outputs; pick one of [\"v.modes\", \"v.latent_modes\", \"v.loadings\"]"},
      {"unknown output", bold + step("v", "vlmd", "\"bold\"") + step("r", "reconstruct", "\"v.nothing\""),
       qp::PipelineError::Kind::UnknownReference, "step \"r\": input \"v.nothing\" refers to nothing"},
      {"trailing full stop", bold + step("v", "vlmd", "\"bold\"") + step("r", "reconstruct", "\"v.\""),
       qp::PipelineError::Kind::UnknownReference, "step \"r\": input \"v.\" refers to nothing"},
      {"cycle with a dependent step",
       bold + step("a", "pair", "{ a = \"b\", b = \"bold\" }") + step("b", "pair", "{ a = \"a\", b = \"bold\" }") +
           step("c", "pair", "{ a = \"a\", b = \"bold\" }"),
       qp::PipelineError::Kind::Cycle, "steps depend on each other in a cycle: [\"a\", \"b\", \"c\"]"},
      {"step reading itself", bold + step("s", "pair", "{ a = \"s\", b = \"bold\" }"), qp::PipelineError::Kind::Cycle,
       "steps depend on each other in a cycle: [\"s\"]"},
      {"kind mismatch", bold + step("h", "hilbert", "\"bold\""), qp::PipelineError::Kind::KindMismatch,
       "step \"h\": port \"modes\" needs decomposition, but \"bold\" gives series"},
      {"kind mismatch with several accepted kinds",
       bold + step("v", "vlmd", "\"bold\"") + step("s", "select", "\"v.loadings\""),
       qp::PipelineError::Kind::KindMismatch,
       "step \"s\": port \"data\" needs series or decomposition or time_frequency, but \"v.loadings\" gives loadings"},
      {"transient step nobody reads", bold + step("m", "emd", "\"bold\"", "keep = false\n"),
       qp::PipelineError::Kind::UnusedTransient,
       "step \"m\" has keep = false but no step uses its output, so it would be lost"},
  };
  // Every case must fail, matching both the error kind and the full display text.
  for (const auto& c : cases) {
    auto r = plan_toml(c.toml);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
  }
}

// The steps are written in reverse dependency order, and member, input and parameter orders differ
// between the TOML and JSON forms. Both must still plan to the same steps, in the same order, with
// the same canonical parameters.
TEST(Plan, TomlAndJsonGiveTheSamePlan) {
  const std::string toml = header("{ bold = \"series\", events = \"events\" }") +
                           step("ep", "epoch", "{ events = \"events\", data = \"tf.power\" }") +
                           step("tf", "hilbert_spectrum", "{ attributes = \"attrs.attributes\" }",
                                "params = { gain = 0.5, level = 3 }\n") +
                           step("attrs", "hilbert", "\"modes\"", "keep = false\n") +
                           step("modes", "emd", "\"bold\"", "params = { level = 6 }\n");
  const char* json = R"({"pipeline": {"name": "p", "inputs": {"events": "events", "bold": "series"}},
    "step": [
      {"id": "ep", "op": "epoch", "input": {"data": "tf.power", "events": "events"}},
      {"id": "tf", "op": "hilbert_spectrum", "input": {"attributes": "attrs.attributes"},
       "params": {"level": 3, "gain": 0.5}},
      {"id": "attrs", "op": "hilbert", "input": "modes", "keep": false},
      {"id": "modes", "op": "emd", "input": "bold", "params": {"level": 6}}]})";
  auto t = plan_toml(toml);
  ASSERT_TRUE(t.ok()) << t.error().display();
  auto js = qp::PipelineSpec::from_json(json);
  ASSERT_TRUE(js.ok()) << js.error().display();
  auto j = qp::Plan::create(js.value(), quorvane_test::test_registry());
  ASSERT_TRUE(j.ok()) << j.error().display();

  const qp::Plan& a = t.value();
  const qp::Plan& b = j.value();
  EXPECT_EQ(a.name, b.name);
  // Input names come out sorted whatever order the spec gives them in; the JSON lists "events"
  // first.
  EXPECT_EQ(a.input_names, (std::vector<std::string>{"bold", "events"}));
  EXPECT_EQ(a.input_names, b.input_names);
  EXPECT_EQ(a.input_kinds, b.input_kinds);
  // Each producer is placed before its reader, the reverse of the written order.
  EXPECT_EQ(ids(a), (std::vector<std::string>{"modes", "attrs", "tf", "ep"}));
  ASSERT_EQ(ids(a), ids(b));
  for (std::size_t i = 0; i < a.steps.size(); ++i) {
    const auto& x = a.steps[i];
    const auto& y = b.steps[i];
    // Parameters are compared as compact text, so canonical member order matters as well as the
    // values.
    EXPECT_EQ(qp::to_compact_json(x.params), qp::to_compact_json(y.params));
    EXPECT_EQ(x.inputs, y.inputs);
    EXPECT_EQ(x.output_kinds, y.output_kinds);
    EXPECT_EQ(x.keep, y.keep);
    EXPECT_EQ(x.operation->descriptor().name, y.operation->descriptor().name);
    ASSERT_EQ(x.bindings.size(), y.bindings.size());
    // Only the second element of each binding is compared; the first holds the port, whose name is
    // checked further down.
    for (std::size_t k = 0; k < x.bindings.size(); ++k) EXPECT_EQ(x.bindings[k].second, y.bindings[k].second);
  }
  // Canonical parameters follow the record's order and fill its defaults.
  EXPECT_EQ(qp::to_compact_json(a.steps[2].params), R"({"level":3,"gain":0.5})");
  // "attrs" gave no params, so the default level is filled in and gain, which was not given, is
  // left out.
  EXPECT_EQ(qp::to_compact_json(a.steps[1].params), R"({"level":1})");
  // "tf.power" resolves to a step source naming the output, while a bare input name resolves to an
  // input source.
  EXPECT_EQ(a.steps[3].inputs.at("data"), qp::Source::step("tf", "power"));
  EXPECT_EQ(a.steps[3].inputs.at("events"), qp::Source::input("events"));
  // Bindings follow the operation's port order, so data comes first although events was written
  // first.
  EXPECT_EQ(a.steps[3].bindings[0].first.name, "data");
  EXPECT_EQ(a.steps[3].output_kinds.at("epochs"), qp::ArtifactKind::Epochs);
}

TEST(Plan, OrderingAndKinds) {
  // A pipeline with no inputs and no steps still plans, to an empty list.
  auto empty = plan_toml("[pipeline]\nname = \"e\"\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->steps.empty());

  // A chain bold->x->a->b->c written as c, x, b, a; each step is placed as soon as its producer
  // is, giving x, a, b, c.
  auto ordered = plan_toml(header("[\"bold\"]") + step("c", "reconstruct", "\"b\"") + step("x", "emd", "\"bold\"") +
                           step("b", "emd", "\"a\"") + step("a", "reconstruct", "\"x\""));
  ASSERT_TRUE(ordered.ok()) << ordered.error().display();
  EXPECT_EQ(ids(ordered.value()), (std::vector<std::string>{"x", "a", "b", "c"}));

  auto follows = plan_toml(header("[\"bold\"]") + step("m", "emd", "\"bold\"") + step("s", "select", "\"m\""));
  ASSERT_TRUE(follows.ok()) << follows.error().display();
  // select's output kind follows its input, so reading an emd step makes its data output a
  // decomposition.
  EXPECT_EQ(follows->steps[1].output_kinds.at("data"), qp::ArtifactKind::Decomposition);

  auto table_inputs = plan_toml(header("{ events = \"events\", bold = \"series\", ch = \"channels\" }"));
  ASSERT_TRUE(table_inputs.ok());
  // Names from an input table are also sorted.
  EXPECT_EQ(table_inputs->input_names, (std::vector<std::string>{"bold", "ch", "events"}));

  // keep = false is accepted when another step reads the output.
  auto transient_read = plan_toml(header("[\"bold\"]") + step("m", "emd", "\"bold\"", "keep = false\n") +
                                  step("h", "hilbert", "\"m.modes\""));
  EXPECT_TRUE(transient_read.ok());
}

namespace {

// A `pair` step reading the two references given (an input name or a step id).
std::string pair_step(const std::string& id, const std::string& a, const std::string& b) {
  // Each port is given a bare reference, so both ports of pair must accept the producer's kind.
  return step(id, "pair", "{ a = \"" + a + "\", b = \"" + b + "\" }");
}

}  // namespace

// Each place goes to the first pending step in specification order whose
// producers are all placed; a step that becomes ready goes before every
// ready step written after it.
TEST(Plan, OrderAndCycleTable) {
  // Every case has the single input bold; every other reference names a step.
  const std::string bold = header("[\"bold\"]");
  struct Case {
    const char* what;
    std::string toml;
    std::vector<std::string> order;  // empty: a cycle
    std::string cycle;
  } cases[] = {
      {"independent steps keep their order",
       bold + pair_step("a", "bold", "bold") + pair_step("b", "bold", "bold") + pair_step("c", "bold", "bold"),
       {"a", "b", "c"}, ""},
      {"a chain written backwards", bold + pair_step("c", "b", "bold") + pair_step("b", "a", "bold") +
                                        pair_step("a", "bold", "bold"),
       {"a", "b", "c"}, ""},
      {"a diamond: the reader written first of two ready steps goes first",
       bold + pair_step("d", "b", "c") + pair_step("c", "a", "bold") + pair_step("b", "a", "bold") +
           pair_step("a", "bold", "bold"),
       {"a", "c", "b", "d"}, ""},
      {"a step made ready goes before later ready steps",
       bold + pair_step("y", "bold", "bold") + pair_step("x", "y", "bold") + pair_step("w", "bold", "bold"),
       {"y", "x", "w"}, ""},
      {"a step waits for a producer written after it",
       bold + pair_step("x", "z", "bold") + pair_step("y", "bold", "bold") + pair_step("z", "bold", "bold"),
       {"y", "z", "x"}, ""},
      {"both ports reading one step", bold + pair_step("p", "q", "q") + pair_step("q", "bold", "bold"),
       {"q", "p"}, ""},
      {"a cycle after placed steps lists only the pending ones",
       bold + pair_step("a", "bold", "bold") + pair_step("b", "c", "bold") + pair_step("c", "b", "bold") +
           pair_step("d", "a", "bold"),
       {}, "steps depend on each other in a cycle: [\"b\", \"c\"]"},
      {"a reader of a cycle written before it is listed in specification order",
       bold + pair_step("e", "b", "bold") + pair_step("a", "bold", "bold") + pair_step("b", "c", "bold") +
           pair_step("c", "b", "bold"),
       {}, "steps depend on each other in a cycle: [\"e\", \"b\", \"c\"]"},
      {"a step reading itself and one reading it",
       bold + pair_step("r", "s", "bold") + pair_step("s", "s", "bold") + pair_step("t", "bold", "bold"),
       {}, "steps depend on each other in a cycle: [\"r\", \"s\"]"},
  };
  // An empty expected order means the case must fail with a cycle error carrying the given
  // message.
  for (const auto& c : cases) {
    auto r = plan_toml(c.toml);
    if (c.order.empty()) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().kind, qp::PipelineError::Kind::Cycle) << c.what;
      EXPECT_EQ(r.error().display(), c.cycle) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
      EXPECT_EQ(ids(r.value()), c.order) << c.what;
    }
  }
}

namespace {

// The ordering rule, step by step as it reads: from the pending steps in
// specification order take the first whose step producers are all placed;
// when none is, the pending ids, in order, are the cycle.
std::pair<std::vector<std::string>, std::vector<std::string>> reference_order(const qp::PipelineSpec& spec) {
  // Holds pointers into spec.step, so spec must outlive this call; erasing from pending keeps the
  // written order of what remains.
  std::vector<const qp::StepSpec*> pending;
  for (const auto& s : spec.step) pending.push_back(&s);
  std::set<std::string> placed;
  std::vector<std::string> order;
  while (!pending.empty()) {
    std::size_t k = 0;
    // Each pass rescans from the front, so a step just made ready is taken before every ready step
    // written after it, as the rule requires.
    for (; k < pending.size(); ++k) {
      bool ready = true;
      for (const auto& [port, reference] : pending[k]->input.table)
        if (reference != "bold" && placed.count(reference) == 0) ready = false;
      if (ready) break;
    }
    // When no pending step is ready, every pending step is listed in written order, including
    // steps that merely read a cycle.
    if (k == pending.size()) {
      std::vector<std::string> cycle;
      for (const auto* s : pending) cycle.push_back(s->id);
      return {order, cycle};
    }
    placed.insert(pending[k]->id);
    order.push_back(pending[k]->id);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return {order, {}};
}

}  // namespace

// Random graphs of `pair` steps written in a shuffled order, most without a
// cycle, some with one (a back reference, or a step reading itself):
// planning gives the order, or the cycle's list, of the rule as written.
TEST(Plan, OrderMatchesTheRuleOnShuffledGraphs) {
  // A fixed seed makes every trial reproducible.
  std::mt19937 rng(20261214);
  int cycles = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // Each trial has between 1 and 30 steps.
    const std::size_t n = 1 + rng() % 30;
    // Step k reads steps below k (no cycle), or, rarely, any step.
    const bool cyclic = rng() % 4 == 0;
    qp::PipelineSpec spec;
    spec.pipeline.name = "p";
    spec.pipeline.inputs.names = {"bold"};
    std::vector<qp::StepSpec> steps(n);
    for (std::size_t k = 0; k < n; ++k) {
      steps[k].id = "s" + std::to_string(k);
      steps[k].op = "pair";
      for (const char* port : {"a", "b"}) {
        std::string reference = "bold";
        // With pick in 0..7: in a cyclic trial, 0 reads a random step of all n; otherwise, for k >
        // 0, values below 6 read an earlier step; the rest read bold. Step s0 therefore reads only
        // bold unless the trial is cyclic.
        const auto pick = rng() % 8;
        if (cyclic && pick == 0) {
          reference = "s" + std::to_string(rng() % n);
        } else if (k > 0 && pick < 6) {
          reference = "s" + std::to_string(rng() % k);
        }
        steps[k].input.table[port] = reference;
      }
    }
    // Shuffling separates the written order from the dependency order, so the tie-breaking by
    // written position is actually exercised.
    std::shuffle(steps.begin(), steps.end(), rng);
    spec.step = steps;

    // The reference runs on the same shuffled spec that is planned.
    const auto [order, cycle] = reference_order(spec);
    auto r = qp::Plan::create(spec, quorvane_test::test_registry());
    if (cycle.empty()) {
      ASSERT_TRUE(r.ok()) << trial << ": " << r.error().display();
      ASSERT_EQ(ids(r.value()), order) << trial;
    } else {
      ++cycles;
      ASSERT_FALSE(r.ok()) << trial;
      ASSERT_EQ(r.error().kind, qp::PipelineError::Kind::Cycle) << trial;
      // The expected message is built from the reference's list, so the listed ids and their order
      // must both match.
      ASSERT_EQ(r.error().display(), qp::PipelineError::cycle(cycle).display()) << trial;
    }
  }
  // Checks that enough trials actually contain a cycle for that branch to be tested.
  EXPECT_GT(cycles, 20);  // both outcomes are exercised
}

TEST(Registry, HoldsOneEntryPerNameInByteOrder) {
  qp::Registry r = quorvane_test::test_registry();
  std::vector<std::string> names;
  for (const auto& [name, op] : r.operations()) names.push_back(name);
  // std::is_sorted on std::string compares bytes, so names iterate in byte order, where upper case
  // sorts before lower case.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  auto first = r.get("emd");
  ASSERT_TRUE(first);
  // Lookup is case-sensitive.
  EXPECT_EQ(r.get("EMD"), nullptr);
  // Registering a second operation under an existing descriptor name replaces the first: the count
  // stays the same and get returns the new object.
  auto again = std::make_shared<quorvane_test::TestOperation>(first->descriptor(), quorvane_test::RunFn{});
  r.register_operation(again);
  EXPECT_EQ(r.operations().size(), names.size());
  EXPECT_EQ(r.get("emd"), again);
}

TEST(ResolveParams, CanonicalFormFollowsTheRecord) {
  using quorvane_test::TestParams;
  // The second member of the result is the canonical JSON, with fields in the record's declared
  // order whatever the given order.
  auto reversed = qp::resolve_params<TestParams>(qp::Json{{"gain", 2}, {"level", 4}});
  ASSERT_TRUE(reversed.ok());
  // The integer gain 2 comes back as 2.0, so the canonical form follows each field's declared
  // type.
  EXPECT_EQ(qp::to_compact_json(reversed->second), R"({"level":4,"gain":2.0})");
  auto defaults = qp::resolve_params<TestParams>(qp::Json::object());
  ASSERT_TRUE(defaults.ok());
  // With nothing given, level takes its default of 1 and gain is left out.
  EXPECT_EQ(qp::to_compact_json(defaults->second), R"({"level":1})");
  auto unknown = qp::resolve_params<TestParams>(qp::Json{{"levle", 4}});
  ASSERT_FALSE(unknown.ok());
  // An unknown field is refused, and the message lists the declared fields.
  EXPECT_EQ(unknown.error(), "unknown field `levle`, expected `level` or `gain`");
  auto wrong = qp::resolve_params<TestParams>(qp::Json{{"level", "x"}});
  ASSERT_FALSE(wrong.ok());
  // level is read as an unsigned 64-bit integer, so a string is refused with a type error.
  EXPECT_EQ(wrong.error(), "invalid type: string \"x\", expected u64");
}
