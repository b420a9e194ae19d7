// The sync lock between two holders in this process and against another
// process holding the same file with flock(1).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/testing/testing.hpp"
#include "sync/synclock/synclock.hpp"

namespace rez::sync::synclock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SyncLock, ExcludesOtherHoldersAndKeepsTheFile) {
  testing::TempDir t;
  auto first = acquire(t.path(), 0ms);
  ASSERT_TRUE(std::holds_alternative<SyncLock>(first));
  EXPECT_TRUE(fs::is_regular_file(t / ".local/sync.lock"));
  EXPECT_EQ(fs::file_size(t / ".local/sync.lock"), 0u);
  for (auto limit : {0ms, 50ms}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<Busy>(acquire(t.path(), limit)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
  }
  first = Busy{};  // drops the guard
  EXPECT_TRUE(std::holds_alternative<SyncLock>(acquire(t.path(), 0ms)));
  EXPECT_TRUE(fs::exists(t / ".local/sync.lock"));
}

TEST(SyncLock, KeepsContentAndWaitsForAnotherProcess) {
  testing::TempDir t;
  testing::write_file(t / ".local/sync.lock", "bytes");

  // flock(1) says when it holds the lock and lets go only once told to, so
  // neither step depends on how soon a loaded machine runs the other process.
  const fs::path held = t / "held", go = t / "go";
  std::thread holder([&] {
    testing::run_shell("flock " + (t / ".local/sync.lock").string() + " sh -c 'touch " + held.string() +
                       "; while [ ! -e " + go.string() + " ]; do sleep 0.02; done'");
  });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(held) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  if (!fs::exists(held)) {
    testing::write_file(go, "");
    holder.join();
    FAIL() << "flock(1) did not take the lock";
  }
  EXPECT_TRUE(std::holds_alternative<Busy>(acquire(t.path(), 50ms)));
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    testing::write_file(go, "");
  });
  auto later = acquire(t.path(), 20s);
  EXPECT_TRUE(std::holds_alternative<SyncLock>(later));
  EXPECT_TRUE(fs::exists(go)) << "taken while the other process still held it";
  release.join();
  holder.join();
  EXPECT_EQ(testing::read_file(t / ".local/sync.lock"), "bytes");
}

TEST(SyncLock, FailsWhenTheFolderCannotHoldIt) {
  testing::TempDir t;
  testing::write_file(t / ".local", "a file");
  auto r = acquire(t.path(), 1s);
  ASSERT_TRUE(std::holds_alternative<Failed>(r));
  EXPECT_FALSE(std::get<Failed>(r).error.empty());
}

}  // namespace
}  // namespace rez::sync::synclock
