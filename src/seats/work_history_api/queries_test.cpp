// The work records' queries read from query strings.
#include <gtest/gtest.h>

#include "seats/work_history_api/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::work_history_api {
namespace {

TEST(WorkRecordQueries, Cases) {
  testing::RecordCases cases;
  cases.add<WorkRecordListQuery>("WorkRecordListQuery").add<WorkRecordQuery>("WorkRecordQuery");
  EXPECT_GE(cases.run("src/seats/work_history_api/testdata/queries.txt"), 9);
}

}  // namespace
}  // namespace rez::work_history_api
