// Faults driven on purpose into each thread of the data-sync loop, through
// the state's fault hook, in this process: a real projects root with its
// machine database, a real git repository and a folder target on disk.
// Each thread counts and logs the fault under "sync" and goes on (the
// notifier starts again); the process goes on too, and the work the fault
// interrupted is done afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/env/env.hpp"
#include "base/fault/fault.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/mod/mod.hpp"
#include "data_sync/mod/state.hpp"
#include "data_sync/sync_loop/sync_loop.hpp"
#include "service/logs/logs.hpp"
#include "store/machine/machine.hpp"
#include "sync/git/git.hpp"
#include "sync/targets/targets.hpp"

namespace rez::data_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 6> kSteps = {"checkpoint", "checkpoint pass", "loop turn",
                                                    "turn",       "notifier",        "close sync"};
std::array<std::atomic<int>, kSteps.size()> g_armed{};  // faults still to throw, per step
std::array<std::atomic<int>, kSteps.size()> g_calls{};  // times each step began

std::size_t step_index(std::string_view step) {
  for (std::size_t i = 0; i < kSteps.size(); ++i)
    if (kSteps[i] == step) return i;
  ADD_FAILURE() << "a step the test does not know: " << step;
  return 0;
}

void throw_when_armed(std::string_view step) {
  const auto i = step_index(step);
  ++g_calls[i];
  int left = g_armed[i].load();
  while (left > 0 && !g_armed[i].compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) throw std::runtime_error("a fault put into the " + std::string(step));
}

void arm(std::string_view step, int n) { g_armed[step_index(step)] = n; }
int left(std::string_view step) { return g_armed[step_index(step)].load(); }

bool wait_for_faults(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (test()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return test();
}

std::string git_text_faults(const fs::path& repo, const std::vector<std::string>& args) {
  auto r = sync::git::exec_text(sync::git::GitCall(repo), args);
  return r ? *r : std::string();
}

bool recorded_faults(const fs::path& repo) {
  if (git_text_faults(repo, {"rev-parse", "-q", "--verify", "HEAD"}).empty()) return false;
  auto st = sync::git::exec_text(sync::git::GitCall(repo), {"status", "--porcelain"});
  return st && st->empty();
}

// The error rows under "sync" whose message holds the text.
int sync_errors_with(std::string_view text) {
  int n = 0;
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == "sync" && e.level == logs::Level::Error && e.message.find(text) != std::string::npos) ++n;
  return n;
}

TEST(DataSyncFaults, EveryThreadOutlivesAFaultInsideIt) {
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
  rez::env::set_process("REZ_SYNC_DEBOUNCE_MS", "100");

  // Every thread's step faults once or twice before it may go through.
  arm("checkpoint pass", 2);
  arm("checkpoint", 1);
  arm("loop turn", 2);
  arm("turn", 1);
  arm("notifier", 1);
  start(root.path());
  auto state = instance();
  ASSERT_TRUE(state);
  state->fault_hook.store(&throw_when_armed);
  const fs::path p1 = root / "p1";

  // The checkpoint thread: two passes and the project's first checkpoint
  // fault; the project is still checkpointed after its quiet time, and so
  // is its next write.
  ASSERT_TRUE(wait_for_faults(
      [&] {
        return left("checkpoint pass") == 0 && left("checkpoint") == 0 && recorded_faults(p1) && status("p1").state == "idle";
      },
      30s))
      << "checkpoint faults left: " << left("checkpoint pass") << "+" << left("checkpoint") << ", p1 "
      << status("p1").state;
  EXPECT_EQ(fault::count("sync checkpoint pass"), 2u);
  EXPECT_EQ(fault::count("sync checkpoint"), 1u);
  EXPECT_EQ(sync_errors_with("the checkpoint thread stopped unexpectedly in one pass; it goes on"), 2);
  EXPECT_EQ(sync_errors_with("p1: the checkpoint panicked; it is tried again after the quiet time"), 1);
  rez::testing::write_file(p1 / "tasks/t3.md", "---\nid: t3\ntitle: three\n---\n");
  note_change("p1");
  ASSERT_TRUE(wait_for_faults(
      [&] { return recorded_faults(p1) && status("p1").lastCommit == git_text_faults(p1, {"rev-parse", "HEAD"}); }, 10s))
      << status("p1").state;

  // The loop thread: two of its turns fault, then the pair's own turn. The
  // pair is finished as a failure and not left running: the next request
  // syncs it.
  ASSERT_TRUE(wait_for_faults([&] { return left("loop turn") == 0 && left("turn") == 0; }, 30s));
  ASSERT_TRUE(wait_for_faults(
      [&] {
        auto st = pair_status(target_id, "p1");
        return st && st->state == "error";
      },
      10s));
  EXPECT_NE(pair_status(target_id, "p1")->message.find("the sync stopped unexpectedly: a fault put into the turn"),
            std::string::npos)
      << pair_status(target_id, "p1")->message;
  EXPECT_TRUE(loop_view().running.empty());
  EXPECT_EQ(fault::count("sync loop"), 2u);
  EXPECT_EQ(fault::count("sync turn"), 1u);
  EXPECT_EQ(sync_errors_with("the sync loop stopped unexpectedly in one turn; it goes on"), 2);
  request_sync(SyncRequest{SyncRequest::Kind::SyncNow, {}, "p1", {}});
  ASSERT_TRUE(wait_for_faults(
      [&] {
        auto st = pair_status(target_id, "p1");
        return st && st->state == "ok" && st->pushed;
      },
      30s))
      << (pair_status(target_id, "p1") ? pair_status(target_id, "p1")->message : "no turn");
  EXPECT_EQ(git_text_faults(shared / "usb/repos/p1.git", {"rev-parse", "main"}), git_text_faults(p1, {"rev-parse", "HEAD"}));

  // The target's notifier: it faults once, says so and listens again.
  ASSERT_TRUE(wait_for_faults([&] { return left("notifier") == 0; }, 15s));
  const int opened = g_calls[step_index("notifier")].load();
  EXPECT_TRUE(wait_for_faults([&] { return g_calls[step_index("notifier")].load() > opened; }, 15s))
      << "the notifier did not start again";
  EXPECT_EQ(fault::count("sync notifier"), 1u);
  EXPECT_EQ(sync_errors_with("the notifier of usb stopped unexpectedly"), 1);

  // The close sync faults: stop still comes back and ends both threads,
  // and the write that waited is committed by the close checkpoint.
  rez::testing::write_file(p1 / "tasks/t2.md", "---\nid: t2\ntitle: two\n---\n");
  note_change("p1");
  arm("close sync", 1);
  stop(3s);
  EXPECT_EQ(left("close sync"), 0);
  EXPECT_EQ(fault::count("sync close"), 1u);
  EXPECT_EQ(sync_errors_with("the last sync before closing stopped unexpectedly"), 1);
  EXPECT_TRUE(recorded_faults(p1)) << git_text_faults(p1, {"status", "--porcelain"});
}

}  // namespace
}  // namespace rez::data_sync
