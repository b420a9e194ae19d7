// The working-tree routes' query records as the router decodes them.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "repo/repo_setup/queries.hpp"

namespace rez::repo_setup {
namespace {

TEST(RepoSetupQueries, Cases) {
  testing::RecordCases cases;
  cases.add<PathQuery>("PathQuery")
      .add<TreeQuery>("TreeQuery");
  EXPECT_GE(cases.run("src/repo/repo_setup/testdata/queries.txt"), 8);
}

}  // namespace
}  // namespace rez::repo_setup
