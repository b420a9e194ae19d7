/*
 * Runs the role record through the cases of a text file and requires that at least ten of them
 * ran.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "seats/agent_roles/agent_roles.hpp"

namespace rez::agent_roles {
namespace {

TEST(AgentRoleRecords, Cases) {
  testing::RecordCases cases;
  cases.add<Role>("Role");
  EXPECT_GE(cases.run("src/seats/agent_roles/testdata/records.txt"), 10);
}

}  // namespace
}  // namespace rez::agent_roles
