/*
 * Checks name parsing and both kinds of sweep on real files in temporary folders. Real process ids
 * play the writers: a child that has ended, the parent as a live foreign process, and the test
 * process itself. Sweeps that run once per folder remember it for the life of the process, so each
 * test works in a temporary folder of its own.
 */
#include "base/filesys/leftovers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using rez::filesys::LeftoverScope;
using rez::filesys::remove_leftovers;
using rez::filesys::remove_leftovers_once;
using rez::filesys::staging_name;

namespace {

// The id of a process that has ended.
long long leftovers_dead_pid() {
  // The child leaves by _exit, so it runs no exit handlers and flushes no buffers copied from the
  // test. The wait matters too: an ended child that nobody has waited for still has its id, and
  // kill would find it.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Paths of everything but folders, relative to dir. They are sorted because directory iteration
// has no fixed order; a link to a file is listed like a file.
std::vector<std::string> leftovers_names_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (!it->is_directory()) out.push_back(it->path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The cases that must parse cover the three forms and targets with dots of their own; the rest
// each break one rule, such as an empty counter, a sign, or a number of 19 digits.
TEST(Leftovers, StagingNamesOfEveryForm) {
  struct Case {
    const char* name;
    const char* target;  // nullptr: not a staging name
    long long pid;
  } cases[] = {
      {"shares.json.4242-7.tmp", "shares.json", 4242},
      {"note.md.17-0.tmp", "note.md", 17},
      {"grants.json.99.3.tmp", "grants.json", 99},
      {"t1.mdx.tmp.31337.12", "t1.mdx", 31337},
      {"a.b.c.tmp.5.6", "a.b.c", 5},
      {"x.md.tmp", nullptr, 0},          // a fixed name carries no writer
      {"x.md.tmp.1", nullptr, 0},
      {"x.md.tmp.1.2.3", nullptr, 0},
      {"x.md.tmp.a.b", nullptr, 0},
      {"x.md.tmp.+1.2", nullptr, 0},
      {"x.md.tmp.0.2", nullptr, 0},      // no process has id 0
      {".4242-7.tmp", nullptr, 0},       // no target
      {"x.4242-.tmp", nullptr, 0},
      {"x.-7.tmp", nullptr, 0},
      {"x.tmp", nullptr, 0},
      {"x.7.tmp", nullptr, 0},
      {"notes.md", nullptr, 0},
      {"x.1234567890123456789-1.tmp", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto s = staging_name(c.name);
    if (!c.target) {
      EXPECT_FALSE(s) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, since the lines below dereference s.
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->target, c.target) << c.name;
    EXPECT_EQ(s->pid, c.pid) << c.name;
  }
}

// Sweeps the same folder twice, first for one target and then for every target, so that the second
// count shows what the first had left alone.
TEST(Leftovers, OnlyTheFilesOfGoneWritersGo) {
  rez::testing::TempDir t;
  const std::string dead = std::to_string(leftovers_dead_pid());
  // The parent outlives this test's run, so its id stands for a writer that is still there.
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  for (const std::string& name :
       {"shares.json." + dead + "-1.tmp", "shares.json." + live + "-2.tmp", "shares.json." + self + "-3.tmp",
        "other.json." + dead + "-4.tmp", std::string("shares.json"), std::string("x.md.tmp"), "sub/r.mdx.tmp." + dead + ".0"})
    rez::testing::write_file(t / name, "x");
  // A link is never followed nor taken, whatever its name.
  fs::create_symlink(t / "shares.json", t / ("shares.json." + dead + "-9.tmp"));

  // Four names are staged for shares.json: the dead writer's file goes, the live one's and this
  // process's stay, and so does the link, though it carries the dead id.
  EXPECT_EQ(remove_leftovers(t.path(), LeftoverScope{"shares.json"}), 1u);
  std::vector<std::string> kept{"other.json." + dead + "-4.tmp", "shares.json", "shares.json." + dead + "-9.tmp",
                                "shares.json." + live + "-2.tmp", "shares.json." + self + "-3.tmp",
                                "sub/r.mdx.tmp." + dead + ".0", "x.md.tmp"};
  // Where the names fall depends on the digits of the process ids, so the expected list is sorted
  // like the actual one.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(leftovers_names_under(t.path()), kept);
  // Every target, the folder alone.
  EXPECT_EQ(remove_leftovers(t.path()), 1u);
  EXPECT_FALSE(fs::exists(t / ("other.json." + dead + "-4.tmp")));
  // The default depth is 0, so sub is not entered even when every target is wanted.
  EXPECT_TRUE(fs::exists(t / ("sub/r.mdx.tmp." + dead + ".0")));
}

// Asking for a sibling of a.json clears b.json's leftover as well, because the sweep behind it
// covers every target in the folder.
TEST(Leftovers, TheFirstStagingSiblingOfAFolderClearsItsLeftovers) {
  rez::testing::TempDir t;
  const std::string dead = std::to_string(leftovers_dead_pid());
  rez::testing::write_file(t / ("a.json." + dead + "-0.tmp"), "x");
  rez::testing::write_file(t / ("b.json." + dead + "-0.tmp"), "x");
  const fs::path first = rez::filesys::staging_sibling(t / "a.json");
  const auto named = staging_name(first.filename().string());
  ASSERT_TRUE(named) << first;
  EXPECT_EQ(named->target, "a.json");
  EXPECT_EQ(named->pid, ::getpid());
  // The counter moves on with each call, so the same target never gets the same name twice in a
  // run.
  EXPECT_NE(rez::filesys::staging_sibling(t / "a.json"), first);
  // Empty also shows that staging_sibling only makes a name: neither call created a file.
  EXPECT_TRUE(leftovers_names_under(t.path()).empty());
  // Later stagings into the folder look through it no more.
  rez::testing::write_file(t / ("c.json." + dead + "-0.tmp"), "x");
  (void)rez::filesys::staging_sibling(t / "c.json");
  // The dead writer's file survives because the folder was already recorded by the first call
  // above.
  EXPECT_EQ(leftovers_names_under(t.path()), (std::vector<std::string>{"c.json." + dead + "-0.tmp"}));
}

TEST(Leftovers, ASweepBelowSkipsGitAndTheNamedFoldersAndRunsOncePerStart) {
  rez::testing::TempDir t;
  const std::string dead = std::to_string(leftovers_dead_pid());
  const std::string left = ".mdx.tmp." + dead + ".0";
  for (const std::string& name : {"records/tasks/a" + left, "records/notes/deep/b" + left, "records/notes/deep/more/c" + left,
                                  ".git/d" + left, "repo/e" + left, "f" + left})
    rez::testing::write_file(t / name, "x");
  // The walk starts with 3 levels left: records is entered with 2, notes with 1, deep with 0, so
  // more is not entered. The files a, b and f go, which makes 3.
  const LeftoverScope scope{"", 3, {"repo"}};
  EXPECT_EQ(remove_leftovers_once(t.path(), scope), 3u);
  EXPECT_EQ(leftovers_names_under(t.path()),
            (std::vector<std::string>{".git/d" + left, "records/notes/deep/more/c" + left, "repo/e" + left}));
  // The same folder again in this run: nothing is looked at.
  rez::testing::write_file(t / ("g" + left), "x");
  // The file just written carries a dead id, so a second sweep would have returned 1.
  EXPECT_EQ(remove_leftovers_once(t.path(), scope), 0u);
  EXPECT_TRUE(fs::exists(t / ("g" + left)));
}

// Each case names one entry below .forks and says whether it outlives the sweep. Unlike staging
// files, entries with this process's id or with no readable id are expected to go.
TEST(Leftovers, AForkFolderStaysOnlyWhileItsMakerRuns) {
  rez::testing::TempDir t;
  const std::string dead = std::to_string(leftovers_dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool stays;
  } cases[] = {
      {"app-" + live + "-7", true},
      {"my-own-app-" + live + "-7", true},  // the name's own dashes: read from the right
      {"app-+" + live + "-2", true},
      {"app-" + dead + "-7", false},
      {"app-" + self + "-7", false},
      {"app-99999999999-7", false},          // beyond 32 bits
      {"app-x-7", false},
      {"app-0-7", false},
      {"nodash", false},
  };
  // The file lies two levels inside each entry, so removing an entry means removing a tree.
  for (const auto& c : cases) rez::testing::write_file(t / ".forks" / c.name / "src/a.txt", "x");
  // A link among them goes as a link: what it points at stays.
  rez::testing::write_file(t / "outside/keep.txt", "x");
  fs::create_symlink(t / "outside", t / ".forks" / ("link-" + dead + "-1"));

  rez::filesys::sweep_stale_forks(t.path());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(t / ".forks" / c.name), c.stays) << c.name;
  // symlink_status asks about the link itself; a plain exists would follow it and miss a dangling
  // one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / ".forks" / ("link-" + dead + "-1"))));
  EXPECT_TRUE(fs::exists(t / "outside/keep.txt"));
  // No .forks folder at all is nothing to do.
  rez::testing::TempDir empty;
  rez::filesys::sweep_stale_forks(empty.path());
  // The sweep must not create the folder it looks for.
  EXPECT_FALSE(fs::exists(empty / ".forks"));
}
