// Remote registration, the rebase actions, the desktop programs and the
// repository upkeep, over real repositories in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "repo/git/actions.hpp"
#include "repo/git/status.hpp"
#include "repo/git/tools.hpp"
#include "repo/git/upkeep.hpp"

namespace rez::git {
namespace {

namespace fs = std::filesystem;

std::string upkeep_git(const fs::path& repo, std::vector<std::string> args, bool must = true) {
  std::vector<std::string> all{"-c", "user.name=Ann", "-c", "user.email=ann@x"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = output_with(repo, all, kActionLimit);
  if (must) EXPECT_TRUE(r && r->ok) << (r ? r->text : r.error().message);
  return r ? std::string(text::trim(r->text)) : std::string();
}

fs::path upkeep_repo(const fs::path& at) {
  fs::create_directories(at);
  upkeep_git(at, {"init", "-q", "-b", "main"});
  testing::write_file(at / "a.txt", "one\n");
  upkeep_git(at, {"add", "a.txt"});
  upkeep_git(at, {"commit", "-qm", "first"});
  return at;
}

TEST(GitRemoteAdd, NamesAndAddresses) {
  struct Case {
    const char* name;
    const char* url;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"origin", "https://example.com/a/b.git", nullptr},
      {"up-stream_2", "ssh://git@example.com/a/b", nullptr},
      {"a.b", "git@example.com:a/b.git", nullptr},
      {"c", "https://example.com/a/b@c", nullptr},  // an at sign in the path is no user
      {"", "https://example.com/r", "'' is not a usable remote name \u2014 letters, digits, '.', '_' and '-'"},
      {"-x", "https://example.com/r", "'-x' is not a usable remote name \u2014 letters, digits, '.', '_' and '-'"},
      {".x", "https://example.com/r", "'.x' is not a usable remote name \u2014 letters, digits, '.', '_' and '-'"},
      {"a..b", "https://example.com/r", "'a..b' is not a usable remote name \u2014 letters, digits, '.', '_' and '-'"},
      {"x.lock", "https://example.com/r", "'x.lock' is not a usable remote name \u2014 letters, digits, '.', '_' and '-'"},
      {"a b", "https://example.com/r", "'a b' is not a usable remote name \u2014 letters, digits, '.', '_' and '-'"},
      {"n", "https://exa mple.com/r", "that is not a git URL"},
      {"n", "-uhttps://example.com/r", "that is not a git URL"},
      {"n", "https://example.com/\xE2\x80\x83r", "that is not a git URL"},
      {"n", "example.com:a/b", "a remote URL starts with https://, http://, ssh:// or user@host:"},
      {"n", "/srv/repo", "a remote URL starts with https://, http://, ssh:// or user@host:"},
      {"n", "file:///srv/repo", "a remote URL starts with https://, http://, ssh:// or user@host:"},
      {"n", "ext::sh -c x", "that is not a git URL"},
      {"n", "git@host::x", "a remote URL starts with https://, http://, ssh:// or user@host:"},
      {"n", "https://tok@example.com/r",
       "a remote URL must not carry a user name, token or password \u2014 it would sit in .git/config in plain text"},
      {"n", "https://u:p@example.com/r",
       "a remote URL must not carry a user name, token or password \u2014 it would sit in .git/config in plain text"},
      {"n", "ssh://u:p@example.com/r",
       "a remote URL must not carry a user name, token or password \u2014 it would sit in .git/config in plain text"},
  };
  testing::TempDir dir;
  const fs::path repo = upkeep_repo(dir / "r");
  for (const auto& c : cases) {
    auto got = add_remote(repo, c.name, c.url, false);
    if (!c.refusal) {
      ASSERT_TRUE(got) << c.name << " " << got.error().message;
      EXPECT_EQ(json::write(*got), R"({"ok":true})");
      EXPECT_EQ(upkeep_git(repo, {"remote", "get-url", c.name}), c.url);
      continue;
    }
    ASSERT_FALSE(got) << c.name << " " << c.url;
    EXPECT_EQ(got.error().kind, OpError::Kind::refused);
    EXPECT_EQ(got.error().message, c.refusal) << c.url;
  }
  EXPECT_EQ(upkeep_git(repo, {"remote"}), "a.b\nc\norigin\nup-stream_2");
}

TEST(GitRemoteAdd, SameAddressTakenNameAndReplace) {
  testing::TempDir dir;
  const fs::path repo = upkeep_repo(dir / "r");
  upkeep_git(repo, {"remote", "add", "origin", "https://tok:secret@example.com/a/b.git/"});
  // An address with a token is refused even when it is the stored one.
  ASSERT_FALSE(add_remote(repo, "origin", "https://tok:secret@example.com/a/b", false));
  upkeep_git(repo, {"remote", "set-url", "origin", "https://example.com/a/b.git/"});
  for (const char* same : {"https://example.com/a/b", "https://example.com/a/b.git", "https://example.com/a/b/"}) {
    auto got = add_remote(repo, "origin", same, false);
    ASSERT_TRUE(got) << same;
    EXPECT_EQ(json::write(*got), R"({"ok":true,"existed":true})");
  }
  EXPECT_EQ(upkeep_git(repo, {"remote", "get-url", "origin"}), "https://example.com/a/b.git/");

  // A taken name shows the address it has, without its credentials.
  upkeep_git(repo, {"remote", "add", "fork", "https://u:tok@example.com/fork.git"});
  auto taken = add_remote(repo, "fork", "https://example.com/other.git", false);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, OpError::Kind::conflict);
  EXPECT_EQ(taken.error().message,
            "'fork' already points at https://example.com/fork.git \u2014 pick another name, or replace it");
  auto replaced = add_remote(repo, "fork", "https://example.com/other.git", true);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(json::write(*replaced), R"({"ok":true,"replaced":true})");
  EXPECT_EQ(upkeep_git(repo, {"remote", "get-url", "fork"}), "https://example.com/other.git");

