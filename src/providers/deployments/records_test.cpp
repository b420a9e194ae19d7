#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "v2/project_records/records.hpp"

namespace rez::deployments {
namespace {

// The deploy settings and targets as the project document holds them.
TEST(DeploymentRecords, Cases) {
  testing::RecordCases cases;
  cases.add<project::DeployTarget>("DeployTarget").add<project::DeployConfig>("DeployConfig");
  EXPECT_GT(cases.run("src/providers/deployments/testdata/records.txt"), 20);
}

}  // namespace
}  // namespace rez::deployments
