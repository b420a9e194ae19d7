// Which projects have code due for the hosted builder, over a real projects
// root of folders with their state files and real git repositories.
#include "repo/repo_sync/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/testing/testing.hpp"
#include "repo/git/run.hpp"
#include "repo/repo_sync/state.hpp"

namespace rez::repo_sync {
namespace {

namespace fs = std::filesystem;

// Runs git with a fixed identity, so commits work on a machine without git settings. Gives the
// first line of the output; without a newline `find` gives npos and `substr` keeps the whole text.
std::string sync_git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-c", "user.name=Ann", "-c", "user.email=ann@example.org"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = git::run(repo, all, std::chrono::seconds(30));
  EXPECT_TRUE(out && out->success) << args.front() << ": " << (out ? out->stderr_bytes : out.error().message);
  return out ? std::string(out->stdout_bytes.substr(0, out->stdout_bytes.find('\n'))) : std::string();
}

// A repository with one commit; its HEAD.
std::string repo_with_commit(const fs::path& repo, const std::string& message = "one") {
  fs::create_directories(repo);
  sync_git(repo, {"init", "-q", "-b", "main"});
  std::ofstream(repo / "a.txt") << "a\n";
  sync_git(repo, {"add", "a.txt"});
  sync_git(repo, {"commit", "-q", "-m", message});
  return sync_git(repo, {"rev-parse", "HEAD"});
}

// Folders are read in an unspecified order, so results are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The limit is inclusive: at 1000 the project waiting for 1000 is due and the one waiting for 1001
// is not; one millisecond later both are. A pending record without a time is due at once.
TEST(RepoSyncSelect, RetriesAreDueAtTheirMillisecond) {
  testing::TempDir root;
  struct Case {
    const char* name;
    bool pending;
    std::optional<std::uint64_t> retry_after;
  } cases[] = {{"no-wait", true, std::nullopt}, {"now", true, 1000}, {"later", true, 1001},
               {"idle", false, std::nullopt}};
  for (const auto& c : cases) {
    RepoSync s;
    s.pending = c.pending;
    s.retry_after_ms = c.retry_after;
    ASSERT_TRUE(write(root.path() / c.name, s));
  }
  // A folder without a state file and one with broken JSON both read as the defaults, where
  // `pending` is false, so neither may show up in the lists below.
  fs::create_directories(root.path() / "no-file");
  fs::create_directories(root.path() / "broken");
  std::ofstream(root.path() / "broken" / kFileName) << "{not json";
  EXPECT_EQ(sorted(due_for_retry(root.path(), 1000)), (std::vector<std::string>{"no-wait", "now"}));
  EXPECT_EQ(sorted(due_for_retry(root.path(), 1001)), (std::vector<std::string>{"later", "no-wait", "now"}));
}

// Apart from "fresh", each row breaks a single condition of needs_push, so a wrong result points
// at the test that failed.
TEST(RepoSyncSelect, APushIsNeededOnlyWhenHeadMovedPastWhatWasSentOrBlocked) {
  testing::TempDir root;
  const auto repos = root.path() / "repos";
  const auto projects = root.path() / "projects";
  fs::create_directories(projects);
  std::map<std::string, fs::path> where;
  const auto head = repo_with_commit(repos / "one");
  // Initialised but without a commit: there is a repository to ask, yet its HEAD names nothing to
  // send.
  fs::create_directories(repos / "empty");
  sync_git(repos / "empty", {"init", "-q", "-b", "main"});

  struct Case {
    const char* name;
    const char* repo;  // none: the project has no known folder
    bool want, pending;
    bool pushed_head, blocked_head;
    bool needs;
  } cases[] = {
      {"fresh", "one", true, false, false, false, true},
      {"not-wanted", "one", false, false, false, false, false},
      {"pending", "one", true, true, false, false, false},
      {"sent", "one", true, false, true, false, false},
      {"blocked", "one", true, false, false, true, false},
      {"no-commit", "empty", true, false, false, false, false},
      {"no-folder", nullptr, true, false, false, false, false},
      {"not-a-repo", "missing", true, false, false, false, false},
  };
  for (const auto& c : cases) {
    RepoSync s;
    s.want_cloud = c.want;
    s.pending = c.pending;
    // The other rows get a set id that differs from HEAD, so they pass through a real comparison
    // and not the unset case.
    if (c.pushed_head) s.last_pushed_sha = head;
    else s.last_pushed_sha = std::string(40, '0');
    if (c.blocked_head) s.blocked_at_sha = head;
    ASSERT_TRUE(write(projects / c.name, s));
    if (c.repo) where[c.name] = repos / c.repo;
  }
  // `where` is captured by reference, so the change made to it further down is seen by the same
  // function.
  CodeTarget target = [&](const fs::path& r, const std::string& name) -> std::optional<fs::path> {
    EXPECT_EQ(r, projects);
    auto it = where.find(name);
    if (it == where.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.needs) expected.push_back(c.name);
  // The repository of "fresh" has no remote configured, so this also pins that an empty list of
  // remotes does not leave a project out.
  EXPECT_EQ(sorted(needs_push(projects, target)), sorted(expected));

  // The blocked project is picked again once its HEAD moves.
  where["blocked"] = repos / "two";
  // The message differs because a commit id is a hash of tree, identity, times and message: with
  // the same message, two commits made within one second would get the same id.
  EXPECT_NE(repo_with_commit(repos / "two", "two"), head);
  // The stored record still holds the old blocked id; only the repository it is compared with has
  // changed.
  EXPECT_EQ(sorted(needs_push(projects, target)), (std::vector<std::string>{"blocked", "fresh"}));
}

}  // namespace
}  // namespace rez::repo_sync
