// The git operations' request bodies and queries read case by case
// (testdata/bodies.txt).
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "repo/git_ops/bodies.hpp"

namespace rez::git_ops {
namespace {

TEST(GitOpsBodies, EveryKeyMayBeLeftOut) {
  testing::RecordCases cases;
  cases.add<CommitsBody>("CommitsBody").add<ResetBody>("ResetBody").add<ActionBody>("ActionBody");
  cases.add<RebaseBody>("RebaseBody").add<RenameBody>("RenameBody").add<BranchBody>("BranchBody");
  cases.add<ForceBody>("ForceBody").add<HunkBody>("HunkBody");
  cases.add<GitHistoryQuery>("GitHistoryQuery").add<GitViewQuery>("GitViewQuery");
  EXPECT_GE(cases.run("src/repo/git_ops/testdata/bodies.txt"), 25);
}

}  // namespace
}  // namespace rez::git_ops
