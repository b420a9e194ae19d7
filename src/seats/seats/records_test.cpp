/*
 * Runs five seat record types, each registered by name, against the cases of a shared text file.
 * The lower bound of 12 makes a file with too few cases fail.
 */
#include <gtest/gtest.h>

#include "seats/seats/routes.hpp"
#include "seats/seats/start.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::seats {
namespace {

TEST(SeatRecords, Cases) {
  testing::RecordCases cases;
  cases.add<SeatStartAnswer>("SeatStartAnswer").add<seat_record::SeatMeta>("SeatMeta").add<SeatTabOpen>("SeatTabOpen")
      .add<PanesQuery>("PanesQuery").add<StartAgentBody>("StartAgentBody");
  EXPECT_GE(cases.run("src/seats/seats/testdata/records.txt"), 12);
}

}  // namespace
}  // namespace rez::seats
