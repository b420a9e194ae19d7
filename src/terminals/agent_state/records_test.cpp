/*
 * Runs the cases in testdata/records.txt against the Rules record and fails unless run() returns 7
 * or more.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "terminals/agent_state/agent_state.hpp"

namespace rez::agent_state {
namespace {

TEST(AgentStateRecords, Cases) {
  testing::RecordCases cases;
  cases.add<Rules>("Rules");
  EXPECT_GE(cases.run("src/terminals/agent_state/testdata/records.txt"), 7);
}

}  // namespace
}  // namespace rez::agent_state
