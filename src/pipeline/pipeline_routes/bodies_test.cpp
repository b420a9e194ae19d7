// The write routes' bodies read from their object and array forms: what a
// missing key, a short array or a null gives, and the names the refusals
// carry (the cases are in testdata/bodies.txt).
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "pipeline/pipeline_routes/bodies.hpp"

namespace rez::pipeline_routes {
namespace {

TEST(PipelineBodies, ObjectAndArrayForms) {
  testing::RecordCases cases;
  cases.add<InitBody>("InitBody").add<ConnectBody>("ConnectBody").add<MarkBody>("MarkBody").add<ShotBody>("ShotBody");
  cases.add<CaptureBody>("CaptureBody").add<FinishBody>("FinishBody").add<FlowBody>("FlowBody");
  cases.add<FlowRunBody>("FlowRunBody").add<GenerateBody>("GenerateBody");
  EXPECT_GE(cases.run("src/pipeline/pipeline_routes/testdata/bodies.txt"), 17);
}

}  // namespace
}  // namespace rez::pipeline_routes
