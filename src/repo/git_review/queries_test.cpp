// The file history's query read from query strings, and the commit-selection
// body with its ticked files.
#include <gtest/gtest.h>

#include "repo/git_review/review.hpp"
#include "repo/git_review/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::git_review {
namespace {

TEST(GitReviewQueries, Cases) {
  testing::RecordCases cases;
  cases.add<FileHistoryQuery>("FileHistoryQuery");
  EXPECT_GE(cases.run("src/repo/git_review/testdata/queries.txt"), 5);
}

TEST(GitReviewBodies, SelectionAndTickedFiles) {
  testing::RecordCases cases;
  cases.add<SelFile>("SelFile").add<SelectionBody>("SelectionBody");
  EXPECT_GE(cases.run("src/repo/git_review/testdata/bodies.txt"), 20);
}

}  // namespace
}  // namespace rez::git_review
