// The question bank's query as the router decodes it.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "planning/question_bank/queries.hpp"

namespace rez::question_bank {
namespace {

TEST(QuestionBankQueries, Cases) {
  testing::RecordCases cases;
  cases.add<QuestionBankQuery>("QuestionBankQuery");
  EXPECT_GE(cases.run("src/planning/question_bank/testdata/queries.txt"), 5);
}

}  // namespace
}  // namespace rez::question_bank
