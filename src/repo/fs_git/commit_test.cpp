// One commit read from a real repository: header, renames, binaries,
// merges, and the refusals before git runs.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/fs_git/repo_path.hpp"
#include "repo/git/run.hpp"

namespace {

using namespace rez;
namespace fs = std::filesystem;

// Runs git in the repository with a fixed identity, so commits work without a user configuration
// and the author can be compared later. The output is trimmed so that a rev-parse result can be
// used directly as a hash. A failure is recorded with EXPECT, as ASSERT cannot be used in a
// function that returns a value.
std::string commit_git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=Ann", "-c", "user.email=ann@x"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = launch::run(launch::Command("git", all));
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
  return r ? std::string(text::trim(r->out)) : std::string();
}

// The rows cover the length limits and the order of the checks. Three digits are refused, while
// four pass even with spaces around them; 64 pass and 65 do not. A leading dash gets the flag
// message rather than the hash one.
TEST(FsGitCommit, HashesAreCheckedBeforeGitRuns) {
  struct Case {
    const char* given;
    const char* error;
  } cases[] = {
      {"zz", "'zz' is not a commit hash"},
      {"abc", "'abc' is not a commit hash"},
      {"abcg", "'abcg' is not a commit hash"},
      {"-abc", "'-abc' looks like a flag, not a value \u2014 refused"},
      {"--output=x", "'--output=x' looks like a flag, not a value \u2014 refused"},
      {" abcd ", ""},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", ""},
  };
  for (const auto& c : cases) {
    auto got = git::parse_commit_hash(c.given);
    // An empty error means the hash should pass, except for the row over 64 characters, which must
    // fail but whose message is not pinned.
    if (*c.error) {
      ASSERT_FALSE(got) << c.given;
      EXPECT_EQ(got.error().message, c.error);
    } else if (std::string_view(c.given).size() > 64) {
      EXPECT_FALSE(got) << c.given;  // 65 digits
    } else {
      EXPECT_TRUE(got) << c.given;
    }
  }
}

TEST(FsGitCommit, HeaderFilesRenamesBinariesAndMerges) {
  rez::testing::TempDir dir;
  const fs::path repo = dir / "r";
  fs::create_directories(repo);
  commit_git(repo, {"init", "-q", "-b", "main"});
  rez::testing::write_file(repo / "a.txt", "one\ntwo\nthree\n");
  // The file is moved later without an edit, so git pairs the two names and the rename counts 0
  // added and 0 deleted lines.
  rez::testing::write_file(repo / "old.md", "a stable text that is long enough to be a rename\nline two\nline three\n");
  commit_git(repo, {"add", "."});
  commit_git(repo, {"commit", "-qm", "first"});
  commit_git(repo, {"mv", "old.md", "new.md"});
  // Replacing "two" with "2" and adding "four" makes 2 added lines and 1 deleted, the counts
  // expected for a.txt below.
  rez::testing::write_file(repo / "a.txt", "one\n2\nthree\nfour\n");
  // The length is given because the text starts with a NUL, which is also what makes git treat the
  // file as binary.
  rez::testing::write_file(repo / "b.bin", std::string("\0\1\2\3", 4));
  commit_git(repo, {"add", "."});
  commit_git(repo, {"commit", "-qm", "second change"});
  commit_git(repo, {"tag", "v1"});
  const std::string head = commit_git(repo, {"rev-parse", "HEAD"});

  // The spaces around the hash show that read_commit trims its input before use.
  auto got = fs_git::read_commit(repo, " " + head + " ");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->hash, head);
  EXPECT_EQ(got->subject, "second change");
  EXPECT_EQ(got->author, "Ann");
  EXPECT_EQ(got->email, "ann@x");
  EXPECT_EQ(got->parents.size(), 1u);
  EXPECT_EQ(got->refs, (std::vector<std::string>{"HEAD -> main", "tag: v1"}));
  auto text = json::write(json::to_value(*got));
  EXPECT_TRUE(text.starts_with(R"({"hash":")" + head + R"(","short":")")) << text;
  EXPECT_NE(text.find(R"({"path":"a.txt","origPath":null,"adds":2,"dels":1,"binary":false})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"path":"b.bin","origPath":null,"adds":null,"dels":null,"binary":true})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"path":"new.md","origPath":"old.md","adds":0,"dels":0,"binary":false})"), std::string::npos)
      << text;

  // The side branch starts at the first commit, so main has a commit that side lacks. The merge
  // therefore cannot fast-forward and makes a commit with two parents.
  commit_git(repo, {"checkout", "-q", "-b", "side", "HEAD~1"});
  rez::testing::write_file(repo / "c.txt", "side\n");
  commit_git(repo, {"add", "."});
  commit_git(repo, {"commit", "-qm", "side"});
  commit_git(repo, {"checkout", "-q", "main"});
  commit_git(repo, {"merge", "-q", "--no-edit", "side"});
  auto merge = fs_git::read_commit(repo, commit_git(repo, {"rev-parse", "HEAD"}));
  ASSERT_TRUE(merge) << merge.error().message;
  EXPECT_EQ(merge->parents.size(), 2u);

  // This is a well-formed hash, so it passes the check and the refusal comes from git, which has
  // no such object.
  auto unknown = fs_git::read_commit(repo, "deadbeef");
  EXPECT_FALSE(unknown);

  struct Repo {
    const char* repo;
    const char* error;
  } repos[] = {
      {"..", "that path must be relative to the Files root and stay inside it"},
      {"/etc", "that path must be relative to the Files root and stay inside it"},
      {"r/.git", "'.git' is not part of what the Files view shows"},
      {"nothere", "'nothere' does not exist"},
  };
  // The message is compared as well, because each row must fail for its own reason: r/.git exists
  // and is refused for its name, while nothere is refused as missing.
  for (const auto& r : repos) {
    auto p = fs_git::open_repo(dir.path(), r.repo);
    ASSERT_FALSE(p) << r.repo;
    EXPECT_EQ(p.error().message, r.error);
  }
  // The name "out" is relative and looks inside the root; only following the link shows that it
  // leads elsewhere.
  fs::create_symlink(fs::temp_directory_path(), dir / "out");
  EXPECT_FALSE(fs_git::open_repo(dir.path(), "out"));
  auto ok = fs_git::open_repo(dir.path(), "r");
  ASSERT_TRUE(ok) << ok.error().message;
}

}  // namespace
