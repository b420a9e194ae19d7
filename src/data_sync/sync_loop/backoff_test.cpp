// The sync loop's back-off is the monotonic clock's: a folder target whose
// drive is gone fails its turn, and under a test's ManualMonotonic the turn
// is tried again once the clock has moved past the back-off (30 s at
// first), with no real wait. A real projects root, git repository and
// folder target, the loop in this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/mod/state.hpp"
#include "data_sync/sync_loop/sync_loop.hpp"
#include "store/machine/machine.hpp"
#include "sync/targets/targets.hpp"

namespace rez::data_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<int> g_backoff_turns{0};

void count_backoff_turns(std::string_view step) {
  if (step == "turn") ++g_backoff_turns;
}

bool holds_within(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return test();
}

TEST(DataSyncBackoff, AFailingTargetIsTriedAgainOnceTheClockPassesItsBackoff) {
  clock::ManualMonotonic mono;
  rez::testing::TempDir root, shared;
  rez::testing::write_file(root / "p1/rez.json", R"({"id":"p1","title":"P1"})");
  rez::testing::write_file(root / "p1/tasks/t1.md", "---\nid: t1\ntitle: one\n---\n");
  std::string target_id;
  {
    auto db = store::machine::open_at_root(root.path());
    ASSERT_TRUE(db) << store::store_db::error_display(db.error());
    ASSERT_TRUE(store::store_db::put_setting(**db, "sync.enabled", "1"));
    ASSERT_TRUE(store::store_db::put_setting(**db, "sync.person", "Ann"));
    auto device = store::machine::device_id(**db);
    ASSERT_TRUE(device) << store::store_db::error_display(device.error());
    sync::targets::TargetInput usb;
    usb.kind = "folder";
    usb.name = "usb";
    usb.location = (shared / "usb").string();
    usb.create = true;
    auto added = sync::targets::add_target(**db, *device, usb);
    ASSERT_TRUE(added) << added.error();
    target_id = added->id;
  }
  fs::remove_all(shared / "usb");  // the drive is gone
  start(root.path());
  auto state = instance();
  ASSERT_TRUE(state);
  state->fault_hook.store(&count_backoff_turns);
  request_sync(SyncRequest{SyncRequest::Kind::SyncNow, {}, "p1", {}});
  ASSERT_TRUE(holds_within(
      [&] {
        auto st = pair_status(target_id, "p1");
        return st && st->state != "ok" && loop_view().running.empty();
      },
      10s))
      << "no failed turn";
  const int failed = g_backoff_turns.load();

  // Moved on in steps of the first back-off: the turn comes again at once.
  bool again = false;
  for (int step = 0; step < 10 && !again; ++step) {
    mono.advance(30000);
    again = holds_within([&] { return g_backoff_turns.load() > failed; }, 1s);
  }
  EXPECT_TRUE(again) << "not tried again within 300 s of the clock: " << pair_status(target_id, "p1")->message;
  state->fault_hook.store(nullptr);
  stop(1s);
}

}  // namespace
}  // namespace rez::data_sync
