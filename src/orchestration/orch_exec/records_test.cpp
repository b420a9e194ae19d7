/*
 * Runs the text cases in records.txt against four record types, each registered under the name
 * given beside it; FsmState goes by "Liveness".
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "orchestration/orch_exec/names.hpp"
#include "orchestration/orch_jobs/jobs.hpp"
#include "seats/seats/seat_parallel.hpp"

namespace rez::orch_exec {
namespace {

TEST(OrchExecRecords, Cases) {
  testing::RecordCases cases;
  cases.add<NodeView>("NodeView").add<TeamView>("TeamView").add<seats::SeatParallel>("SeatParallel")
      .add<orch_jobs::FsmState>("Liveness");
  // The floor of 25 makes a truncated case file fail.
  EXPECT_GE(cases.run("src/orchestration/orch_exec/testdata/records.txt"), 25);
}

}  // namespace
}  // namespace rez::orch_exec
