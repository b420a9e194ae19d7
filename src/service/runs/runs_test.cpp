// A block run's written form, and the registry's output cut.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/record_cases.hpp"
#include "service/runs/runs.hpp"

namespace rez::runs {
namespace {

// Besides the recorded cases, checks a skipped run by hand: the unset exitCode and finishedAt
// disappear, while the empty output and the false truncated are still written, since only the
// optional fields are skipped when empty.
TEST(BlockRuns, WrittenForm) {
  testing::RecordCases cases;
  cases.add<BlockRun>("BlockRun");
  EXPECT_GE(cases.run("src/service/runs/testdata/records.txt"), 3);
  BlockRun skipped;
  skipped.id = "r1";
  skipped.state = "skipped";
  skipped.skipped_because = "no script";
  EXPECT_EQ(json::write(skipped.to_json()),
            R"({"id":"r1","projectId":"","blockId":"","command":"","state":"skipped","output":"","truncated":false,)"
            R"("startedAt":"","skippedBecause":"no script"})");
}

}  // namespace
}  // namespace rez::runs
