// The repository provider routes' query records as the router decodes them.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "repo/repos/queries.hpp"

namespace rez::repos {
namespace {

TEST(ReposQueries, Cases) {
  testing::RecordCases cases;
  cases.add<RepoListQuery>("RepoListQuery")
      .add<RepoFileQuery>("RepoFileQuery");
  EXPECT_GE(cases.run("src/repo/repos/testdata/queries.txt"), 15);
}

}  // namespace
}  // namespace rez::repos
