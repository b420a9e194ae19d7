// The Files view's git query records as the router decodes them.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "repo/fs_git/queries.hpp"

namespace rez::fs_git {
namespace {

TEST(FsGitQueries, Cases) {
  testing::RecordCases cases;
  cases.add<FsReposQuery>("FsReposQuery")
      .add<RepoQuery>("RepoQuery")
      .add<FsLogQuery>("FsLogQuery")
      .add<FsDiffQuery>("FsDiffQuery")
      .add<FsFileQuery>("FsFileQuery")
      .add<FsBlameQuery>("FsBlameQuery")
      .add<FsStatusQuery>("FsStatusQuery");
  EXPECT_GE(cases.run("src/repo/fs_git/testdata/queries.txt"), 25);
}

}  // namespace
}  // namespace rez::fs_git
