// The small read-only questions over real repositories in temporary
// folders, and a stand-in git where a check needs git to hang or to be
// watched.
#include "repo/git/queries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "repo/git/more.hpp"
#include "repo/git/run.hpp"

namespace rez::git {
namespace {

namespace fs = std::filesystem;

std::string query_git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-c", "user.name=Ann", "-c", "user.email=ann@x"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = output_with(repo, all, kActionLimit);
  EXPECT_TRUE(r && r->ok) << (r ? r->text : r.error().message);
  return r ? std::string(text::trim(r->text)) : std::string();
}

fs::path query_repo(const fs::path& at) {
  fs::create_directories(at);
  query_git(at, {"init", "-q", "-b", "main"});
  return at;
}

void query_commit(const fs::path& repo, const std::string& name, const std::string& body, const std::string& message) {
  testing::write_file(repo / name, body);
  query_git(repo, {"add", "--", name});
  query_git(repo, {"commit", "-qm", message});
}

void stand_in_script(const fs::path& p, const std::string& body) {
  testing::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

std::size_t status_entries(const GitStatus& st) {
  return st.staged.size() + st.unstaged.size() + st.untracked.size() + st.conflicted.size();
}

TEST(GitQueries, StatusWithinItsLimitsAndBudget) {
  testing::TempDir dir;
  const fs::path repo = query_repo(dir / "r");
  for (int i = 0; i < 30; ++i) query_commit(repo, "f" + std::to_string(i), "one\n", "add " + std::to_string(i));
  for (int i = 0; i < 30; ++i) testing::write_file(repo / ("f" + std::to_string(i)), "two\n");

  auto all = status_within(repo, 1000, std::chrono::milliseconds(20000));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(status_entries(*all), 30u);
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(all->branch, "main");
  auto ten = status_within(repo, 10, std::chrono::milliseconds(20000));
  ASSERT_TRUE(ten);
  EXPECT_EQ(status_entries(*ten), 10u);
  EXPECT_TRUE(ten->truncated);
  EXPECT_EQ(status_entries(*status_within(repo, 0, std::chrono::milliseconds(20000))), 1u);
  EXPECT_FALSE(status_within(repo, 30, std::chrono::milliseconds(20000))->truncated) << "exactly the limit is all of it";

  // The stash count comes from the stash's log; a missing log is 0.
  EXPECT_EQ(all->stash_count, 0u);
  query_git(repo, {"stash", "-q"});
  testing::write_file(repo / "f0", "three\n");
  query_git(repo, {"stash", "-q"});
  EXPECT_EQ(status_within(repo, 10, std::chrono::milliseconds(20000))->stash_count, 2u);

  // A plain folder inside the repository: git does not look above it.
  fs::create_directories(repo / "plain");
  auto plain = status_within(repo / "plain", 10, std::chrono::milliseconds(20000));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message.find("not a git repository"), std::string::npos) << plain.error().message;
  EXPECT_FALSE(plain.error().message.ends_with("\n"));
}

TEST(GitQueries, StatusWithinAGitThatDoesNotFinish) {
  testing::TempDir dir;
  fs::create_directories(dir / "bin");
  // Says nothing and hangs, or gives 20 entries and then hangs.
  stand_in_script(dir / "bin/git",
            "case \"$*\" in\n"
            "  *status*) if [ -f '" + (dir / "talk").string() + "' ]; then\n"
            "    printf '# branch.head main\\000'\n"
            "    if [ -f '" + (dir / "renames").string() + "' ]; then i=0; while [ $i -lt 3 ]; do\n"
            "      printf '2 R. N... 100644 100644 100644 aa bb R100 new%s\\000old%s\\000' $i $i; i=$((i+1)); done; fi\n"
            "    i=0; while [ $i -lt 20 ]; do printf '? u%s\\000' $i; i=$((i+1)); done; fi\n"
            "    exec sleep 30;;\n"
            "esac\n");
  testing::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  const auto t0 = std::chrono::steady_clock::now();
  auto silent = status_within(dir.path(), 10, std::chrono::milliseconds(1500));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "git status did not answer within 1500 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  testing::write_file(dir / "talk", "");
  auto partial = status_within(dir.path(), 10, std::chrono::milliseconds(1500));
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_TRUE(partial->truncated);
  EXPECT_EQ(partial->untracked.size(), 10u);
  EXPECT_EQ(partial->branch, "main");

  // Past the entry limit git is ended at once rather than waited for to the
  // end of the budget; a rename's source path is no entry of its own.
  testing::write_file(dir / "renames", "");
  const auto t1 = std::chrono::steady_clock::now();
  auto early = status_within(dir.path(), 10, std::chrono::milliseconds(20000));
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(10)) << "git was not ended at the limit";
  EXPECT_TRUE(early->truncated);
  EXPECT_EQ(status_entries(*early), 10u);
  EXPECT_EQ(early->untracked.size(), 7u);
}

