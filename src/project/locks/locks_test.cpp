#include "project/locks/locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

namespace rez::locks {
namespace {
using namespace std::chrono_literals;

struct ShortWait {
  explicit ShortWait(std::chrono::milliseconds ms) : prev(set_wait_limit(ms)) {}
  ~ShortWait() { set_wait_limit(prev); }
  std::chrono::milliseconds prev;
};

TEST(WriteLock, SecondWriterWaitsForTheFirst) {
  testing::TempDir t;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto l = write_lock_waiting(t.path(), "", "workspace");
      ASSERT_EQ(l.kind(), WriteLock::Kind::Process);
      const int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(2ms);
      --inside;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(WriteLock, ReentryAndIndependentDocuments) {
  testing::TempDir t;
  auto outer = write_lock_waiting(t.path(), "p", "scope.json");
  EXPECT_EQ(outer.kind(), WriteLock::Kind::Process);
  // The same thread again: unlocked, the outer lock stays held.
  { EXPECT_EQ(write_lock_waiting(t.path(), "p", "scope.json").kind(), WriteLock::Kind::Unlocked); }
  std::thread other([&] {
    ShortWait w(50ms);
    EXPECT_TRUE(write_lock_waiting(t.path(), "p", "scope.json").refused());
    // Another document of the same project does not wait.
    EXPECT_EQ(write_lock_waiting(t.path(), "p", "plan.json").kind(), WriteLock::Kind::Process);
  });
  other.join();
}

TEST(WriteLock, EverySpellingOfTheRootIsOneLock) {
  testing::TempDir t;
  std::filesystem::create_directory(t / "r");
  std::filesystem::create_directory_symlink(t / "r", t / "link");
  auto outer = write_lock_waiting(t / "r", "p", "scope.json");
  ASSERT_EQ(outer.kind(), WriteLock::Kind::Process);
  for (const std::filesystem::path& spelling :
       {t / "r/", t / "r/./", t / "link", std::filesystem::relative(t / "r", std::filesystem::current_path())}) {
    EXPECT_EQ(write_lock_waiting(spelling, "p", "scope.json").kind(), WriteLock::Kind::Unlocked) << spelling;
    std::thread([&] {
      ShortWait w(20ms);
      EXPECT_TRUE(write_lock_waiting(spelling, "p", "scope.json").refused()) << spelling;
    }).join();
  }
}

// A wait that runs out refuses the write (it never writes unlocked) and
// says so in the log under "locks". Its 30 s are the monotonic clock's:
// moving the test's clock runs them out with no real wait.
TEST(WriteLock, WaitThatRunsOutRefuses) {
  testing::TempDir t;
  clock::ManualMonotonic mono;
  auto held = write_lock_waiting(t.path(), "", "workspace");
  std::string refusal;
  std::atomic<bool> done{false};
  std::thread late([&] {
    auto l = write_lock_waiting(t.path(), "", "workspace");
    EXPECT_EQ(l.kind(), WriteLock::Kind::Refused);
    refusal = l.refusal();
    done = true;
  });
  // Whenever the late writer took its deadline, a move of 30 s passes it.
  while (!done) {
    mono.advance(30000);
    std::this_thread::sleep_for(1ms);
  }
  late.join();
  const std::string expected = "waited 30s for the workspace write lock of " + t.path().string() +
                               " (another writer holds it); nothing was changed";
  EXPECT_EQ(refusal, expected);
  // The refusal is known by its form (as are the store folder's and the
  // changelog's), so a route can answer it as a conflict.
  EXPECT_TRUE(is_refusal(refusal));
  EXPECT_TRUE(is_refusal("waited 0s for the write lock of /r/p (another writer holds it); nothing was changed"));
  EXPECT_TRUE(is_refusal("waited 30s for the changelog write lock of p (another process holds it); nothing was changed"));
  EXPECT_FALSE(is_refusal("no such project: waited"));
  EXPECT_FALSE(is_refusal("waited for nothing"));
  bool logged = false;
  for (const auto& e : logs::ring_snapshot()) logged |= e.scope == "locks" && e.message == expected;
  EXPECT_TRUE(logged);
}

TEST(WriteLock, ProjectStoreFolderUsesItsFolderLock) {
  testing::TempDir t;
  std::filesystem::create_directories(t.path() / "p");
  std::ofstream(t.path() / "p" / "rez.json") << "{}";
  auto a = write_lock_waiting(t.path(), "p", "scope.json");
  EXPECT_EQ(a.kind(), WriteLock::Kind::Folder);
  std::thread other([&] {
    ShortWait w(50ms);
    // Every document of the project shares the folder's lock.
    auto b = write_lock_waiting(t.path(), "p", "plan.json");
    EXPECT_TRUE(b.refused());
  });
  other.join();
}

TEST(WriteLock, IdleEntriesArePrunedPastTheLimit) {
  testing::TempDir t;
  struct Capacity {
    std::size_t prev = set_table_capacity(16);
    ~Capacity() { set_table_capacity(prev); }
  } capacity;
  auto held = write_lock_waiting(t.path(), "keep", "x");
  for (int i = 0; i < 40; ++i) (void)write_lock_waiting(t.path(), "p" + std::to_string(i), "x");
  EXPECT_LE(table_size(), 17u + 1);
  std::thread other([&] {
    ShortWait w(20ms);
    EXPECT_TRUE(write_lock_waiting(t.path(), "keep", "x").refused());  // the held key survived
  });
  other.join();
}

}  // namespace
}  // namespace rez::locks
