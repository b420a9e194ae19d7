// Adoption of real project folders, with the built rez-merge as driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::sync::repo {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The device id has to be eight lower-case hex-like characters, as the refusal test below shows.
// It comes back in the assertions twice: in the author name, "Ann (aaaaaaaa)", and after --device
// in the merge driver's command.
const SyncIdentity kAnn{"aaaaaaaa", "Ann", ""};

fs::path driver_adopt() { return testing::bin_dir() / "rez-merge"; }

// The first run sets everything up, the second must change nothing, and a third puts back one
// setting that was edited by hand.
TEST(Adopt, NewFolderThenAgain) {
  testing::TempDir t;
  write_file(t / "rez.json", "{\"id\":\"p\"}\n");
  write_file(t / "tasks/t1.md", "---\nid: t1\n---\n");
  auto a = adopt(t.path(), "p", kAnn, driver_adopt());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_TRUE(a->initialised);
  // Counts the settings that had to be written, and a folder without a repository needs them all.
  // A change to the list in desired_config may change this number here and in the settings tests
  // below.
  EXPECT_EQ(a->config_written, 19u);
  ASSERT_TRUE(a->head);
  EXPECT_FALSE(a->skipped);
  const git::GitCall call(t.path());
  // Four files from the two written above: adoption adds .gitignore and .gitattributes before it
  // commits.
  EXPECT_EQ(*git::exec_text(call, {"log", "--format=%s|%an"}), "sync: first commit (4 files)|Ann (aaaaaaaa)");
  // Git hands this line to a shell after filling in %O, %A, %B and %P (ancestor, ours, theirs,
  // path), so the program path has to stand in quotes.
  EXPECT_EQ(*git::exec_text(call, {"config", "merge.rez-record.driver"}),
            "'" + driver_adopt().string() + "' record --device aaaaaaaa %O %A %B %P");
  EXPECT_EQ(*git::exec_text(call, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_TRUE(is_data_repo(t.path()));

  auto again = adopt(t.path(), "p", kAnn, driver_adopt());
  ASSERT_TRUE(again);
  // Zero here means that the settings are compared with what the config holds, not written afresh
  // each time.
  EXPECT_EQ(again->config_written, 0u);
  EXPECT_FALSE(again->head);
  EXPECT_FALSE(again->initialised);
  // Stands in for a person who edits one of the settings; the next adoption finds that one
  // different and writes only it.
  ASSERT_TRUE(git::exec_checked(call, {"config", "--local", "user.name", "Someone"}));
  EXPECT_EQ(adopt(t.path(), "p", kAnn, driver_adopt())->config_written, 1u);
  // Repairing a setting touches .git/config alone, so the history still has its single commit.
  EXPECT_EQ(git::exec_text(call, {"rev-list", "--count", "HEAD"}).value_or(""), "1");
}

// The cases share one temporary folder, each in a subfolder of its own, and go from folders that
// adoption must leave alone to those it takes over.
TEST(Adopt, SkipsAndTakesOver) {
  testing::TempDir t;
  // No rez.json.
  EXPECT_EQ(adopt(t.path(), "p", kAnn, driver_adopt())->skipped, AdoptSkip::NotV2);
  // A .git file.
  write_file(t / "w/rez.json", "{}");
  // Git itself uses a .git file, not a folder, for linked worktrees and submodules. Adoption
  // reports it as a skip and does not follow it.
  write_file(t / "w/.git", "gitdir: x");
  EXPECT_EQ(adopt(t / "w", "w", kAnn, driver_adopt())->skipped, AdoptSkip::GitFile);
  // A foreign repository with history is left alone.
  write_file(t / "f/rez.json", "{}");
  git::GitCall f(t / "f");
  ASSERT_TRUE(git::exec_checked(f, {"init", "-q"}));
  ASSERT_TRUE(git::exec_checked(f, {"add", "-A"}));
  // The -c options give an identity for this one command, so the test does not depend on git
  // settings of the machine it runs on.
  ASSERT_TRUE(git::exec_checked(f, {"-c", "user.name=x", "-c", "user.email=x@y", "commit", "-qm", "mine"}));
  EXPECT_EQ(adopt(t / "f", "f", kAnn, driver_adopt())->skipped, AdoptSkip::ForeignRepo);
  // A skip has to come before anything is written: not even the attributes file may appear in
  // someone else's repository.
  EXPECT_FALSE(fs::exists(t / "f/.gitattributes"));
  // A clone of a data repository made elsewhere is taken over, branch kept.
  write_file(t / "c/rez.json", "{}");
  ASSERT_TRUE(adopt(t / "c", "c", kAnn, driver_adopt()));
  // git clone copies the history with its .gitattributes but not the local config. So c2 can be
  // recognised as a data repository, yet has no device of its own until it is adopted.
  ASSERT_TRUE(git::exec_checked(git::GitCall(t.path()), {"clone", "-q", (t / "c").string(), "c2"}));
  auto taken = adopt(t / "c2", "c", SyncIdentity{"bbbbbbbb", "Bo", ""}, driver_adopt());
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->skipped);
  // A taken-over repository already has its commits, and adoption adds none.
  EXPECT_FALSE(taken->head);
  EXPECT_EQ(*git::exec_text(git::GitCall(t / "c2"), {"config", "rez.device"}), "bbbbbbbb");
  // An empty repository on another branch is taken over and moved to main.
  write_file(t / "e/rez.json", "{}");
  git::GitCall e(t / "e");
  ASSERT_TRUE(git::exec_checked(e, {"init", "-q", "--initial-branch=dev"}));
  auto empty = adopt(t / "e", "e", kAnn, driver_adopt());
  ASSERT_TRUE(empty);
  // With no commit yet there is nothing of anyone's to protect, so this one does get a first
  // commit.
  EXPECT_TRUE(empty->head);
  EXPECT_EQ(*git::exec_text(e, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

// The id goes unquoted into the driver command that a shell runs, so it is checked before anything
// else happens to the folder.
TEST(Adopt, RefusesADeviceIdThatCouldBreakTheDriverCommand) {
  testing::TempDir t;
  write_file(t / "rez.json", "{}");
  // Upper case, too short, the right length with a shell character in it, and a command
  // substitution.
  for (const char* bad : {"AAAAAAAA", "aaaa", "aaaaaaa;", "$(rm -r)"}) {
    auto r = adopt(t.path(), "p", SyncIdentity{bad, "Ann", ""}, driver_adopt());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().command, "adopt");
    // The refusal comes before git init and leaves no repository behind.
    EXPECT_FALSE(fs::exists(t / ".git")) << bad;
  }
}

TEST(Adopt, DriverCommandAndSearch) {
  testing::TempDir t;
  write_file(t / "rez.json", "{}");
  // Inside single quotes a shell takes each character as it is, so the backslash stays single. A
  // quote mark cannot be escaped there: it becomes '\'', which closes the quotes, adds a literal
  // mark and opens them again.
  EXPECT_EQ(rez::text::single_quote("/a b/it's\\x"), "'/a b/it'\\''s\\x'");
  EXPECT_EQ(driver_command("/t/it's/rez-merge", "json", "3f9a0c7e"),
            "'/t/it'\\''s/rez-merge' json --device 3f9a0c7e %O %A %B %P");
  // The test program sits in build/tests: nothing beside it or above it.
  rez::env::set_process("REZ_MERGE_DRIVER", t.path().c_str());  // a folder: ignored
  EXPECT_FALSE(find_merge_driver());
  rez::env::set_process("REZ_MERGE_DRIVER", driver_adopt().c_str());
  EXPECT_EQ(find_merge_driver(), driver_adopt());
  // The environment belongs to the whole test program; left set, the variable would steer later
  // tests as well.
  rez::env::unset_process("REZ_MERGE_DRIVER");
  const auto results = adopt_all(t.path(), {}, kAnn, driver_adopt(), 4);
  EXPECT_TRUE(results.empty());
}

// The ids are out of alphabetical order, and "none" has no folder, so a result that was sorted,
// dropped or shifted would show up.
TEST(Adopt, ManyInInputOrder) {
  testing::TempDir t;
  const std::vector<std::string> ids = {"b", "a", "none", "c"};
  for (const auto& id : {"a", "b", "c"}) write_file(t / id / "rez.json", "{}");
  const auto results = adopt_all(t.path(), ids, kAnn, driver_adopt(), 4);
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(results[i].first, ids[i]);
    // A folder that is not there still counts as a success carrying a skip reason, and does not
    // stop the ids after it.
    ASSERT_TRUE(results[i].second);
  }
  EXPECT_EQ(results[2].second->skipped, AdoptSkip::NotV2);
  EXPECT_TRUE(results[3].second->head);
}

// Every local setting as git itself reads it back, key (lower-cased) to all its values.
std::multimap<std::string, std::string> git_listing(const fs::path& repo) {
  // A multimap, because a git config may hold several values for one key and the callers need to
  // see each of them.
  std::multimap<std::string, std::string> out;
  auto r = git::exec_checked(git::GitCall(repo), {"config", "--local", "-z", "--list"});
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) return out;
  std::string_view s = r->stdout_bytes;
  while (!s.empty()) {
    const auto end = s.find('\0');
    const std::string_view piece = s.substr(0, end);
    // With -z git writes the key, a line feed, the value and a NUL. Only the first line feed
    // separates, since a value may hold more: "user.name\ntab\there\nline" is the key user.name
    // with a two-line value. A key set without a value has no line feed at all.
    const auto nl = piece.find('\n');
    out.emplace(text::ascii_lower(std::string(piece.substr(0, nl))),
                nl == std::string_view::npos ? "" : std::string(piece.substr(nl + 1)));
    // A last piece without its NUL uses up the rest, which ends the loop.
    s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
  }
  return out;
}

// Each wanted setting once, with its value exactly, whatever the file held before.
void expect_settings(const fs::path& repo, const std::string& project, const SyncIdentity& who, const fs::path& drv) {
  const auto listed = git_listing(repo);
  for (const auto& [key, value] : desired_config(project, who, drv)) {
    const auto [lo, hi] = listed.equal_range(text::ascii_lower(key));
    // A distance of 0 is a missing setting, and 2 or more means an old value was left beside ours.
    // ASSERT leaves only this helper, so the calling test carries on.
    ASSERT_EQ(std::distance(lo, hi), 1) << key;
    EXPECT_EQ(lo->second, value) << key;
  }
}

// Unquoted, git drops blanks around a value, starts a comment at # or ; and reads a backslash as
// an escape. The programs need not exist, because adoption only records their path.
TEST(Adopt, SettingsKeepEveryValueExactly) {
  // Names and program paths that need git's quoting and escapes to survive.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ann", "rez-merge"},
      {" Ann ", "/opt/my tools/rez-merge"},
      {"A;nn #1", "/x/#build;/rez-merge"},
      {"Ann \"the\" \\ back\\slash", "/x/it's \"q\"/rez-merge"},
      {"tab\there\nline", "/x/t\tab/rez-merge"},
      {"\tAnn\r", "/x/ends with space /rez-merge"},
      {"Ånn Ødegård 中", "/x/ünï/rez-merge"},
  };
  for (const auto& [person, program] : cases) {
    SCOPED_TRACE(person);
    testing::TempDir t;
    write_file(t / "rez.json", "{}");
    const SyncIdentity who{"aaaaaaaa", person, ""};
    auto a = adopt(t.path(), "p", who, program);
    ASSERT_TRUE(a) << person << ": " << a.error().text();
    EXPECT_EQ(a->config_written, 19u) << person;
    expect_settings(t.path(), "p", who, program);
    // A lock left behind would block later writes to the config, git's own included.
    EXPECT_FALSE(fs::exists(t / ".git/config.lock"));
    // Read back as written: nothing left to change.
    EXPECT_EQ(adopt(t.path(), "p", who, program)->config_written, 0u) << person;
  }
}

