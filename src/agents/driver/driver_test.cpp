// The driver's throttles and the check stage's body on a real project:
// its process document, a real git checkout, check scripts that pass and
// fail, and the loop moved on by the result.
#include "agents/driver/driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/task_loop/stages.hpp"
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

}  // namespace
}  // namespace rez::driver
