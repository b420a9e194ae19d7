// The driver's throttles and the check stage's body on a real project:
// its process document, a real git checkout, check scripts that pass and
// fail, and the loop moved on by the result.
#include "orchestration/driver/driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "orchestration/task_loop/stages.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "control/state/state.hpp"
#include "planning/verify/check_runs.hpp"
#include "project/project_store/project.hpp"

namespace rez::driver {
namespace {

TEST(DriverThrottle, BlockedStagesWaitTheirTurn) {
  // A blocked platform stage tried at t waits until t + 60; an unblocked one
  // runs on every step.
  EXPECT_TRUE(platform_due("p/t/k", true, 1000));
  EXPECT_FALSE(platform_due("p/t/k", true, 1059));
  EXPECT_TRUE(platform_due("p/t/k", true, 1060));
  EXPECT_TRUE(platform_due("p/t/k", false, 1061));
  EXPECT_TRUE(platform_due("p/t/k", false, 1061));
  // A check stage: one job per entry, a blocked one again after 30 s.
  EXPECT_TRUE(check_due("p/t/c/s1", false, 2000));
  EXPECT_FALSE(check_due("p/t/c/s1", false, 2001)) << "its job still runs";
  EXPECT_TRUE(check_in_flight("p", "t", "c", "s1"));
}

// A human stage is asked once; a day later it is brought up once more.
TEST(DriverHumanGate, AsksOnceAndRemindsAfterADay) {
  testing::TempDir root;
  testing::write_file(root.path() / "p1/project.json", "{}");
  const std::string tpl = R"("templateSnapshot":{"id":"g","label":"G","stages":[{"id":"h","label":"H","kind":"human","gate":"ok?"}]})";
  auto loop = [&](const std::string& key, const std::string& started) {
    return "\"" + key + R"(":{"taskId":"","status":"running","current":"h","templateId":"g",)" + tpl +
           R"(,"stages":[{"id":"h","status":"active","startedAt":")" + started + R"("}]})";
  };
  testing::write_file(root.path() / "p1/.rez/task-loops.json",
                      "{\"loops\":{" + loop("old", "2020-01-01T00:00:00.000000Z") + "," +
                          loop("new", "2999-01-01T00:00:00.000000Z") + "}}");
  for (int pass = 0; pass < 2; ++pass)
    for (const char* key : {"old", "new"}) {
      auto r = human_gate(root.path(), "p1", key);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(*r) << "nobody answered";
    }
  auto loops = task_loop::load_loops(root.path(), "p1").value();
  const auto* old_run = task_loop::find_stage_state(loops.at("old"), "h");
  const auto* new_run = task_loop::find_stage_state(loops.at("new"), "h");
  ASSERT_TRUE(old_run && new_run);
  EXPECT_TRUE(old_run->question);
  EXPECT_TRUE(old_run->reminded_at);
  EXPECT_FALSE(new_run->reminded_at);
  EXPECT_NE(old_run->question, new_run->question);
}

}  // namespace
}  // namespace rez::driver