TEST(GitQueries, RepositoryQuestions) {
  testing::TempDir dir;
  const fs::path repo = query_repo(dir / "r");
  fs::create_directories(dir / "outside");
  EXPECT_EQ(*head_commit(repo), std::nullopt) << "no commit yet";
  EXPECT_EQ(*head_commit(dir / "outside"), std::nullopt);
  EXPECT_EQ(show_toplevel(dir / "outside"), std::nullopt);
  EXPECT_EQ(git_path(dir / "outside", "HEAD"), std::nullopt);
  EXPECT_EQ(origin_url(repo), std::nullopt);
  EXPECT_EQ(log_ahead(repo, "main")->size(), 0u) << "no commits: nothing ahead";
  EXPECT_EQ(grep_log(repo, "x", 5)->size(), 0u);

  query_commit(repo, "a.txt", "first\n", "start");
  query_commit(repo, "a.txt", "second\n", "fix the parser");
  query_commit(repo, "b.txt", "b\n", "fix the writer");
  fs::create_directories(repo / "sub");
  EXPECT_EQ(**head_commit(repo), query_git(repo, {"rev-parse", "HEAD"}));
  EXPECT_EQ(show_toplevel(repo / "sub"), fs::canonical(repo));
  auto merge_head = git_path(repo / "sub", "MERGE_HEAD");
  ASSERT_TRUE(merge_head);
  EXPECT_EQ(fs::weakly_canonical(*merge_head), fs::canonical(repo) / ".git/MERGE_HEAD");
  query_git(repo, {"remote", "add", "origin", "file:///nowhere/x.git"});
  EXPECT_EQ(origin_url(repo), "file:///nowhere/x.git");

  auto fixes = grep_log(repo, "fix", 10);
  ASSERT_TRUE(fixes);
  ASSERT_EQ(fixes->size(), 2u);
  EXPECT_EQ((*fixes)[0].subject, "fix the writer");
  EXPECT_EQ(grep_log(repo, "fix", 0)->size(), 1u);
  auto ahead = log_ahead(repo, "main~2");
  ASSERT_TRUE(ahead);
  ASSERT_EQ(ahead->size(), 2u);
  EXPECT_EQ((*ahead)[1].subject, "fix the parser");
  EXPECT_EQ(log_ahead(repo, "nosuch")->size(), 0u);
  EXPECT_EQ(log_ahead(repo, "--all").error().message, "'--all' is not a git revision");

  EXPECT_EQ(json::write(*show_file(repo, "HEAD~1:a.txt", 1000)),
            R"({"content":"second\n","truncated":false,"binary":false,"size":7})");
  EXPECT_EQ(json::write(*show_file(repo, "HEAD:a.txt", 3)), R"({"content":"sec","truncated":true,"binary":false,"size":7})");
  auto missing = show_file(repo, "HEAD:none.txt", 1000);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("none.txt"), std::string::npos);
  EXPECT_FALSE(show_file(repo, "--output=/tmp/x", 10));

  auto failed = run_captured(repo, {"rev-parse", "--verify", "nosuch"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->stderr_text, "fatal: Needed a single revision");
  auto listed = run_captured(repo, {"ls-files"});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->ok);
  EXPECT_EQ(listed->stdout_text, "a.txt\nb.txt\n");
}

TEST(GitQueries, ScopesAndRevisions) {
  const std::vector<std::string> none;
  EXPECT_TRUE(path_in_scopes("src/a.rs", none));
  EXPECT_TRUE(path_in_scopes("src/a.rs", {"docs", "src"}));
  EXPECT_TRUE(path_in_scopes("src", {"src"}));
  EXPECT_FALSE(path_in_scopes("src/a.rs", {"sr"}));
  EXPECT_FALSE(path_in_scopes("src/a.rs", {"src/"}));
  EXPECT_FALSE(path_in_scopes("Src/a.rs", {"src"}));

  for (const char* good : {"main", "HEAD~2", "origin/main", "v1.2.3", "HEAD@{1}", "a1b2c3^"})
    EXPECT_EQ(check_revision(good), std::nullopt) << good;
  for (const char* bad : {"", "-p", "a b", "a;b", "x:y"})
    EXPECT_EQ(check_revision(bad), "'" + std::string(bad) + "' is not a git revision") << bad;
  EXPECT_TRUE(check_revision(std::string(121, 'a')));
}

// One row of the remotes listing: the address without its credentials,
// counts against what was last fetched, and the two marks.
TEST(GitQueries, RemoteRows) {
  testing::TempDir dir;
  const fs::path bare = dir / "bare.git";
  query_git(dir.path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  const fs::path repo = query_repo(dir / "r");
  query_commit(repo, "a.txt", "a\n", "one");
  query_git(repo, {"remote", "add", "origin", "file://" + bare.string()});
  query_git(repo, {"remote", "add", "hub", "https://ann:s3cret@github.com/ann/r.git"});
  query_git(repo, {"push", "-q", "-u", "origin", "main"});
  query_commit(repo, "b.txt", "b\n", "two");
  query_commit(repo, "c.txt", "c\n", "three");

  const RemoteEntry origin = remote_row(repo, "main", "origin", "origin", "origin");
  EXPECT_EQ(origin.url, "file://" + bare.string());
  EXPECT_EQ(origin.provider, "other");
  EXPECT_EQ(origin.ahead, std::optional<std::uint32_t>(2));
  EXPECT_EQ(origin.behind, std::optional<std::uint32_t>(0));
  EXPECT_TRUE(origin.tracking);
  EXPECT_TRUE(origin.is_default);

  const RemoteEntry hub = remote_row(repo, "main", "origin", "origin", "hub");
  EXPECT_EQ(hub.url, "https://github.com/ann/r.git");
  EXPECT_EQ(hub.provider, "github");
  EXPECT_EQ(hub.host, std::optional<std::string>("github.com"));
  EXPECT_FALSE(hub.ahead) << "never fetched: no counts";
  EXPECT_FALSE(hub.behind);
  EXPECT_FALSE(hub.tracking || hub.is_default);

  EXPECT_FALSE(remote_row(repo, std::nullopt, std::nullopt, std::nullopt, "origin").ahead) << "detached: no counts";
  const RemoteEntry gone = remote_row(repo, "main", std::nullopt, std::nullopt, "nosuch");
  EXPECT_EQ(gone.url, "");
  EXPECT_FALSE(gone.ahead);
}

}  // namespace
}  // namespace rez::git
