/*
 * Checks both text forms of PipelineError as made by each named constructor. display() gives the
 * sentence for people, and debug() gives the kind name followed by its fields.
 */
#include "application/pipeline/error.hpp"

#include <gtest/gtest.h>

namespace qp = quorvane_pipeline;
using K = qp::ArtifactKind;

// When two kinds are expected they are joined by "or". In duplicate_name the quote and newline
// inside the name are escaped in the display form. A null debug means only display is compared.
TEST(PipelineError, DisplayAndDebugForms) {
  struct Case {
    qp::PipelineError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {qp::PipelineError::kind_mismatch("tf", "attributes", "modes", {K::Instantaneous}, K::Decomposition),
       "step \"tf\": port \"attributes\" needs instantaneous, but \"modes\" gives decomposition",
       "KindMismatch { step: \"tf\", port: \"attributes\", reference: \"modes\", expected: [Instantaneous], found: "
       "Decomposition }"},
      {qp::PipelineError::kind_mismatch("tf", "attributes", "modes", {K::Series, K::Decomposition}, K::Events),
       "step \"tf\": port \"attributes\" needs series or decomposition, but \"modes\" gives events", nullptr},
      {qp::PipelineError::cycle({"a", "b"}), "steps depend on each other in a cycle: [\"a\", \"b\"]",
       "Cycle([\"a\", \"b\"])"},
      {qp::PipelineError::unexpected_input("x"), "\"x\" is not a declared pipeline input", "UnexpectedInput(\"x\")"},
      {qp::PipelineError::invalid_step_id(""),
       "step id \"\" is invalid: ids must be non-empty and must not contain '.'", "InvalidStepId(\"\")"},
      {qp::PipelineError::duplicate_name("a\"b\nc"), "name \"a\\\"b\\nc\" is used more than once", nullptr},
      {qp::PipelineError::input_kind("bold", K::Series, K::Channels), "pipeline input \"bold\" must be series, got channels",
       "InputKind { name: \"bold\", expected: Series, found: Channels }"},
      {qp::PipelineError::step_failed("s", "boom"), "step \"s\" failed: boom",
       "StepFailed { step: \"s\", message: \"boom\" }"},
      {qp::PipelineError::spec("bad"), "cannot read pipeline spec: bad", "Spec(\"bad\")"},
      {qp::PipelineError::store_failed(qp::StoreError{"memory store lock poisoned"}),
       "artifact store failed: memory store lock poisoned", "Store(StoreError(\"memory store lock poisoned\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Cases without a debug text skip this check.
    if (c.debug) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
  }
}
