// The deployment routes' queries read from query strings.
#include <gtest/gtest.h>

#include "providers/deployments/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::deployments {
namespace {

TEST(DeploymentQueries, Cases) {
  testing::RecordCases cases;
  cases.add<TargetLogsQuery>("TargetLogsQuery").add<UnexposeQuery>("UnexposeQuery").add<RororQuery>("RororQuery").add<ScopeQuery>("ScopeQuery");
  EXPECT_GE(cases.run("src/providers/deployments/testdata/queries.txt"), 8);
}

}  // namespace
}  // namespace rez::deployments
