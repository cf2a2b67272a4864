// The progress line of a finished recording, shared by the command line and
// the Python module.
#include <gtest/gtest.h>

#include "application/pipeline/batch.hpp"

namespace pl = quorvane_pipeline;

TEST(ProgressLine, OkWithCachedStepsAndFailedWithTheMessage) {
  pl::RunResult result;
  pl::StepRecord cached, computed;
  cached.cached = true;
  result.manifest.steps = {cached, computed, cached};
  EXPECT_EQ(pl::batch::progress_line(pl::RecordingRun{"sub-01", result}), "ok      sub-01 (2/3 steps cached)");
  EXPECT_EQ(pl::batch::progress_line(pl::RecordingRun{"sub-02", std::string("loading failed: no file")}),
            "FAILED  sub-02: loading failed: no file");
}
