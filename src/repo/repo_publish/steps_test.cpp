// The git steps of a first commit and of publishing, on real repositories:
// what the first commit keeps out, when it does nothing, and how `origin`
// is read, compared and moved.
#include "repo/repo_publish/steps.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::repo_publish {
namespace {

namespace fs = std::filesystem;
using testing::run_shell;

// The path is quoted so it may hold spaces, and `&&` keeps the command from running elsewhere when
// the folder is missing. A non-zero exit is recorded without ending the test.
std::string repo_sh(const fs::path& repo, const std::string& cmd) {
  auto r = run_shell("cd '" + repo.string() + "' && " + cmd);
  EXPECT_EQ(r.code, 0) << cmd << ": " << r.err;
  return r.out;
}

// The branch name is fixed to main so the results do not depend on the machine's git settings; the
// tracking test writes its upstream under branch.main.
fs::path fresh_repo(const testing::TempDir& dir, const std::string& name) {
  const fs::path repo = dir.path() / name;
  fs::create_directories(repo);
  repo_sh(repo, "git -c init.defaultBranch=main init -q");
  return repo;
}

TEST(FirstCommit, CommitsOnlyWhatTheExcludesLetThroughAndOnlyOnce) {
  testing::TempDir dir;
  const fs::path repo = fresh_repo(dir, "r");
  for (const char* f : {"a.txt", ".env", ".env.local", ".env.example", "node_modules/x/y.js", "key.pem", "id.key",
                        ".wrangler/state", ".dev.vars"})
    testing::write_file(repo / f, "x\n");
  // The repository's own hook would refuse every commit: the first commit
  // never runs it.
  testing::write_file(repo / ".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n");
  // Git skips a hook that is not executable, so without this the hook could not refuse and the
  // commit would prove nothing about `--no-verify`.
  fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
  auto made = commit_if_unborn(repo, "Initial commit");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(*made);
  // Of the nine files written only two arrive: .env.example passes although .env and .env.local do
  // not. ls-tree lists names in byte order, so the dot file comes first.
  EXPECT_EQ(repo_sh(repo, "git ls-tree -r --name-only HEAD"), ".env.example\na.txt\n");
  // The author comes from the identity arguments of the commit, not from the machine's git
  // configuration.
  EXPECT_EQ(repo_sh(repo, "git log -1 --format=%an"), "Rez Zevireru\n");
  // Born now: a change later is never committed by this step.
  testing::write_file(repo / "b.txt", "y\n");
  auto again = commit_if_unborn(repo, "Initial commit");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(repo_sh(repo, "git rev-list --count HEAD"), "1\n");
  // An empty index diff shows that the second call returned before `add -A`: b.txt is still
  // untracked, not staged.
  EXPECT_EQ(repo_sh(repo, "git diff --cached --name-only"), "");
  // The exclude block is written once.
  const std::string excludes = testing::read_file(repo / ".git/info/exclude");
  // Equal first and last positions mean the entry is not repeated, although commit_if_unborn has
  // run twice.
  EXPECT_EQ(excludes.find("node_modules/"), excludes.rfind("node_modules/"));
}

// Separates a successful false, which leaves the repository unborn, from an error, which a folder
// without a repository must give.
TEST(FirstCommit, NothingToCommitAndNoRepositoryAreTellApart) {
  testing::TempDir dir;
  const fs::path empty = fresh_repo(dir, "empty");
  const fs::path only_excluded = fresh_repo(dir, "excluded");
  testing::write_file(only_excluded / "node_modules/a.js", "x");
  testing::write_file(only_excluded / ".env", "SECRET=1");
  // Status lists nothing for an empty folder or for excluded files, so both repositories take the
  // same early return.
  for (const auto& repo : {empty, only_excluded}) {
    auto made = commit_if_unborn(repo, "m");
    ASSERT_TRUE(made) << repo << ": " << made.error().message;
    EXPECT_FALSE(*made) << repo;
    EXPECT_FALSE(has_commits(repo));
  }
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  testing::write_file(plain / "a.txt", "x");
  // An unborn repository gives this same false, so has_commits cannot tell the two apart; the
  // refusal below comes from the status call.
  EXPECT_FALSE(has_commits(plain));
  auto refused = commit_if_unborn(plain, "m");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not a git repository"), std::string::npos) << refused.error().message;
}

TEST(Origin, ClassifiedExactlyAfterTrimming) {
  const std::string gh = "https://github.com/o/n.git";
  const std::string builder = "https://acct.artifacts.cloudflare.net/git/ns/p-abc.git";
  // The near misses carry the rule: a missing ".git" or a capital "O" is Elsewhere because the
  // comparison is byte for byte, and the artifacts host with port 8443 does not count as a builder
  // remote.
  struct Case {
    std::optional<std::string> present;
    OriginKind kind;
  } cases[] = {
      {std::nullopt, OriginKind::Absent},
      {gh, OriginKind::Same},
      {"  " + gh + "\n", OriginKind::Same},
      {"https://github.com/o/n", OriginKind::Elsewhere},
      {"https://github.com/O/n.git", OriginKind::Elsewhere},
      {builder, OriginKind::BuilderRemote},
      {"https://acct.artifacts.cloudflare.net:8443/git/ns/p-abc.git", OriginKind::Elsewhere},
  };
  for (const auto& c : cases) {
    const OriginState s = classify_origin(c.present, gh);
    EXPECT_EQ(s.kind, c.kind) << c.present.value_or("(none)");
    if (c.kind == OriginKind::Elsewhere) EXPECT_EQ(s.present, *c.present);
  }
}

TEST(Origin, TheBuildersRepositoryMovesAsideAndNoLongerTracks) {
  testing::TempDir dir;
  const fs::path repo = fresh_repo(dir, "r");
  const std::string builder = "https://acct.artifacts.cloudflare.net/git/ns/p-abc.git";
  // The upstream is written straight into the configuration, so the test needs no push and no
  // network. adopt_builder_remote then has real tracking to drop.
  repo_sh(repo, "git remote add origin " + builder +
               " && git -c user.name=t -c user.email=t@e commit -q --allow-empty -m one"
               " && git config branch.main.remote origin && git config branch.main.merge refs/heads/main");
  auto before = origin_url(repo);
  // The outer check is for a git that ran, the inner one for an origin that exists; both are
  // needed before the double dereference.
  ASSERT_TRUE(before && *before);
  EXPECT_EQ(**before, builder);
  ASSERT_TRUE(adopt_builder_remote(repo, "https://github.com/o/n.git"));
  EXPECT_EQ(repo_sh(repo, "git remote get-url mossgate"), builder + "\n");
  EXPECT_EQ(repo_sh(repo, "git remote get-url origin"), "https://github.com/o/n.git\n");
  // The key must be gone, and git answers that with a non-zero exit, which repo_sh would count as
  // a failure; hence the direct run_shell call.
  EXPECT_NE(run_shell("cd '" + repo.string() + "' && git config branch.main.merge").code, 0);

  // A taken name: the move fails with git's words, origin stays.
  const fs::path other = fresh_repo(dir, "o");
  // With mossgate already present the rename is refused, so the steps after it are never reached.
  repo_sh(other, "git remote add origin " + builder + " && git remote add mossgate https://x.example/r.git");
  auto refused = adopt_builder_remote(other, "https://github.com/o/n.git");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("could not move the builder's repository to the 'mossgate' remote: "),
            std::string::npos)
      << refused.error().message;
  EXPECT_EQ(repo_sh(other, "git remote get-url origin"), builder + "\n");
  // A repository without an origin is a success holding an empty optional, not an error, so the
  // result and its content are checked in turn.
  auto none = origin_url(fresh_repo(dir, "n"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace rez::repo_publish
