#include "store/lock/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing/testing.hpp"
#include "store/text/rezdev_runner.hpp"

using namespace rez::store::lock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FolderLock, ReentrantOnOneThreadAndExclusiveAcrossThreads) {
  rez::testing::TempDir t;
  fs::path folder = t / "p";
  auto first = acquire(folder, 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), FolderLock::Kind::File);
  EXPECT_TRUE(fs::is_regular_file(folder / ".local/lock"));
  {
    auto again = acquire(folder, 0s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind(), FolderLock::Kind::Reentrant);
  }
  // Still held after the re-entrant guard went: another thread times out.
  std::string text;
  std::thread([&] {
    auto r = acquire(fs::path(t.path().string() + "//p"), 50ms);  // same folder, doubled separator
    ASSERT_FALSE(r);
    text = r.error().text();
  }).join();
  EXPECT_EQ(text, "waited 0s for the write lock of " + t.path().string() + "//p (another writer holds it); nothing was changed");

  // A waiting thread gets the lock soon after the release.
  std::atomic<bool> got{false};
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    auto r = acquire(folder, 5s);
    waited = std::chrono::steady_clock::now() - start;
    got = r.has_value();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  {
    auto gone = std::move(*first);
  }
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_LT(waited, 1s);
  EXPECT_TRUE(fs::is_regular_file(folder / ".local/lock"));  // the lock file stays
}

TEST(FolderLock, EverySpellingOfAFolderIsOneLock) {
  rez::testing::TempDir t;
  const fs::path folder = fs::canonical(t.path()) / "rr" / "p1";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder.parent_path(), t / "link");
  const fs::path spellings[] = {
      fs::relative(folder, fs::current_path()),  // as a relative --root gives it
      folder.string() + "/",
      folder.parent_path() / "." / ".." / "rr" / "p1",
      t / "link" / "p1",
  };
  auto held = acquire(folder, 1s);
  ASSERT_TRUE(held);
  for (const auto& s : spellings) {
    // The holder's own thread takes it again at once...
    auto again = acquire(s, 0s);
    ASSERT_TRUE(again) << s << ": " << again.error().text();
    EXPECT_EQ(again->kind(), FolderLock::Kind::Reentrant) << s;
    EXPECT_EQ(again->folder(), folder) << s;
    // ...and another thread waits for the same lock.
    bool other = true;
    std::thread([&] { other = acquire(s, 20ms).has_value(); }).join();
    EXPECT_FALSE(other) << s;
  }
}

TEST(FolderLock, FileInTheWayOfLocalIsAnIoErrorAndFreesTheLock) {
  rez::testing::TempDir t;
  fs::path folder = t / "p";
  rez::testing::write_file(folder / ".local", "x");
  auto r = acquire(folder, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("project lock: ", 0), 0u) << r.error().text();
  fs::remove(folder / ".local");
  std::thread([&] { EXPECT_TRUE(acquire(folder, 0s)); }).join();  // in-process lock was released
}

TEST(FolderLock, RegistryDropsUnusedEntriesWhenLarge) {
  // The pruning at a capacity of 16 is the pruning at the real one.
  constexpr std::size_t kCapacity = 16;
  rez::store::lock::set_registry_capacity(kCapacity);
  struct Restore {
    ~Restore() { rez::store::lock::set_registry_capacity(0); }
  } restore;
  rez::testing::TempDir t;
  auto keep = acquire(t / "keep", 1s);
  ASSERT_TRUE(keep);
  for (std::size_t i = 0; i < kCapacity + 2; ++i) ASSERT_TRUE(acquire(t / ("f" + std::to_string(i)), 1s));
  EXPECT_LE(registry_size(), kCapacity + 2);
  ASSERT_TRUE(acquire(t / "one-more", 1s));
  EXPECT_LT(registry_size(), 10u);  // only entries still in use, or made after the prune, remain
}

TEST(FolderLock, AnotherProcessHoldingTheLockMakesUsWaitThenFail) {
  rez::testing::TempDir t;
  fs::path folder = t / "p";
  ASSERT_TRUE(rez::store::testing::rezdev_built());
  rez::store::testing::LockHolder holder(folder);
  ASSERT_TRUE(holder.held());
  auto start = std::chrono::steady_clock::now();
  auto r = acquire(folder, 1s);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "waited 1s for the write lock of " + folder.string() +
                                  " (another writer holds it); nothing was changed");
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 1s + 200ms);
  holder.release();
  // The dead holder's lock is gone with its process.
  EXPECT_TRUE(acquire(folder, 1s));
}
