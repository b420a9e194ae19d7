#include "terminals/terminal_control/terminal_control.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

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
