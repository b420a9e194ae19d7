// The MDX answers' query records as the router decodes them.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "artifacts/mdx_answers/queries.hpp"

namespace rez::mdx_answers {
namespace {

TEST(MdxAnswersQueries, Cases) {
  testing::RecordCases cases;
  cases.add<MdxAnswersQuery>("MdxAnswersQuery")
      .add<AnswerWaitQuery>("AnswerWaitQuery");
  EXPECT_GE(cases.run("src/artifacts/mdx_answers/testdata/queries.txt"), 6);
}

}  // namespace
}  // namespace rez::mdx_answers
