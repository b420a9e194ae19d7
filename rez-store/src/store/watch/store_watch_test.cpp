#include "store/watch/store_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/testing/testing.hpp"
#include "store/atomic/atomic.hpp"

using namespace rez::store;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
struct Collected {
  std::mutex m;
  std::vector<store_watch::Change> changes;
  std::vector<store_watch::Change> take() {
    std::lock_guard lk(m);
    return std::exchange(changes, {});
  }
};

// Waits (at most a few seconds) until a change for rel arrives, of the
// given kind when one is named.
std::optional<store_watch::Change> wait_for(Collected& c, const std::string& rel,
                                            std::optional<watch::Observation::Kind> kind = std::nullopt) {
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(c.m);
      for (auto& ch : c.changes)
        if (ch.rel == rel && (!kind || ch.observation.kind == *kind)) return ch;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}
}  // namespace

TEST(StoreWatcher, ReportsOutsideChangesAndNotTheStoresOwnWrites) {
  rez::testing::TempDir t;
  rez::testing::write_file(t / "p/rez.json", "{}");
  fs::create_directories(t / "p/tasks");
  Collected got;
  std::atomic<bool> stop{false};
  std::promise<void> watching;
  std::jthread th([&] {
    store_watch::run(
        t.path(), [&] { return stop.load(); },
        [&](const std::vector<store_watch::Change>& batch) {
          std::lock_guard lk(got.m);
          got.changes.insert(got.changes.end(), batch.begin(), batch.end());
        },
        {}, [&] { watching.set_value(); });
  });
  struct Stopper {
    std::atomic<bool>& stop;
    ~Stopper() { stop = true; }
  } stopper{stop};
  ASSERT_EQ(watching.get_future().wait_for(10s), std::future_status::ready);

  ASSERT_TRUE(atomic::write_one(t / "p/tasks/own.md", "---\nid: own\n---\n"));
  rez::testing::write_file(t / "p/tasks/outside.md", "---\nid: outside\n---\n");
  auto ch = wait_for(got, "tasks/outside.md");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->project, "p");
  EXPECT_EQ(ch->kind, (watch::PathKind{watch::PathKind::Kind::Task, "outside", ""}));
  EXPECT_EQ(ch->observation.kind, watch::Observation::Kind::Changed);
  // A new folder's files are seen, written before its watch is set or after.
  fs::create_directories(t / "p/records/ideas");
  rez::testing::write_file(t / "p/records/ideas/r1.md", "---\nid: r1\n---\n");
  ASSERT_TRUE(wait_for(got, "records/ideas/r1.md"));
  fs::remove(t / "p/tasks/outside.md");
  EXPECT_TRUE(wait_for(got, "tasks/outside.md", watch::Observation::Kind::Removed));
  stop = true;
  th.join();

  bool removed = false;
  for (auto& c : got.take()) {
    EXPECT_NE(c.rel, "tasks/own.md");
    if (c.rel == "tasks/outside.md" && c.observation.kind == watch::Observation::Kind::Removed) removed = true;
  }
  EXPECT_TRUE(removed);
}
