// The agent-session list's query read from query strings.
#include <gtest/gtest.h>

#include "seats/claude_sessions/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::claude_sessions {
namespace {

TEST(AgentSessionQueries, Cases) {
  testing::RecordCases cases;
  cases.add<SessionListQuery>("SessionListQuery");
  cases.add<ResumeBody>("ResumeBody");
  EXPECT_GE(cases.run("src/seats/claude_sessions/testdata/queries.txt"), 6);
}

}  // namespace
}  // namespace rez::claude_sessions
