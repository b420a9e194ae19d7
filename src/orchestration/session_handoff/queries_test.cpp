// The query of one session's action row read from query strings.
#include <gtest/gtest.h>

#include "orchestration/session_handoff/actions.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::session_actions {
namespace {

TEST(SessionActionQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ActionOneQuery>("ActionOneQuery");
  EXPECT_GE(cases.run("src/orchestration/session_handoff/testdata/queries.txt"), 4);
}

}  // namespace
}  // namespace rez::session_actions
