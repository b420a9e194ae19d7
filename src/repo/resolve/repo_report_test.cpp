/*
 * Pins how the two settings combine, by building small folder trees in a temporary directory and
 * running tables of setting pairs through repo_report and project_repo_path. The tables cover
 * which setting wins, blank text, missing folders and the exact wording of the answers.
 */
#include "repo/resolve/repo_report.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::resolve {
namespace {

TEST(RepoReport, StatesOfRepositoryAndWorkingFolder) {
  testing::TempDir t;
  testing::write_file(t / "repo/.git/HEAD", "ref: refs/heads/main\n");
  testing::write_file(t / "plain/readme", "x");
  // "gone" is never created, so it stands for a folder that has vanished.
  const std::string repo = (t / "repo").string(), plain = (t / "plain").string(), gone = (t / "gone").string();
  using O = std::optional<std::string>;
  struct Case {
    O repo, wd;
    std::string want;
  } cases[] = {
      {repo, std::nullopt, R"({"state":"ok","path":")" + repo + "\"}"},
      {"  " + repo + " ", gone, R"({"state":"ok","path":")" + repo + "\"}"},
      {plain, repo, R"({"state":"plain","path":")" + plain + "\"}"},
      {gone, repo, R"({"state":"missing","path":")" + gone + "\"}"},
      {"   ", repo, R"({"state":"unset"})"},
      {std::nullopt, plain, R"({"state":"plain","path":")" + plain + "\"}"},
      {std::nullopt, gone, R"({"state":"missing","path":")" + gone + "\"}"},
      {std::nullopt, std::nullopt, R"({"state":"unset"})"},
  };
  // Comparing written text also fixes the member order, state before path, and proves that path is
  // left out when unset.
  for (const auto& c : cases) EXPECT_EQ(json::write(repo_report(c.repo, c.wd)), c.want);
}

TEST(RepoPath, OnlyAnAbsoluteRepositoryWithGitResolves) {
  testing::TempDir t;
  testing::write_file(t / "repo/.git/HEAD", "ref: refs/heads/main\n");
  // Here .git is a file, as in a linked worktree; the check asks only for existence, so it must
  // resolve like a folder.
  testing::write_file(t / "linked/.git", "gitdir: /elsewhere\n");
  testing::write_file(t / "plain/readme", "x");
  const std::string repo = (t / "repo").string(), plain = (t / "plain").string(), gone = (t / "gone").string();
  EXPECT_TRUE(has_git_dir(t / "repo"));
  EXPECT_TRUE(has_git_dir(t / "linked"));
  EXPECT_FALSE(has_git_dir(t / "plain"));
  using O = std::optional<std::string>;
  const std::string no_path =
      "This project has no repository path yet. Set one in the Git tab so the app knows where its code lives.";
  struct Case {
    // In the row with gone as repo and a good checkout as wd, the failure must name gone: a broken
    // repository setting is not rescued by the working folder.
    O repo, wd;
    std::string want;  // the path, or the start of the sentence
    bool ok;
  } cases[] = {
      {" " + repo + " ", std::nullopt, repo, true},
      {(t / "linked").string(), std::nullopt, (t / "linked").string(), true},
      {"rel/repo", std::nullopt, "the repository path must be absolute, not 'rel/repo'", false},
      {gone, repo, "there is no directory at " + gone, false},
      {plain, std::nullopt, plain + " is not a git repository: ", false},
      {std::nullopt, repo, no_path, false},
      {"  ", plain, plain + " is not a git repository: ", false},
      {std::nullopt, gone, "there is no directory at " + gone, false},
      {std::nullopt, std::nullopt, no_path, false},
  };
  for (const auto& c : cases) {
    auto got = project_repo_path(c.repo, c.wd, "demo");
    // ASSERT stops the test on a mismatch, since the lines below read either the value or the
    // error and the wrong one would not be there.
    ASSERT_EQ(got.has_value(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // A prefix is enough because the not-a-repository sentence goes on with long instructions.
      EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
    }
  }
  // The project id passed in must end up inside the route the sentence offers.
  EXPECT_NE(project_repo_path(plain, std::nullopt, "demo").error().message.find("POST /api/projects/demo/repo/init-here"),
            std::string::npos);
}

}  // namespace
}  // namespace rez::resolve
