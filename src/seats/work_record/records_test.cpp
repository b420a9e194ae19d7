/*
 * Runs the cases in testdata/records.txt over the JSON forms of the five types added here, and
 * fails when the run returns less than 8.
 */
#include <gtest/gtest.h>

#include "seats/work_record/work_record.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::work_record {
namespace {

TEST(WorkRecordRecords, Cases) {
  testing::RecordCases cases;
  cases.add<WorkRecordView>("WorkRecordView").add<Successor>("Successor").add<RunNode>("RunNode");
  cases.add<SessionNode>("SessionNode").add<RunLink>("RunLink");
  EXPECT_GE(cases.run("src/seats/work_record/testdata/records.txt"), 8);
}

}  // namespace
}  // namespace rez::work_record
