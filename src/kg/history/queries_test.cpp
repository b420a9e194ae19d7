// The history routes' queries read from query strings.
#include <gtest/gtest.h>

#include "kg/history/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::history {
namespace {

// Registers the seven query types, each under the name its own json record carries, and runs them
// all from one case file.
TEST(HistoryQueries, Cases) {
  testing::RecordCases cases;
  cases.add<TimelineQuery>("TimelineQuery").add<ForFileQuery>("ForFileQuery").add<HistorySearchQuery>("HistorySearchQuery");
  cases.add<HistoryGraphQuery>("HistoryGraphQuery")
      .add<HistoryNodeDetailQuery>("HistoryNodeDetailQuery")
      .add<HistoryNeighborsQuery>("HistoryNeighborsQuery")
      .add<CommitsForRefQuery>("CommitsForRefQuery");
  // The check is a lower bound, so a larger result from run still passes.
  EXPECT_GE(cases.run("src/kg/history/testdata/queries.txt"), 31);
}

}  // namespace
}  // namespace rez::history
