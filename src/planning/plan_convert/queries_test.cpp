// The query of a linked copy's status as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "planning/plan_convert/plan.hpp"
#include "planning/plan_convert/queries.hpp"

namespace rez::plan_convert {
namespace {

TEST(PlanConvertQueries, Cases) {
  testing::RecordCases cases;
  cases.add<PlanDocQuery>("PlanDocQuery");
  EXPECT_GE(cases.run("src/planning/plan_convert/testdata/queries.txt"), 5);
}

TEST(PlanConvertQueries, ConvertBodyKeyOrder) {
  testing::RecordCases cases;
  cases.add<ConvertBody>("ConvertBody").add<ParentSpec>("ParentSpec").add<WorkspaceSpec>("WorkspaceSpec");
  EXPECT_GE(cases.run("src/planning/plan_convert/testdata/bodies.txt"), 8);
}

}  // namespace
}  // namespace rez::plan_convert
