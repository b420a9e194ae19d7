// The checkpoint routes' queries and the kept checkpoint files' records.
#include <gtest/gtest.h>

#include "orchestration/run_checkpoints/routes.hpp"
#include "orchestration/run_checkpoints/run_checkpoints.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::run_checkpoints {
namespace {

TEST(CheckpointQueries, Cases) {
  testing::RecordCases cases;
  cases.add<CompareQuery>("CompareQuery").add<LoopStatusQuery>("LoopStatusQuery");
  EXPECT_GE(cases.run("src/orchestration/run_checkpoints/testdata/queries.txt"), 14);
}

// What a stored checkpoint must hold: the git reading's count, every
// check's staleness, the list of checks and the coverage report's time.
TEST(CheckpointRecords, Cases) {
  testing::RecordCases cases;
  cases.add<Reading>("Reading").add<CheckReading>("CheckReading");
  EXPECT_GE(cases.run("src/orchestration/run_checkpoints/testdata/readings.txt"), 10);
}

}  // namespace
}  // namespace rez::run_checkpoints
