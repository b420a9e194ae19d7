/*
 * Runs the cases of one test data file through the JSON records of four request types, and fails
 * when the count returned is under 14.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "planning/plan_drift/steps.hpp"

namespace rez::plan_drift {
namespace {

TEST(PlanDriftRecords, Cases) {
  testing::RecordCases cases;
  cases.add<TasksBody>("TasksBody").add<ChangeTask>("ChangeTask").add<FromRef>("FromRef").add<AckBody>("AckBody");
  EXPECT_GE(cases.run("src/planning/plan_drift/testdata/records.txt"), 14);
}

}  // namespace
}  // namespace rez::plan_drift
