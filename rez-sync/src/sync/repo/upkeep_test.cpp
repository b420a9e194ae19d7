/*
 * Runs the three upkeep functions against temporary folders, two of the tests on repositories made
 * by the real git. A faulty file system stands in for a full disk, and a shell script for git
 * where exact object counts are needed. The limits for gc and for staging age are tried on both
 * sides.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>

#include "base/filesys/faulty.hpp"
#include "base/testing/testing.hpp"
#include "sync/repo/upkeep.hpp"

namespace rez::sync::repo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(RepoUpkeep, ExcludeFollowsKivignore) {
  testing::TempDir t;
  ASSERT_TRUE(git::exec_checked(git::GitCall(t.path()), {"init", "-q"}));
  const auto ex = t / ".git/info/exclude";
  const std::string mark = "# written by REZ from .kivignore: edit that file, not this one\n";
  write_file(t / ".kivignore", "build/\n*.tmp\n");
  // The template from git init holds only comments, so has_rule finds nothing to protect and the
  // file is replaced.
  EXPECT_TRUE(write_exclude(t.path()));  // over git's template
  EXPECT_EQ(read_file(ex), mark + "build/\n*.tmp\n");
  // An unchanged modification time shows that the second call compared the contents and wrote
  // nothing.
  const auto first = fs::last_write_time(ex);
  EXPECT_TRUE(write_exclude(t.path()));
  EXPECT_EQ(fs::last_write_time(ex), first);
  write_file(t / ".kivignore", " \n\n");
  EXPECT_TRUE(write_exclude(t.path()));
  EXPECT_TRUE(fs::exists(ex));
  EXPECT_EQ(fs::file_size(ex), 0u);
  // Neither text starts with the mark and both hold a rule, so they must survive a filled
  // .kivignore. The second looks like a comment, but its leading spaces make it a pattern for git.
  for (const char* own : {"build/\n", "  # indented\n"}) {
    write_file(ex, own);
    write_file(t / ".kivignore", "x\n");
    EXPECT_TRUE(write_exclude(t.path()));
    EXPECT_EQ(read_file(ex), own);
  }
}

TEST(RepoUpkeep, AnExcludeFileThatCannotBeWrittenStaysWholeAndTheFailureIsAnswered) {
  testing::TempDir t;
  ASSERT_TRUE(git::exec_checked(git::GitCall(t.path()), {"init", "-q"}));
  const auto ex = t / ".git/info/exclude";
  write_file(t / ".kivignore", "build/\n");
  ASSERT_TRUE(write_exclude(t.path()));
  const std::string before = read_file(ex);
  write_file(t / ".kivignore", "dist/\n");
  {
    // The inner block ends the life of the faulty file system, so the checks and the retry below
    // run on the real one.
    filesys::FaultyFileSystem faulty;
    faulty.fail(filesys::Op::Write, 1, ENOSPC);
    filesys::Installed installed(faulty);
    auto r = write_exclude(t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write " + ex.string() + ": No space left on device");
  }
  EXPECT_EQ(read_file(ex), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ex.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"exclude"}) << "no staging file is left";
  EXPECT_TRUE(write_exclude(t.path()));
  EXPECT_TRUE(read_file(ex).ends_with("dist/\n"));
}

TEST(RepoUpkeep, HousekeepOnlyPastTheLimits) {
  testing::TempDir t;
  git::GitCall call(t.path());
  ASSERT_TRUE(git::exec_checked(call, {"init", "-q"}));
  // A fresh repository has no loose objects, so the real git reports counts below both limits.
  EXPECT_FALSE(housekeep(call));
  // A stand-in for git that reports counts and logs whether gc ran.
  const auto fake = t / "fake-git";
  // The script goes by its last argument: "-v" ends the count-objects call and prints COUNTS,
  // "--quiet" ends the gc call and leaves the file gc-ran as proof. printf turns the "\n" in
  // COUNTS into line breaks.
  write_file(fake, "#!/bin/sh\nfor a; do last=$a; done\ncase \"$last\" in -v) printf \"$COUNTS\";; --quiet) touch " +
                       (t / "gc-ran").string() + ";; esac\n");
  fs::permissions(fake, fs::perms::owner_all);
  call.program = fake.string();
  struct Case {
    const char* counts;
    // The cases cover both limits met exactly, each limit passed by one, a leading plus sign, a
    // count that does not parse and so reads as 0, and a missing size line, which leaves size at
    // 0.
    bool gc;
  } cases[] = {{"count: 5000\\nsize: 32768\\n", false},
               {"count: 5001\\nsize: 1\\n", true},
               {"count: 1\\nsize: +32769\\n", true},
               {"count: 9999x\\n", false},
               {"count: 6000\\n", true}};
  for (const auto& c : cases) {
    fs::remove(t / "gc-ran");
    // A copy for each case, so that COUNTS is added once to a call that has none yet.
    git::GitCall run = call;
    run.add_env("COUNTS", c.counts);
    EXPECT_EQ(housekeep(run), c.gc) << c.counts;
    EXPECT_EQ(fs::exists(t / "gc-ran"), c.gc) << c.counts;
  }
}

TEST(RepoUpkeep, SweepsOldStagingFolders) {
  testing::TempDir t;
  // With no .rez folder the directory cannot be opened, and the answer is 0 rather than an error.
  EXPECT_EQ(sweep_staging(t.path()), 0u);
  const auto now = fs::file_time_type::clock::now();
  // import-a sits at 3600 seconds, just short of the 3601 that removal needs. The last three are
  // old enough but miss the prefix: "imports" and "pull" lack the hyphen, and "Import-c" differs
  // in case.
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  } entries[] = {{"import-a", std::chrono::seconds(3600), false}, {"import-b", std::chrono::hours(2), true},
                 {"pull-x", std::chrono::hours(2), true},         {"imports", std::chrono::hours(2), false},
                 {"Import-c", std::chrono::hours(2), false},      {"pull", std::chrono::hours(2), false}};
  for (const auto& e : entries) {
    write_file(t / ".rez" / e.name / "f", "x");
    // The time is set after the file is written, because creating "f" inside the folder renews the
    // folder's own modification time.
    fs::last_write_time(t / ".rez" / e.name, now - e.age);
  }
  EXPECT_EQ(sweep_staging(t.path()), 2u);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(t / ".rez" / e.name), !e.removed) << e.name;
}

}  // namespace
}  // namespace rez::sync::repo
