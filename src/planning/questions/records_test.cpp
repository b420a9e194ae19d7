/*
 * Registers the questions' JSON record types by name and runs the cases of one text file against
 * them; the floor of 40 fails the test if the count that run returns shrinks.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "planning/questions/bodies.hpp"
#include "planning/questions/list.hpp"

namespace rez::questions {
namespace {

TEST(QuestionsRecords, Cases) {
  testing::RecordCases cases;
  cases.add<QuestionData>("QuestionData").add<QOption>("QOption").add<AskedBy>("AskedBy").add<Answer>("Answer");
  cases.add<Delivery>("Delivery").add<CardLink>("CardLink").add<AskRouteBody>("AskBody");
  cases.add<AnswerRouteBody>("AnswerBody");
  EXPECT_GE(cases.run("src/planning/questions/testdata/records.txt"), 40);
}

}  // namespace
}  // namespace rez::questions
