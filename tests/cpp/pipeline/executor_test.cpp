/*
 * Checks executor::run, which runs a Plan against named input artifacts and an ArtifactStore and
 * returns output keys and a manifest. Lab registers three series operations that share one lambda;
 * through weak handles, that lambda also records which earlier outputs are still alive at each
 * call. plan turns TOML step text from step and chain into a Plan over the single input bold. The
 * tests cover reuse of stored outputs across runs, release of transient outputs, failure texts and
 * store errors, how keys are derived, an empty plan, and a step whose outputs are only partly
 * stored.
 */
#include "application/pipeline/executor.hpp"

#include <gtest/gtest.h>

#include "adapters/store-memory/memory_store.hpp"
#include "test_operations.hpp"

namespace qp = quorvane_pipeline;
using quorvane_base::Err;
using quorvane_store_memory::MemoryStore;
using quorvane_test::TestOperation;

namespace {

using quorvane_test::first_value;
using quorvane_test::kSeriesKind;
using quorvane_test::kOutPort;
using quorvane_test::kSignalPort;
// Wraps a single value as a series artifact; first_value reads it back.
qp::ArtifactPtr series(double value) { return quorvane_test::series_artifact(value); }

constexpr qp::Port kPairIn[] = {{"a", kSeriesKind}, {"b", kSeriesKind}};
// Output ports of split: a step must return exactly these names, each holding a series, or it
// fails.
constexpr qp::Port kSplitOut[] = {{"hi", kSeriesKind}, {"lo", kSeriesKind}};

// Operations on series: scale (signal * level), pair (a + b), split (lo =
// signal, hi = signal * level). A level in the 90s makes them misbehave.
// Every output produced is watched through a weak handle.
struct Lab {
  // Weak handles let the test see when the executor releases an output without keeping that output
  // alive itself.
  std::vector<std::pair<std::string, std::weak_ptr<const qp::Artifact>>> produced;  // (label, handle)
  // One entry per operation call, indexed like produced as it stood at that call.
  std::vector<std::vector<bool>> alive_at_call;  // which produced artifacts were alive at each call

  qp::Registry registry() {
    // One lambda serves all three operations and chooses by op name; params must hold a
    // non-negative integer level.
    auto run = [this](std::string_view op, const qp::Json& params,
                      const qp::ArtifactMap& in) -> quorvane_base::Result<qp::ArtifactMap, std::string> {
      std::vector<bool> alive;
      for (const auto& [label, w] : produced) alive.push_back(!w.expired());
      alive_at_call.push_back(alive);
      const double level = static_cast<double>(params.at("level").get<std::uint64_t>());
      qp::ArtifactMap out;
      // Level 90 fails before anything is produced or recorded.
      if (level == 90) return Err{std::string("numerical trouble")};
      if (op == "scale") {
        out["out"] = series(first_value(in.at("signal")) * level);
      } else if (op == "pair") {
        out["out"] = series(first_value(in.at("a")) + first_value(in.at("b")));
      } else {
        // Any other op is split: lo copies the signal and hi scales it.
        out["lo"] = series(first_value(in.at("signal")));
        out["hi"] = series(first_value(in.at("signal")) * level);
      }
      // Drops the first entry of out; the expected message names "hi", so for split hi comes
      // before lo.
      if (level == 91) out.erase(out.begin());
      // Replaces that entry with an empty Events artifact, the wrong kind for a series port.
      if (level == 92) out.begin()->second = qp::Artifact::make(quorvane_epochs::Events::create({}).value());
      // Adds an output that no port declares.
      if (level == 93) out["zzz"] = series(0.0);
      // Only returned outputs are watched, labelled op:port, so t's output is "scale:out".
      for (const auto& [name, a] : out) produced.emplace_back(std::string(op) + ":" + name, a);
      return out;
    };
    qp::Registry r;
    // The version enters each step's key, as the key test below spells out.
    r.register_operation(std::make_shared<TestOperation>(qp::OperationDescriptor{"scale", "0.2.0", kSignalPort, kOutPort}, run));
    r.register_operation(std::make_shared<TestOperation>(qp::OperationDescriptor{"pair", "0.2.0", kPairIn, kOutPort}, run));
    r.register_operation(
        std::make_shared<TestOperation>(qp::OperationDescriptor{"split", "1.0", kSignalPort, kSplitOut}, run));
    return r;
  }
};

// Every plan has the pipeline name lab and the one input bold; spec or plan errors throw, so a bad
// fixture fails loudly. An empty steps string gives a plan with no steps.
qp::Plan plan(qp::Registry& registry, const std::string& steps) {
  auto spec = qp::PipelineSpec::from_toml("[pipeline]\nname = \"lab\"\ninputs = [\"bold\"]\n" + steps);
  if (!spec.ok()) throw std::runtime_error(spec.error().display());
  auto p = qp::Plan::create(spec.value(), registry);
  if (!p.ok()) throw std::runtime_error(p.error().display());
  return std::move(p).value();
}

// input is raw TOML: either a quoted reference such as "\"bold\"" or an inline table mapping ports
// to references. keep = false makes the step's outputs transient.
std::string step(const std::string& id, const std::string& op, const std::string& input, int level,
                 bool keep = true) {
  return "[[step]]\nid = \"" + id + "\"\nop = \"" + op + "\"\ninput = " + input + "\nparams = { level = " +
         std::to_string(level) + " }\nkeep = " + (keep ? "true" : "false") + "\n";
}

// t (transient) -> a -> b (also reads bold) -> c; u (transient) -> d.
std::string chain(int a_level, int c_level) {
  // With bold = 1, the values are t = 2, a = 2 * a_level, b = a + 1 and c = b * c_level, so
  // chain(3, 5) gives c = (1 * 2 * 3 + 1) * 5 = 35.
  return step("t", "scale", "\"bold\"", 2, false) + step("a", "scale", "\"t\"", a_level) +
         step("b", "pair", "{ a = \"a\", b = \"bold\" }", 1) + step("c", "scale", "\"b\"", c_level) +
         step("u", "scale", "\"bold\"", 7, false) + step("d", "scale", "\"u\"", 1);
}

// Maps each step id to whether its manifest entry says it was reused from the store.
std::map<std::string, bool> cached(const qp::RunResult& r) {
  std::map<std::string, bool> out;
  for (const auto& s : r.manifest.steps) out[s.id] = s.cached;
  return out;
}

}  // namespace

