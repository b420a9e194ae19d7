// The deployment routes' queries read from query strings.
#include <gtest/gtest.h>

#include "project/deployments/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::deployments {
namespace {

TEST(DeploymentQueries, Cases) {
  testing::RecordCases cases;
  cases.add<TargetLogsQuery>("TargetLogsQuery").add<ExposeQuery>("ExposeQuery").add<TarvexQuery>("TarvexQuery").add<DeploymentsQuery>("DeploymentsQuery");
  EXPECT_GE(cases.run("src/project/deployments/testdata/queries.txt"), 8);
}

}  // namespace
}  // namespace rez::deployments
