// The arguments over a real repository: git counts the commits they select.
#include "repo/git_refs/git_refs.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"

namespace rez::git_refs {
namespace {

// Runs git in the folder with fixed arguments; its standard output, trimmed.
std::string git_git_refs(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::string cmd = "git -C " + text::single_quote(dir.string());
  for (const auto& a : args) cmd += " " + text::single_quote(a);
  cmd += " 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << cmd << "\n" << out;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string commit(const std::filesystem::path& dir, const std::string& what) {
  testing::write_file(dir / what, what);
  git_git_refs(dir, {"add", what});
  git_git_refs(dir, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", what});
  return git_git_refs(dir, {"rev-parse", "HEAD"});
}

std::string count(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{"rev-list", "--count"};
  all.insert(all.end(), args.begin(), args.end());
  return git_git_refs(dir, all);
}

TEST(GitRefs, TheArgumentsOfBothForms) {
  EXPECT_EQ(rev_list_args(SimpleRange{"a1", "b2"}), (std::vector<std::string>{"b2", "--not", "a1"}));
  EXPECT_EQ(rev_list_args(FullRange{"b2", "refs/heads/main", "refs/*", "a1"}),
            (std::vector<std::string>{"b2", "--not", "a1", "--exclude=refs/heads/main", "--glob=refs/*"}));
  EXPECT_EQ(rev_list_args(FullRange{"b2", "refs/heads/new", "refs/heads/*", std::nullopt}),
            (std::vector<std::string>{"b2", "--not", "--exclude=refs/heads/new", "--glob=refs/heads/*"}));
}

TEST(GitRefs, ARefEntryNamesItsCommitOrNull) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(json::write(ref_entry("refs/heads/main", sha)), R"({"ref":"refs/heads/main","sha":")" + sha + R"("})");
  EXPECT_EQ(json::write(ref_entry("refs/tags/v1", std::nullopt)), R"({"ref":"refs/tags/v1","sha":null})");
}

TEST(GitRefs, GitCountsTheNewCommitsOfAnUpdate) {
  testing::TempDir dir;
  const auto repo = dir.path();
  git_git_refs(repo, {"init", "-q", "-b", "main"});
  const std::string base = commit(repo, "a");
  git_git_refs(repo, {"branch", "other"});
  commit(repo, "b");
  const std::string tip = commit(repo, "c");
  // main moved from base to tip: two new commits.
  EXPECT_EQ(count(repo, rev_list_args(SimpleRange{base, tip})), "2");
  EXPECT_EQ(count(repo, rev_list_args(FullRange{tip, "refs/heads/main", "refs/*", base})), "2");
  // A new branch at tip: only what no other ref reaches is new, and main reaches all of it.
  git_git_refs(repo, {"branch", "feature", tip});
  EXPECT_EQ(count(repo, rev_list_args(FullRange{tip, "refs/heads/feature", "refs/*", std::nullopt})), "0");
  // A commit on the new branch alone is new; the updated ref itself is left out of the others.
  git_git_refs(repo, {"checkout", "-q", "feature"});
  const std::string own = commit(repo, "d");
  EXPECT_EQ(count(repo, rev_list_args(FullRange{own, "refs/heads/feature", "refs/*", std::nullopt})), "1");
  EXPECT_EQ(count(repo, rev_list_args(FullRange{own, "refs/heads/feature", "refs/heads/oth*", std::nullopt})), "3");
  // A glob without a wildcard names a folder of refs: refs/heads/other/* matches nothing here.
  EXPECT_EQ(count(repo, rev_list_args(FullRange{own, "refs/heads/feature", "refs/heads/other", std::nullopt})), "4");
}

}  // namespace
}  // namespace rez::git_refs