TEST(Executor, SecondRunIsCachedAndChangesRerunOnlyWhatDependsOnThem) {
  Lab lab;
  qp::Registry registry = lab.registry();
  MemoryStore store;
  const qp::ArtifactMap inputs{{"bold", series(1.0)}};

  qp::Plan p1 = plan(registry, chain(3, 5));
  // The first run computes every step. The store then holds 5 artifacts: the input plus the kept
  // outputs of a, b, c and d, since transient t and u are not stored.
  auto first = qp::executor::run(p1, inputs, store);
  ASSERT_TRUE(first.ok()) << first.error().display();
  for (const auto& [id, c] : cached(first.value())) EXPECT_FALSE(c) << id;
  EXPECT_EQ(first->manifest.pipeline, "lab");
  EXPECT_EQ(first->manifest.quorvane_version, "0.2.0");
  EXPECT_EQ(first->manifest.inputs.size(), 1u);
  // Input + kept outputs of a, b, c, d.
  EXPECT_EQ(store.len(), 5u);
  EXPECT_EQ(first_value(store.get(*first->output_key("c")).value()), (1.0 * 2 * 3 + 1.0) * 5);

  // The same plan and inputs give the same keys, all found in the store, so nothing runs and
  // nothing new is stored.
  auto second = qp::executor::run(p1, inputs, store);
  ASSERT_TRUE(second.ok());
  for (const auto& [id, c] : cached(second.value())) EXPECT_TRUE(c) << id;
  EXPECT_EQ(second->outputs, first->outputs);
  EXPECT_EQ(second->manifest.inputs, first->manifest.inputs);
  for (std::size_t i = 0; i < first->manifest.steps.size(); ++i) {
    EXPECT_EQ(second->manifest.steps[i].inputs, first->manifest.steps[i].inputs);
    EXPECT_EQ(second->manifest.steps[i].outputs, first->manifest.steps[i].outputs);
  }
  EXPECT_EQ(store.len(), 5u);

  // A new level for a: a, the transient t it reads, and b, c downstream run again.
  qp::Plan p2 = plan(registry, chain(4, 5));
  // t's key is unchanged, yet t runs again because its value is not stored and a, which reads it,
  // must run.
  auto third = qp::executor::run(p2, inputs, store);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(cached(third.value()), (std::map<std::string, bool>{
                                       {"t", false}, {"a", false}, {"b", false}, {"c", false}, {"u", true}, {"d", true}}));
  // Keys follow op, version, params and input keys, so t and d keep theirs while a and c change.
  EXPECT_EQ(third->outputs.at("t.out"), first->outputs.at("t.out"));
  EXPECT_NE(third->outputs.at("a.out"), first->outputs.at("a.out"));
  EXPECT_NE(third->outputs.at("c.out"), first->outputs.at("c.out"));
  EXPECT_EQ(third->outputs.at("d.out"), first->outputs.at("d.out"));

  // A new level for c only: the transient t, whose only consumer a is cached, does not run.
  qp::Plan p3 = plan(registry, chain(4, 6));
  auto fourth = qp::executor::run(p3, inputs, store);
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(cached(fourth.value()), (std::map<std::string, bool>{
                                        {"t", true}, {"a", true}, {"b", true}, {"c", false}, {"u", true}, {"d", true}}));
  // steps[0] is t, marked cached and still given its output key, although it neither ran nor is
  // stored.
  EXPECT_EQ(fourth->manifest.steps[0].outputs.size(), 1u);
  EXPECT_TRUE(fourth->output_key("t"));
}