// The count is per key, not per value: user.name held twice is one write, so the first case gives
// 19. A diff.renames that is already false needs none, which gives 18.
TEST(Adopt, SettingsOverWhatTheConfigAlreadyHolds) {
  struct Case {
    const char* name;
    std::string tail;  // appended to the config git init wrote
    std::uint64_t written;
    const char* kept;  // a setting of the person's that stays as it was
    const char* kept_value;
  };
  const std::vector<Case> cases = {
      // Two values of one key and another value of a second: each becomes one, ours.
      {"repeated and different", "[user]\n\tname = A\n\tname = B\n[core]\n\tautocrlf = true\n", 19, "core.bare", "false"},
      // The same value already there is left alone.
      {"one already right", "[diff]\n\trenames = false\n", 18, "core.bare", "false"},
      // No line end after a value continued with a backslash (git's own
      // writer would glue its next line onto that value).
      {"continued last line", "[alias]\n\tx = foo \\", 19, "alias.x", "foo "},
      {"no final line end", "[alias]\n\ty = bar", 19, "alias.y", "bar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    write_file(t / "rez.json", "{}");
    ASSERT_TRUE(git::exec_checked(git::GitCall(t.path()), {"init", "-q", "--initial-branch=main"}));
    {
      // Binary append keeps the tail byte for byte, and the inner block closes the stream so that
      // the text is on disk before adopt reads it.
      std::ofstream out(t / ".git/config", std::ios::app | std::ios::binary);
      out << c.tail;
    }
    auto a = adopt(t.path(), "p", kAnn, driver_adopt());
    ASSERT_TRUE(a) << c.name << ": " << a.error().text();
    EXPECT_EQ(a->config_written, c.written) << c.name;
    expect_settings(t.path(), "p", kAnn, driver_adopt());
    const auto listed = git_listing(t.path());
    // The person's own setting must survive exactly once, neither lost nor doubled by the rewrite.
    ASSERT_EQ(listed.count(c.kept), 1u);
    EXPECT_EQ(listed.find(c.kept)->second, c.kept_value);
  }
}

// Git treats the mere presence of config.lock as the lock. Adoption has to fail on it and may
// neither wait it out by force nor remove it.
TEST(Adopt, AnotherWritersConfigLockIsRespected) {
  testing::TempDir t;
  write_file(t / "rez.json", "{}");
  ASSERT_TRUE(git::exec_checked(git::GitCall(t.path()), {"init", "-q", "--initial-branch=main"}));
  write_file(t / ".git/config.lock", "someone else's");
  auto a = adopt(t.path(), "p", kAnn, driver_adopt());
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message.find("lock"), std::string::npos) << a.error().text();
  EXPECT_EQ(testing::read_file(t / ".git/config.lock"), "someone else's");
  // The config itself was not touched either.
  EXPECT_EQ(git_listing(t.path()).count("rez.kind"), 0u);
}

