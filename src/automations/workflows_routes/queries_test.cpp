// The cloud workflows' query read from query strings.
#include <gtest/gtest.h>

#include "automations/workflows_routes/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::workflows_routes {
namespace {

TEST(WorkflowQueries, Cases) {
  testing::RecordCases cases;
  cases.add<WorkflowsQuery>("WorkflowsQuery");
  EXPECT_GE(cases.run("src/automations/workflows_routes/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::workflows_routes
