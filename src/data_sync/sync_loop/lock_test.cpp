// A sync lock that another process holds (flock(1) standing in for a second
// syncing program), against the checkpoint loop in this process with a
// real projects root and git repository: every checkpoint it holds off is
// counted and nothing is committed, and once it goes the write that waited
// is committed with no further write to wake it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/env/env.hpp"
#include "base/testing/flock_holder.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/mod/state.hpp"
#include "data_sync/sync_loop/sync_loop.hpp"
#include "store/machine/machine.hpp"
#include "sync/git/git.hpp"

namespace rez::data_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool soon_true(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return test();
}

std::string head_of_lock(const fs::path& repo) {
  auto r = sync::git::exec_text(sync::git::GitCall(repo), {"rev-parse", "-q", "--verify", "HEAD"});
  return r ? *r : std::string();
}

bool recorded_lock(const fs::path& repo) {
  auto st = sync::git::exec_text(sync::git::GitCall(repo), {"status", "--porcelain"});
  return !head_of_lock(repo).empty() && st && st->empty();
}

TEST(DataSyncLock, CheckpointsAHeldSyncLockRefusesAreCountedAndTheWriteGoesInOnceItGoes) {
  rez::testing::TempDir root;
  rez::testing::write_file(root / "p1/rez.json", R"({"id":"p1","title":"P1"})");
  rez::testing::write_file(root / "p1/tasks/t1.md", "---\nid: t1\ntitle: one\n---\n");
  {
    auto db = store::machine::open_at_root(root.path());
    ASSERT_TRUE(db) << store::store_db::error_display(db.error());
    ASSERT_TRUE(store::store_db::put_setting(**db, "sync.enabled", "1"));
    ASSERT_TRUE(store::store_db::put_setting(**db, "sync.person", "Ann"));
  }
  rez::env::set_process("REZ_SYNC_DEBOUNCE_MS", "100");
  start(root.path());
  auto state = instance();
  ASSERT_TRUE(state);
  const fs::path p1 = root / "p1";
  ASSERT_TRUE(soon_true([&] { return recorded_lock(p1) && status("p1").state == "idle"; }, 30s)) << status("p1").state;

  rez::testing::FlockHolder holder(p1 / ".local/sync.lock", root / "lock-held");
  ASSERT_TRUE(holder.held()) << "flock did not take the lock";
  // A checkpoint at work when flock asked finished before it got the lock.
  const std::string before = head_of_lock(p1);
  const auto refused = state->checkpoints_refused.load();
  rez::testing::write_file(p1 / "tasks/t2.md", "---\nid: t2\ntitle: two\n---\n");
  note_change("p1");
  // Refused after the quiet time, then again at its retry.
  ASSERT_TRUE(soon_true([&] { return state->checkpoints_refused.load() >= refused + 2; }, 20s))
      << state->checkpoints_refused.load() - refused << " refused";
  EXPECT_EQ(head_of_lock(p1), before) << "committed while the sync lock was held";

  ASSERT_TRUE(holder.release()) << "flock did not run";
  EXPECT_TRUE(soon_true([&] { return head_of_lock(p1) != before && recorded_lock(p1); }, 20s))
      << "no commit after the release";
  stop(3s);
}

}  // namespace
}  // namespace rez::data_sync
