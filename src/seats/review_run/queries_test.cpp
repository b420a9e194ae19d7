// One review run's query read from query strings.
#include <gtest/gtest.h>

#include "seats/review_run/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::review_run {
namespace {

TEST(ReviewRunQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ReviewRunQuery>("ReviewRunQuery");
  EXPECT_GE(cases.run("src/seats/review_run/testdata/queries.txt"), 4);
}

}  // namespace
}  // namespace rez::review_run
