/*
 * Runs the record cases of the three hand-off types from a text data file.
 */
#include <gtest/gtest.h>

#include "orchestration/session_handoff_fresh/run.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::session_handoff_fresh {
namespace {

TEST(HandoffRecords, Cases) {
  testing::RecordCases cases;
  cases.add<HandoffEvent>("HandoffEvent").add<HandoffFailed>("HandoffFailed").add<HandoffAnswer>("HandoffAnswer");
  // The floor makes an emptied data file fail instead of passing with nothing checked.
  EXPECT_GE(cases.run("src/orchestration/session_handoff_fresh/testdata/records.txt"), 5);
}

}  // namespace
}  // namespace rez::session_handoff_fresh