  struct Shown {
    const char* url;
    const char* listed;
  } shown[] = {
      {"https://u:p@h/x", "https://h/x"},
      {"https://tok@h/x", "https://h/x"},
      {"ssh://git@h/x", "ssh://git@h/x"},
      {"ssh://git:pw@h/x", "ssh://h/x"},
      {"git@h:x", "git@h:x"},
      {"https://h/a@b", "https://h/a@b"},
  };
  for (const auto& s : shown) EXPECT_EQ(listed_url(s.url), s.listed) << s.url;
}

TEST(GitRebase, StopsOnAConflictThenContinuesOrAborts) {
  testing::TempDir dir;
  const fs::path repo = upkeep_repo(dir / "r");
  upkeep_git(repo, {"checkout", "-qb", "side"});
  testing::write_file(repo / "a.txt", "side\n");
  upkeep_git(repo, {"commit", "-qam", "side"});
  upkeep_git(repo, {"checkout", "-q", "main"});
  testing::write_file(repo / "a.txt", "main\n");
  upkeep_git(repo, {"commit", "-qam", "main"});
  upkeep_git(repo, {"checkout", "-q", "side"});

  auto flag = rebase_onto(repo, "-i");
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().message, "'-i' looks like a flag, not a value \u2014 refused");
  auto none = rebase_continue(repo);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, OpError::Kind::refused);

  auto stopped = rebase_onto(repo, "main");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, OpError::Kind::conflict) << stopped.error().message;
  EXPECT_EQ(operation_in_progress(repo), "rebasing");
  auto again = rebase_onto(repo, "main");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, OpError::Kind::conflict);
  auto unresolved = rebase_continue(repo);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, OpError::Kind::conflict);

  ASSERT_TRUE(rebase_abort(repo));
  EXPECT_EQ(operation_in_progress(repo), "clean");
  EXPECT_EQ(testing::read_file(repo / "a.txt"), "side\n");
  ASSERT_FALSE(rebase_abort(repo));

  ASSERT_FALSE(rebase_onto(repo, "main"));
  testing::write_file(repo / "a.txt", "both\n");
  upkeep_git(repo, {"add", "a.txt"});
  auto done = rebase_continue(repo);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(operation_in_progress(repo), "clean");
  EXPECT_EQ(upkeep_git(repo, {"log", "-1", "--format=%s"}), "side");
  EXPECT_EQ(upkeep_git(repo, {"log", "-1", "--format=%s", "HEAD~1"}), "main");
}

TEST(GitDesktopTools, FoundWhereTheyLiveAndStartedOnTheFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "home/.local/share/flatpak/exports/bin");
  const fs::path log = dir / "argv";
  testing::write_file(dir / "bin/smerge",
                      "#!/bin/sh\nprintf '%s|' \"$@\" > '" + log.string() + ".tmp'\nps -o sid= -p $$ >> '" +
                          log.string() + ".tmp'\nmv '" + log.string() + ".tmp' '" + log.string() + "'\nsleep 3\n");
  ::chmod((dir / "bin/smerge").c_str(), 0755);
  // A gitkraken that is no program does not count.
  testing::write_file(dir / "bin/gitkraken", "not a program");
  testing::write_file(dir / "home/.local/share/flatpak/exports/bin/org.gnome.gitg", "#!/bin/sh\n");
  ::chmod((dir / "home/.local/share/flatpak/exports/bin/org.gnome.gitg").c_str(), 0755);
  testing::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  testing::ScopedEnv home("HOME", (dir / "home").string());

  const auto where = tool_candidates("gitg", "org.gnome.gitg");
  ASSERT_GE(where.size(), 5u);
  EXPECT_EQ(where[0], dir / "bin/gitg");
  EXPECT_EQ(where[3], dir / "home/.local/bin/gitg");
  EXPECT_EQ(where[5], dir / "home/.local/share/flatpak/exports/bin/org.gnome.gitg");

  const auto tools = desktop_tools();
  ASSERT_EQ(tools.size(), 3u);
  std::string rows;
  for (const auto& t : tools) rows += t.id + "=" + (t.path ? *t.path : std::string("-")) + " ";
  EXPECT_EQ(rows, "sublime-merge=" + (dir / "bin/smerge").string() + " gitkraken=- gitg=" +
                      (dir / "home/.local/share/flatpak/exports/bin/org.gnome.gitg").string() + " ");
  EXPECT_TRUE(tools[0].installed);
  EXPECT_FALSE(tools[1].installed);
  EXPECT_FALSE(tools[1].install_url.empty());

  EXPECT_EQ(open_in_tool(dir.path(), "Sublime-Merge").error().message, "unknown tool 'Sublime-Merge'");
  EXPECT_EQ(open_in_tool(dir.path(), "gitkraken").error().message, "GitKraken is not installed");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_in_tool(dir / "home", "sublime-merge"));
  // Not waited for: the call is back long before the program ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  for (int i = 0; i < 100 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(log));
  const std::string seen = testing::read_file(log);
  EXPECT_TRUE(seen.starts_with((dir / "home").string() + "|")) << seen;
  // It leads a session of its own.
  EXPECT_NE(std::string(text::trim(seen.substr(seen.find('|') + 1))), std::to_string(::getsid(0)));
}

