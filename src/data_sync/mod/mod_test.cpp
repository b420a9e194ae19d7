/*
 * Checks the data-sync state from its small parsers up to real git repositories. The time-driven
 * pieces are handed their instants, so quiet times of minutes are tested without sleeping. Tests
 * that need a running state build a local DataSync and pass it to the overloads that take one.
 * They never install it as the process's state, which is what lets the not-started test rely on
 * the parameterless functions finding nothing, in whatever order the tests run.
 */
#include "base/env/env.hpp"
#include "data_sync/mod/mod.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/mod/state.hpp"
#include "sync/git/git.hpp"

namespace rez::data_sync {
namespace {

TEST(DataSyncEnv, MillisReadsDigitsWithAnOptionalPlus) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<long long> ms;
  };
  // The last row has twenty digits, more than 64 bits hold (about 1.8e19 unsigned), so it must
  // give none rather than a wrapped or clamped number.
  const Case cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},     {"+", std::nullopt},      {"-5", std::nullopt},
      {"abc", std::nullopt},   {"12x", std::nullopt},  {"1500", 1500},           {"+1500", 1500},
      {"0", 0},                {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows share one variable, so the unset case has to remove it; an empty value is a row of
    // its own.
    if (c.value == nullptr) {
      rez::env::unset_process("REZ_TEST_MILLIS");
    } else {
      rez::env::set_process("REZ_TEST_MILLIS", c.value);
    }
    auto got = env_millis("REZ_TEST_MILLIS");
    // Stops the test on a mismatch, since the next step dereferences the result whenever a number
    // is expected.
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << (c.value ? c.value : "(unset)");
    if (c.ms) {
      EXPECT_EQ(got->count(), *c.ms) << c.value;
    }
  }
  rez::env::unset_process("REZ_TEST_MILLIS");
}

