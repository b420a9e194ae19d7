// The change a run reviews, read from real repositories: the base found or
// given, the range, the path filter, the refusals of odd revisions and
// paths, and an empty change refused.
#include <gtest/gtest.h>
#include <fstream>

#include "base/testing/testing.hpp"
#include "repo/git/queries.hpp"
#include "seats/review_run/change.hpp"

namespace rez::review_run {
namespace {

namespace fs = std::filesystem;

// ASSERT_EQ returns from the function it stands in, so this helper must be void, and a failed
// command ends the helper but not the test that called it.
void git_in(const fs::path& dir, const std::string& cmd) {
  auto r = testing::run_shell("cd '" + dir.string() + "' && " + cmd);
  ASSERT_EQ(r.code, 0) << cmd << ": " << r.err;
}

// A repository on `branch` with a first commit, then a commit touching
// src/a.c and docs/b.md.
void review_repo(const fs::path& dir, const std::string& branch) {
  // The identity is set in the repository, so commits work without a global one. `branch` stays at
  // commit one while work is one commit ahead, which makes the first commit their merge base.
  git_in(dir, "git init -q -b " + branch + " . && git config user.email t@t && git config user.name t && "
          "mkdir -p src docs && echo one > src/a.c && git add . && git commit -qm one && "
          "git checkout -qb work && echo two >> src/a.c && echo b > docs/b.md && git add . && git commit -qm two");
}

TEST(ReviewRunChange, BaseRangeAndPaths) {
  testing::TempDir tmp;
  review_repo(tmp.path(), "master");
  // rev-parse prints a trailing newline, which the comparison below adds to the trimmed base.
  const auto master = testing::run_shell("git -C '" + tmp.path().string() + "' rev-parse master").out;
  // No main: the merge base with master.
  auto c = resolve_diff(tmp.path(), std::nullopt, std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->diff.base + "\n", master);
  EXPECT_EQ(c->diff.command, "git diff --no-color " + c->diff.base + "...HEAD");
  // git lists names in path order, docs before src. Each file gained one line, hence the two
  // insertions below.
  EXPECT_EQ(c->diff.files, (std::vector<std::string>{"docs/b.md", "src/a.c"}));
  EXPECT_EQ(c->diff.stat, "2 files changed, 2 insertions(+)");
  EXPECT_NE(c->text.find("+two"), std::string::npos);

  // HEAD~1 is the first commit, so the unfiltered range would hold both files; the "src" filter
  // must drop docs/b.md.
  auto only = resolve_diff(tmp.path(), "HEAD~1", std::nullopt, {"src"}, std::nullopt);
  ASSERT_TRUE(only) << only.error().message;
  EXPECT_EQ(only->diff.files, (std::vector<std::string>{"src/a.c"}));
  EXPECT_EQ(only->diff.command, "git diff --no-color HEAD~1...HEAD -- src");

  // The working tree against the base alone.
  std::ofstream(tmp.path() / "src/a.c", std::ios::app) << "three\n";
  auto wt = resolve_diff(tmp.path(), "HEAD", "WORKTREE", {}, std::nullopt);
  ASSERT_TRUE(wt) << wt.error().message;
  EXPECT_EQ(wt->diff.command, "git diff --no-color HEAD");
  EXPECT_EQ(wt->diff.files, (std::vector<std::string>{"src/a.c"}));

  // Three dots compare commits only, so the line still uncommitted in src/a.c does not count and
  // the range is empty.
  auto none = resolve_diff(tmp.path(), "HEAD", std::nullopt, {}, std::nullopt);
  EXPECT_EQ(none ? "" : none.error().message, "`git diff --no-color HEAD...HEAD` shows no change: there is nothing to review");
}

TEST(ReviewRunChange, RefusedRevisionsAndPaths) {
  for (const char* ok : {"HEAD~2", "release/1.2^{}", "main"}) EXPECT_FALSE(git::check_revision(ok)) << ok;
  for (std::string bad : {std::string("main; rm"), std::string("-rf"), std::string(121, 'a'), std::string()})
    EXPECT_EQ(git::check_revision(bad).value_or(""), "'" + bad + "' is not a git revision");
  testing::TempDir tmp;
  review_repo(tmp.path(), "main");
  // One path for each refusal: a "..", a leading dash, an absolute path.
  for (const char* bad : {"../x", "-p", "/etc"}) {
    auto c = resolve_diff(tmp.path(), std::nullopt, std::nullopt, {bad}, std::nullopt);
    EXPECT_EQ(c ? "" : c.error().message, "'" + std::string(bad) + "' is not a repository path");
  }
  auto bad_head = resolve_diff(tmp.path(), std::nullopt, std::string(121, 'h'), {}, std::nullopt);
  EXPECT_FALSE(bad_head);
  // The name has a valid form, so check_revision lets it through and the first diff call, the
  // --name-only one, reports it.
  auto missing = resolve_diff(tmp.path(), "nosuch", std::nullopt, {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("git diff --no-color nosuch...HEAD --name-only failed: ")) << missing.error().message;
  EXPECT_EQ(append_paths({"diff"}, {}), std::vector<std::string>{"diff"});
}

}  // namespace
}  // namespace rez::review_run
