/*
 * Runs the Baseline record through cases read from a text file and expects at least 5 back.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "v2/schedule/fields.hpp"

namespace rez::schedule {
namespace {

TEST(ScheduleRecords, Cases) {
  testing::RecordCases cases;
  cases.add<Baseline>("Baseline");
  EXPECT_GE(cases.run("src/v2/schedule/testdata/records.txt"), 5);
}

}  // namespace
}  // namespace rez::schedule
