// The checkpoint routes' queries read from query strings.
#include <gtest/gtest.h>

#include "orchestration/run_checkpoints/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::run_checkpoints {
namespace {

TEST(CheckpointQueries, Cases) {
  testing::RecordCases cases;
  cases.add<CompareQuery>("CompareQuery").add<LoopStatusQuery>("LoopStatusQuery");
  EXPECT_GE(cases.run("src/orchestration/run_checkpoints/testdata/queries.txt"), 14);
}

}  // namespace
}  // namespace rez::run_checkpoints