// Calls come in the order t, a, b, k, so alive_at_call[i] is the snapshot at the i-th call,
// produced[0] is t's output and produced[1] is a's. A use_count of 1 on a's handle leaves a single
// owner.
TEST(Executor, TransientOutputsAreDroppedAfterTheirLastConsumer) {
  Lab lab;
  qp::Registry registry = lab.registry();
  MemoryStore store;
  // t is read by a and b; k (kept) runs after both.
  qp::Plan p = plan(registry, step("t", "scale", "\"bold\"", 2, false) + step("a", "scale", "\"t\"", 3) +
                                   step("b", "scale", "\"t\"", 4) + step("k", "scale", "\"bold\"", 5));
  auto r = qp::executor::run(p, {{"bold", series(1.0)}}, store);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(lab.alive_at_call.size(), 4u);
  ASSERT_EQ(lab.produced[0].first, "scale:out");
  EXPECT_TRUE(lab.alive_at_call[1][0]);   // a reads t
  EXPECT_TRUE(lab.alive_at_call[2][0]);   // b reads t
  EXPECT_FALSE(lab.alive_at_call[3][0]);  // released after b
  // Kept outputs are not held by the run either: only the store has them.
  EXPECT_EQ(lab.produced[1].second.use_count(), 1);
}

// Each case builds a fresh Lab, registry and store. The cases without steps check the inputs: one
// missing, one extra, an undeclared one in place of bold (where the undeclared name is what gets
// reported), and one of the wrong kind.
TEST(Executor, FailuresAreReportedWithTheirTexts) {
  struct Case {
    std::string steps;
    qp::ArtifactMap inputs;
    std::string display;
  } cases[] = {
      {step("s", "scale", "\"bold\"", 90), {{"bold", series(1.0)}}, "step \"s\" failed: numerical trouble"},
      {step("s", "split", "\"bold\"", 91), {{"bold", series(1.0)}}, "step \"s\" failed: operation did not produce \"hi\""},
      {step("s", "split", "\"bold\"", 92), {{"bold", series(1.0)}},
       "step \"s\" failed: output \"hi\" should be series, got events"},
      {step("s", "split", "\"bold\"", 93), {{"bold", series(1.0)}},
       "step \"s\" failed: operation produced undeclared output \"zzz\""},
      {"", {}, "pipeline input \"bold\" was not provided"},
      {"", {{"bold", series(1.0)}, {"aux", series(1.0)}}, "\"aux\" is not a declared pipeline input"},
      {"", {{"aux", series(1.0)}}, "\"aux\" is not a declared pipeline input"},
      {"", {{"bold", qp::Artifact::make(quorvane_epochs::Events::create({}).value())}},
       "pipeline input \"bold\" must be series, got events"},
  };
  for (const auto& c : cases) {
    Lab lab;
    qp::Registry registry = lab.registry();
    MemoryStore store;
    auto r = qp::executor::run(plan(registry, c.steps), c.inputs, store);
    ASSERT_FALSE(r.ok()) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // Outputs that passed their checks before the failure stay stored.
  Lab lab;
  qp::Registry registry = lab.registry();
  MemoryStore store;
  qp::Plan p = plan(registry, step("s", "split", "\"bold\"", 93));
  ASSERT_FALSE(qp::executor::run(p, {{"bold", series(1.0)}}, store).ok());
  // Three are stored: the input and split's hi and lo, which passed the port checks before zzz was
  // refused.
  EXPECT_EQ(store.len(), 3u);
}

namespace {
// Every call fails with "disk gone", so the first store access in a run ends it.
class BrokenStore final : public qp::ArtifactStore {
 public:
  quorvane_base::Result<qp::ArtifactPtr, qp::StoreError> get(const qp::ArtifactKey&) const override {
    return Err{qp::StoreError{"disk gone"}};
  }
  quorvane_base::Status<qp::StoreError> put(const qp::ArtifactKey&, qp::ArtifactPtr) override {
    return Err{qp::StoreError{"disk gone"}};
  }
  quorvane_base::Result<bool, qp::StoreError> contains(const qp::ArtifactKey&) const override {
    return Err{qp::StoreError{"disk gone"}};
  }
};
}  // namespace

TEST(Executor, StoreFailuresBecomeStoreErrors) {
  Lab lab;
  qp::Registry registry = lab.registry();
  BrokenStore store;
  // The run reaches the store even with no steps, because the input itself is stored, as
  // PlanWithoutSteps shows.
  auto r = qp::executor::run(plan(registry, ""), {{"bold", series(1.0)}}, store);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, qp::PipelineError::Kind::Store);
  EXPECT_EQ(r.error().display(), "artifact store failed: disk gone");
}

