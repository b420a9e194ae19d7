// The git panel's query records as the router decodes them, and its tag body.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "repo/git_panel/bodies.hpp"
#include "repo/git_panel/queries.hpp"

namespace rez::git_panel {
namespace {

TEST(GitPanelQueries, Cases) {
  testing::RecordCases cases;
  cases.add<WorktreeQuery>("WorktreeQuery")
      .add<GitDiffQuery>("GitDiffQuery")
      .add<GitLogQuery>("GitLogQuery")
      .add<GitFileQuery>("GitFileQuery")
      .add<WorktreePathQuery>("WorktreePathQuery")
      .add<ForceQuery>("ForceQuery")
      .add<TabTagBody>("TagBody");
  EXPECT_GE(cases.run("src/repo/git_panel/testdata/queries.txt"), 27);
}

}  // namespace
}  // namespace rez::git_panel