TEST(Adopt, AHistoryIsOursOnlyWithBothDrivers) {
  testing::TempDir t;
  write_file(t / "rez.json", "{}");
  // One of the two drivers alone could come from somebody's own setup and does not mark the
  // history as ours.
  write_file(t / ".gitattributes", "*.md merge=rez-record\n");
  git::GitCall g(t.path());
  ASSERT_TRUE(git::exec_checked(g, {"init", "-q"}));
  ASSERT_TRUE(git::exec_checked(g, {"add", "-A"}));
  ASSERT_TRUE(git::exec_checked(g, {"-c", "user.name=x", "-c", "user.email=x@y", "commit", "-qm", "mine"}));
  EXPECT_EQ(adopt(t.path(), "p", kAnn, driver_adopt())->skipped, AdoptSkip::ForeignRepo);
  write_file(t / ".gitattributes", "*.md merge=rez-record\n*.json merge=rez-json\n");
  ASSERT_TRUE(git::exec_checked(g, {"-c", "user.name=x", "-c", "user.email=x@y", "commit", "-qam", "both"}));
  const auto head = *git::exec_text(g, {"rev-parse", "HEAD"});
  auto a = adopt(t.path(), "p", kAnn, driver_adopt());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->skipped);
  EXPECT_FALSE(a->head);
  // The existing head is reported as the commit, while the empty head field says that no new one
  // was made.
  EXPECT_EQ(a->commit, head);
}

}  // namespace
}  // namespace rez::sync::repo
