/*
 * Runs the cases in records.txt against the ChecksDoc and CheckRun records and expects the run to
 * return at least 10.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "planning/verify/check_runs.hpp"

namespace rez::checks {
namespace {

TEST(CheckRunRecords, Cases) {
  testing::RecordCases cases;
  cases.add<ChecksDoc>("ChecksDoc").add<CheckRun>("CheckRun");
  EXPECT_GE(cases.run("src/planning/verify/testdata/records.txt"), 10);
}

}  // namespace
}  // namespace rez::checks
