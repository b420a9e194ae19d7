#include "terminals/terminal_control/terminal_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"

namespace fs = std::filesystem;
using rez::terminal_control::purge_screen_history;
using rez::testing::write_file;

TEST(ScreenHistoryPurge, RemovesTheHistoryFoldersAndNothingElse) {
  rez::testing::TempDir t;
  const fs::path s = t.path() / "sessions";
  write_file(s / "t1.history/0001.bin", "a");
  write_file(s / "t1.history/0002.bin", "b");
  write_file(s / "t2.history/screen", "c");
  write_file(s / "journal.json", "{}");             // the journal stays
  write_file(s / "notes.history", "a file");       // not a folder
  write_file(s / "keep/t3.history/x", "nested");   // not directly in it
  write_file(t.path() / "outside/precious", "p");  // behind a link
  fs::create_directory_symlink(t.path() / "outside", s / "link.history");
  EXPECT_EQ(purge_screen_history(s), 3u);
  EXPECT_FALSE(fs::exists(s / "t1.history"));
  EXPECT_FALSE(fs::exists(s / "t2.history"));
  for (const char* kept : {"journal.json", "notes.history", "keep/t3.history/x"}) EXPECT_TRUE(fs::exists(s / kept)) << kept;
  EXPECT_TRUE(fs::exists(t.path() / "outside/precious"));
  // Nothing left, or no folder at all: nothing removed, no failure.
  EXPECT_EQ(purge_screen_history(s), 0u);
  EXPECT_EQ(purge_screen_history(t.path() / "missing"), 0u);
}

TEST(ScreenHistoryPurge, AFolderHoldingAFolderKeepsWhatCannotGo) {
  rez::testing::TempDir t;
  const fs::path s = t.path();
  write_file(s / "t1.history/a", "a");
  write_file(s / "t1.history/sub/b", "b");
  EXPECT_EQ(purge_screen_history(s), 1u);
  EXPECT_TRUE(fs::exists(s / "t1.history/sub/b"));
  EXPECT_FALSE(fs::exists(s / "t1.history/a"));
}

// A job that answers in time gives its value; one that outlives its limit
// gives none once the limit has passed, runs on to its end and its value is
// dropped without a word; one that throws gives none.
TEST(TimedCall, AValueInTimeOrNoneAfterTheLimit) {
  using namespace std::chrono_literals;
  using rez::terminal_control::call_with_time_limit;
  EXPECT_EQ(call_with_time_limit<int>([] { return 7; }, 3s), std::optional<int>(7));

  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  auto late = call_with_time_limit<int>(
      [finished] {
        std::this_thread::sleep_for(400ms);
        finished->store(true);
        return 8;
      },
      50ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(late, std::nullopt);
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 350ms * rez::testing::kTimeScale);
  EXPECT_FALSE(finished->load());
  for (int i = 0; i < 200 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load()) << "the late job ran to its end";

  EXPECT_EQ(call_with_time_limit<int>([]() -> int { throw std::runtime_error("vault down"); }, 1s), std::nullopt);
  for (int i = 0; i < 100 && rez::terminal_control::timed_calls_running().load() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rez::terminal_control::timed_calls_running().load(), 0);
}