TEST(GitUpkeep, ExcludesWorktreesAndNestedRepositories) {
  testing::TempDir dir;
  const fs::path repo = upkeep_repo(dir / "r");
  const fs::path exclude = repo / ".git/info/exclude";
  testing::write_file(exclude, "# mine\n  /kept  \n/last");
  add_excludes(repo, {"/kept", "/new", "/new", "/second"});
  EXPECT_EQ(testing::read_file(exclude), "# mine\n  /kept  \n/last\n/new\n/second\n");
  const auto written = fs::last_write_time(exclude);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  add_excludes(repo, {"/new", "/last"});
  EXPECT_EQ(fs::last_write_time(exclude), written);

  // A linked worktree shares the main repository's exclude file.
  upkeep_git(repo, {"worktree", "add", "-q", "-b", "w1", (dir / "w1").string()});
  add_excludes(dir / "w1", {"/from-worktree"});
  EXPECT_TRUE(testing::read_file(exclude).ends_with("/from-worktree\n"));

  testing::write_file(dir / "w1/dirty.txt", "x");
  auto refused = worktree_remove(repo, dir / "w1", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("untracked"), std::string::npos) << refused.error().message;
  ASSERT_TRUE(worktree_remove(repo, dir / "w1", true));
  EXPECT_FALSE(fs::exists(dir / "w1"));
  upkeep_git(repo, {"worktree", "add", "-q", "-b", "w2", (dir / "w2").string()});
  fs::remove_all(dir / "w2");
  ASSERT_TRUE(worktree_prune(repo));
  EXPECT_EQ(upkeep_git(repo, {"worktree", "list", "--porcelain"}).find("w2"), std::string::npos);

  const char* out =
      "warning: adding embedded git repository: libs/x/\r\n"
      "hint: You've added another git repository inside your current repository.\n"
      "error: 'libs/x' does not have a commit checked out\n"
      "error: 'libs/y' is something else\n"
      "  error: 'libs/z/' does not have a commit checked out\n"
      "warning: adding embedded git repository: \n";
  EXPECT_EQ(embedded_repos(out), (std::vector<std::string>{"libs/x", "libs/z"}));
}

TEST(GitUpkeep, HowFarAWorktreeMovedFromTheMainBranch) {
  testing::TempDir dir;
  const fs::path repo = upkeep_repo(dir / "r");
  const fs::path wt = dir / "wt";
  upkeep_git(repo, {"worktree", "add", "-q", "-b", "agent", wt.string()});
  auto fresh = worktree_summary(repo, wt);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(json::write(json::to_value(*fresh)),
            R"({"branch":"agent","base":"main","ahead":0,"committed":"","dirty":[],"dirtyCount":0,"uncommitted":"","clean":true})");

  testing::write_file(wt / "n.txt", "n\n");
  testing::write_file(wt / "a.txt", "changed\n");
  auto dirty = worktree_summary(repo, wt);
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->dirty, (std::vector<std::string>{" M a.txt", "?? n.txt"}));
  EXPECT_EQ(dirty->dirty_count, 2u);
  EXPECT_EQ(dirty->uncommitted, "1 file changed, 1 insertion(+), 1 deletion(-)");
  EXPECT_FALSE(dirty->clean);

  upkeep_git(wt, {"add", "."});
  upkeep_git(wt, {"commit", "-qm", "agent work"});
  auto ahead = worktree_summary(repo, wt);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->ahead, 1u);
  EXPECT_EQ(ahead->committed, "2 files changed, 2 insertions(+), 1 deletion(-)");
  EXPECT_EQ(ahead->dirty_count, 0u);
  EXPECT_FALSE(ahead->clean);

  upkeep_git(wt, {"checkout", "-q", "--detach"});
  auto detached = worktree_summary(repo, wt);
  ASSERT_TRUE(detached);
  EXPECT_FALSE(detached->branch);
  EXPECT_EQ(detached->ahead, 1u);
  EXPECT_FALSE(worktree_summary(repo, dir / "none"));
}

}  // namespace
}  // namespace rez::git
