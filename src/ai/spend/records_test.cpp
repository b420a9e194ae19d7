/*
 * Runs the Price record through the cases of a testdata file; the result must reach 6.
 */
#include <gtest/gtest.h>

#include "ai/spend/prices.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::spend {
namespace {

TEST(SpendRecords, Cases) {
  testing::RecordCases cases;
  cases.add<Price>("Price");
  EXPECT_GE(cases.run("src/ai/spend/testdata/records.txt"), 6);
}

}  // namespace
}  // namespace rez::spend
