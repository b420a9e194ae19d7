// One review run's query read from query strings, its request bodies, and
// who a request reports as.
#include <gtest/gtest.h>

#include "seats/review_run/records.hpp"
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

TEST(ReviewRunBodies, StartReportAndDimension) {
  testing::RecordCases cases;
  cases.add<Dimension>("Dimension").add<StartBody>("StartBody").add<ReportBody>("ReportBody");
  cases.add<FindingIn>("FindingIn").add<VerdictIn>("VerdictIn").add<Finding>("Finding");
  cases.add<review_run::Run>("Run").add<Diff>("Diff");
  EXPECT_GE(cases.run("src/seats/review_run/testdata/bodies.txt"), 30);
}

TEST(ReviewRunCaller, GrantThenHeaderThenLead) {
  struct Case {
    std::optional<std::string> grant;
    std::optional<std::string_view> header;
    std::string want;
  } cases[] = {
      {"rv1-r1", "other", "rv1-r1"},  // the grant's seat whatever the header says
      {std::nullopt, "  rv1-r2\t", "rv1-r2"},
      {std::nullopt, "Rv1-R2", "lead"},       // not an agent name
      {std::nullopt, "rv1\x01r2", "lead"},   // not visible text
      {std::nullopt, "   ", "lead"},
      {std::nullopt, std::nullopt, "lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_seat(c.grant, c.header), c.want) << c.header.value_or("<none>");
}

}  // namespace
}  // namespace rez::review_run