TEST(DataSyncDir, EntriesComeSortedAndAMissingFolderGivesNone) {
  // The process id keeps test processes running at the same time out of each other's folder; a
  // leftover under a reused id is removed first.
  auto dir = std::filesystem::temp_directory_path() / ("rez-ds-dir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "a");
  // The temporary stream closes at the end of the statement, so the file exists before the folder
  // is listed.
  std::ofstream(dir / "C") << "x";
  // The order is by byte value, so "C" comes before "a"; files and folders are sorted together.
  EXPECT_EQ(read_dir_sorted(dir), (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_TRUE(read_dir_sorted(dir / "missing").empty());
  std::filesystem::remove_all(dir);
}

TEST(DataSyncJson, StatusesKeepTheirKeyOrderAndSendAbsentAsNull) {
  ProjectSyncStatus p;
  p.lastCommit = "abc";
  // The whole text is compared, so reordering the keys or dropping an absent one fails here.
  EXPECT_EQ(json::write(to_json(p)),
            R"({"lastCheckpointAt":null,"lastCommit":"abc","state":"idle","error":null,"lastSyncAt":null,)"
            R"("lastSync":null})");
  auto s = sync_status("usb", "p1", "2026-01-01T00:00:00Z", "offline", "gone", "offline", false);
  EXPECT_EQ(json::write(to_json(s)),
            R"({"target":"usb","project":"p1","at":"2026-01-01T00:00:00Z","state":"offline","message":"gone",)"
            R"("code":"offline","pushed":false})");
}

TEST(DataSyncState, NothingHappensBeforeTheLoopStarts) {
  EXPECT_FALSE(started());
  note_change("p1");
  request_checkpoint("p1");
  EXPECT_TRUE(pending_projects().empty());
  EXPECT_EQ(status("p1").state, "idle");
  // Unlike the calls above, which quietly do nothing, a checkpoint has a result to give and must
  // answer with an error.
  EXPECT_FALSE(checkpoint("p1", "flush").has_value());
}

}  // namespace
}  // namespace rez::data_sync

namespace rez::data_sync {
namespace {

using namespace std::chrono_literals;

TEST(CheckpointSchedule, AProjectIsDueAfterItsQuietTimeOrAtTheLongestDeferral) {
  const Instant t0{};
  CheckpointSchedule s(30s, 300s);
  s.note("b", t0);
  s.note("a", t0 + 5s);
  // At 29 s "b" has been quiet for 29 s and "a" for 24 s, both short of the 30 s debounce.
  EXPECT_TRUE(s.take_due(t0 + 29s).empty());
  // At 35 s "a" has been quiet for exactly 30 s, so the limit itself counts as due. The answer is
  // by name, though "b" was noted first.
  EXPECT_EQ(s.take_due(t0 + 35s), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.empty());

  // Written every 10 s: never quiet, taken once its first change is 300 s old.
  for (int i = 0; i <= 30; ++i) {
    // Each note moves the last change but must leave the first at t0; if it moved both, a project
    // written without pause would never be taken.
    s.note("busy", t0 + std::chrono::seconds(10 * i));
    if (i < 30) EXPECT_TRUE(s.take_due(t0 + std::chrono::seconds(10 * i + 1)).empty()) << i;
  }
  // The final note was at this same instant, so the quiet time is zero and only the 300 s deferral
  // can make the project due.
  EXPECT_EQ(s.take_due(t0 + 300s), (std::vector<std::string>{"busy"}));

  // A deferral shorter than the debounce is raised to it.
  CheckpointSchedule short_defer(2s, 1s);
  EXPECT_EQ(short_defer.max_defer(), 2s);
  short_defer.note("x", t0);
  // Takes the project with no regard to its quiet time and removes it, so the second call finds
  // nothing.
  EXPECT_TRUE(short_defer.take_if_pending("x"));
  EXPECT_FALSE(short_defer.take_if_pending("x"));
}

TEST(ChangeJournal, KnowsTheLastWriterAndForgetsOnlyWhatACheckpointCovered) {
  ChangeJournal j;
  j.record("/r/p1/tasks/a.md", ChangeOrigin::person());
  // This number marks where the checkpoint began: the two writes so far are covered, the two that
  // follow are not.
  const auto covered = j.record("/r/p1/tasks/b.md", ChangeOrigin::agent("mcp"));
  j.record("/r/p10/tasks/c.md", ChangeOrigin::person());
  j.record("/r/p1/tasks/a.md", ChangeOrigin::agent("coder", "run-1"));  // after the checkpoint began
  EXPECT_EQ(j.origin("/r/p1/tasks/a.md")->actor, "agent:coder");
  // The second write to a.md gave its entry a number above the covered one, so only b.md goes.
  j.forget("/r/p1", covered);
  EXPECT_FALSE(j.origin("/r/p1/tasks/b.md"));
  EXPECT_TRUE(j.origin("/r/p1/tasks/a.md")) << "a later write survives";
  EXPECT_TRUE(j.origin("/r/p10/tasks/c.md")) << "a folder that only starts with the same name survives";

  ChangeJournal big;
  // Records 100,001 different paths, two above the limit. Trimming halves one shard at a time, so
  // the final size is only bounded, not exact.
  for (std::size_t i = 0; i <= ChangeJournal::kTrimAbove + 1; ++i)
    big.record("/r/p/f" + std::to_string(i), ChangeOrigin::person());
  EXPECT_LE(big.size(), ChangeJournal::kTrimAbove);
  EXPECT_TRUE(big.origin("/r/p/f" + std::to_string(ChangeJournal::kTrimAbove + 1))) << "the newest is kept";
}

// The hook keys a path the store hands it as it is when it is plain, and
// any other spelling of the same file to the same key, so the checkpoint
// finds its writer either way.
TEST(DataSyncHook, EverySpellingOfAPathFindsItsWriter) {
  // Nothing has to exist under /r, because paths are made normal by their text alone, without
  // asking the disk.
  DataSync s("/r", 30s, 300s);
  s.enabled = true;
  const struct {
    const char* written;
    const char* rel;  // as the checkpoint asks for it, under /r/p1
  } cases[] = {
      {"/r/p1/a.md", "a.md"},           {"/r/p1/./b.md", "b.md"},       {"/r//p1/c.md", "c.md"},
      {"/r/p1/x/../d.md", "d.md"},      {"/r/p1/e/.", "e"},             {"/r/p1/.hidden", ".hidden"},
      {"/r/p1/..twice.md", "..twice.md"}, {"/r/p1/f.md/", "f.md"},
  };
  for (const auto& c : cases) record_write(s, c.written);
  const auto lookup = journal_lookup(s, "/r/p1");
  for (const auto& c : cases) EXPECT_TRUE(lookup(c.rel)) << c.written;
  // One entry for each case shows that no spelling left a second key beside the normal one.
  EXPECT_EQ(s.journal.size(), std::size(cases));
}

TEST(DataSyncBell, ARingBeforeTheWaitIsNotLost) {
  Bell b;
  b.ring();
  // The ring is remembered as a flag, so even a wait of no length sees it. That wait clears the
  // flag, and the next one runs out its time.
  EXPECT_TRUE(b.wait(0ms));
  EXPECT_FALSE(b.wait(10ms));
}

}  // namespace
}  // namespace rez::data_sync

namespace rez::data_sync {
namespace {

// A projects root with a real machine database and real git repositories.
TEST(DataSyncRepos, SetUpCountsOnlyWhatItMadeAndNamesWhatItPassedOver) {
  rez::testing::TempDir root;
  rez::testing::write_file(root / "p1/rez.json", R"({"id":"p1","title":"P1"})");
  rez::testing::write_file(root / "p2/rez.json", R"({"id":"p2","title":"P2"})");
  // p2 is someone's own repository, with history of its own.
  sync::git::GitCall own(root / "p2");
  // A commit needs an identity, and the machine running the test may have none configured.
  own.set_identity("Someone", "someone@example.invalid");
  ASSERT_TRUE(sync::git::exec_ok(own, {"init", "-q"}));
  ASSERT_TRUE(sync::git::exec_ok(own, {"commit", "-q", "--allow-empty", "-m", "mine"}));
  rez::testing::write_file(root / "notes/readme.md", "not a project");
  DataSync s(root.path(), std::chrono::seconds(30), std::chrono::seconds(300));
  s.enabled = true;

  auto first = init_all_repos(s);
  // The notes folder has no rez.json and is not counted; p2 counts as a project though it is
  // passed over.
  EXPECT_EQ(first.projects, 2u);
  EXPECT_EQ(first.initialized, 1u);
  EXPECT_EQ(first.skipped, (std::vector<std::pair<std::string, std::string>>{{"p2", "ForeignRepo"}}));
  EXPECT_TRUE(first.failed.empty());
  EXPECT_EQ(init_all_repos(s).initialized, 0u) << "p1 was a data repository already";

  auto not_v2 = checkpoint(s, "notes", "flush");
  // The error may be read only when the result holds no value, so the test stops here otherwise.
  ASSERT_FALSE(not_v2);
  EXPECT_EQ(not_v2.error(), "notes is not a layout v2 project");

  // Nothing to commit: idle, no commit recorded; a change: one commit, recorded.
  auto clean = checkpoint(s, "p1", "flush");
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(clean->skipped, "Clean");
  EXPECT_FALSE(status(s, "p1").lastCommit);
  rez::testing::write_file(root / "p1/tasks/t1.md", "---\nid: t1\ntitle: one\n---\n");
  auto made = checkpoint(s, "p1", "flush");
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->commits.size(), 1u);
  // No write was recorded in the journal for this file; a change without a known writer is
  // credited to the person.
  EXPECT_EQ(made->commits[0].actor, "person");
  EXPECT_EQ(status(s, "p1").lastCommit, made->commits[0].id);
  EXPECT_EQ(status(s, "p1").state, "idle");
}

}  // namespace
}  // namespace rez::data_sync
