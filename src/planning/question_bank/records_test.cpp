/*
 * Runs the AddBody and CustomQuestion record types through the cases in a shared data file and
 * expects run to return at least 8.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "planning/question_bank/bank.hpp"

namespace rez::question_bank {
namespace {

TEST(QuestionBankRecords, Cases) {
  testing::RecordCases cases;
  cases.add<AddBody>("AddBody").add<CustomQuestion>("CustomQuestion");
  EXPECT_GE(cases.run("src/planning/question_bank/testdata/records.txt"), 8);
}

}  // namespace
}  // namespace rez::question_bank
