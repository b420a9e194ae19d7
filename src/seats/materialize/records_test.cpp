/*
 * Runs the ServerDef cases of a text file through the shared record-case helper.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "seats/materialize/materialize.hpp"

namespace rez::materialize {
namespace {

TEST(MaterializeRecords, Cases) {
  testing::RecordCases cases;
  cases.add<ServerDef>("ServerDef");
  // The lower bound keeps an emptied case file from passing.
  EXPECT_GE(cases.run("src/seats/materialize/testdata/records.txt"), 6);
}

}  // namespace
}  // namespace rez::materialize