TEST(Executor, KeysFollowTheDocumentedDescription) {
  Lab lab;
  qp::Registry registry = lab.registry();
  MemoryStore store;
  qp::Plan p = plan(registry, step("s", "split", "\"bold\"", 3) + step("same", "split", "\"bold\"", 3));
  auto r = qp::executor::run(p, {{"bold", series(1.0)}}, store);
  ASSERT_TRUE(r.ok());
  const std::string in = r->manifest.inputs.at("bold").text();
  // A step key is from_bytes of compact JSON holding op, version, params and each input's key text
  // by port; an output key is from_bytes of the step key text, "/" and the port.
  const qp::ArtifactKey step_key = qp::ArtifactKey::from_bytes(
      R"({"op":"split","version":"1.0","params":{"level":3},"inputs":{"signal":")" + in + R"("}})");
  EXPECT_EQ(r->outputs.at("s.lo"), qp::ArtifactKey::from_bytes(step_key.text() + "/lo"));
  // s and same share op, params and input, so their keys are equal and the store holds only three
  // artifacts.
  EXPECT_EQ(r->outputs.at("s.hi"), r->outputs.at("same.hi"));
  // Both were missing when the run decided what to compute.
  EXPECT_FALSE(r->manifest.steps[0].cached);
  EXPECT_FALSE(r->manifest.steps[1].cached);
  EXPECT_EQ(store.len(), 3u);
  // A bare step id gives nothing when the step has more than one output; a full step.port name
  // gives that key, and an unknown name gives nothing.
  EXPECT_FALSE(r->output_key("s"));
  EXPECT_EQ(r->output_key("s.lo"), r->outputs.at("s.lo"));
  EXPECT_FALSE(r->output_key("nothing"));

  // The match needs the dot: "t" matches "t.x" but not "tt.y".
  qp::RunResult t;
  t.outputs = {{"t.x", qp::ArtifactKey::from_bytes("1")}, {"tt.y", qp::ArtifactKey::from_bytes("2")}};
  EXPECT_EQ(t.output_key("t"), t.outputs.at("t.x"));
}

// Only the input is stored, and the manifest JSON still lists an empty steps array.
TEST(Executor, PlanWithoutSteps) {
  Lab lab;
  qp::Registry registry = lab.registry();
  MemoryStore store;
  auto r = qp::executor::run(plan(registry, ""), {{"bold", series(1.0)}}, store);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->outputs.empty());
  EXPECT_TRUE(r->manifest.steps.empty());
  EXPECT_EQ(store.len(), 1u);
  EXPECT_NE(r->manifest.to_json().find("\"steps\": []"), std::string::npos);
}

// A step counts as cached only when every output is stored. With hi missing from partial, s runs
// again and the store ends with bold, lo and hi.
TEST(Executor, KeptStepMissingOneOutputRunsAgain) {
  Lab lab;
  qp::Registry registry = lab.registry();
  qp::Plan p = plan(registry, step("s", "split", "\"bold\"", 3));
  MemoryStore full;
  auto first = qp::executor::run(p, {{"bold", series(1.0)}}, full);
  ASSERT_TRUE(first.ok());
  MemoryStore partial;
  const qp::ArtifactKey lo = first->outputs.at("s.lo");
  ASSERT_TRUE(partial.put(lo, full.get(lo).value()).ok());
  auto again = qp::executor::run(p, {{"bold", series(1.0)}}, partial);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->manifest.steps[0].cached);
  EXPECT_EQ(partial.len(), 3u);
  EXPECT_TRUE(partial.contains(first->outputs.at("s.hi")).value());
}
