// The two data-sync loops are supervised loops of the runtime: a fault that
// ends a run of one (outside a pass's own catch) has it started again after
// its back-off, and the health route's loop row counts the restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "app/control_plane/in_process.hpp"
#include "data_sync/mod/state.hpp"
#include "data_sync/sync_loop/sync_loop.hpp"

namespace rez::data_sync {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_restart_faults{0};  // faults still to throw
std::atomic<int> g_restart_calls{0};
std::string g_restart_step;            // the step that faults

void throw_at_restart_step(std::string_view step) {
  if (step != g_restart_step) return;
  ++g_restart_calls;
  if (g_restart_faults.fetch_sub(1) > 0) throw std::runtime_error("a fault put between the passes");
}

// The loop row of the health answer by name; null when there is none.
json::Value loop_row(const control_plane::InProcess& plane, std::string_view name) {
  auto health = plane.call("GET", "/api/health");
  EXPECT_EQ(health.status, 200) << health.body;
  const auto doc = health.json();
  const auto* rows = doc.find("loops");
  if (!rows || !rows->is_array()) return {};
  for (const auto& row : rows->as_array())
    if (const auto* n = row.find("name"); n && n->is_string() && n->as_string() == name) return row;
  return {};
}

bool wait_until(const std::function<bool()>& test) {
  for (int i = 0; i < 600; ++i) {
    if (test()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return test();
}

TEST(DataSyncRestart, AFaultOutsideAPassRestartsTheLoopAndHealthCountsIt) {
  clock::ManualMonotonic mono;
  control_plane::InProcess plane;
  start(plane.root());
  auto state = instance();
  ASSERT_TRUE(state);
  struct Case {
    const char* step;
    const char* row;
    Bell DataSync::*bell;
  } cases[] = {
      {"checkpoint loop", "data-sync", &DataSync::checkpoint_bell},
      {"sync loop", "data-sync-loop", &DataSync::loop_bell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_TRUE(wait_until([&] { return !loop_row(plane, c.row).is_null(); }));
    const auto restarts = [&] {
      const auto row = loop_row(plane, c.row);
      const auto* n = row.find("restarts");
      return n && n->kind() == json::Kind::Uint ? n->as_uint() : std::uint64_t{0};
    };
    const auto state_of = [&] {
      const auto row = loop_row(plane, c.row);
      const auto* s = row.find("state");
      return s && s->is_string() ? s->as_string() : std::string();
    };
    const auto before = restarts();
    g_restart_step = c.step;
    g_restart_calls = 0;
    g_restart_faults = 1;
    state->loop_fault_hook.store(&throw_at_restart_step);
    ((*state).*(c.bell)).ring();  // the next pass boundary comes now, not after the idle wait

    // The run ended: the row says so while the supervisor waits its back-off
    // on the monotonic clock.
    ASSERT_TRUE(wait_until([&] { return state_of() == "failed"; }))
        << json::write(loop_row(plane, c.row)) << ", the step came " << g_restart_calls.load() << " times";
    EXPECT_EQ(restarts(), before);
    // The row says "failed" just before the back-off's timer is set: the
    // clock moves once the timer is there, or the move is missed.
    ASSERT_TRUE(wait_until([&] { return mono.waiting() > 0; }));
    mono.advance(1000);
    ASSERT_TRUE(wait_until([&] { return restarts() == before + 1 && state_of() == "running"; }))
        << json::write(loop_row(plane, c.row));
    // The new run goes through its passes again. The count is read before
    // the ring: the pass the ring wakes may reach the step at once, and
    // under the manual clock no later pass comes without another ring.
    const int calls = g_restart_calls.load();
    ((*state).*(c.bell)).ring();
    EXPECT_TRUE(wait_until([&] { return g_restart_calls.load() > calls; }));
    state->loop_fault_hook.store(nullptr);
  }
}

}  // namespace
}  // namespace rez::data_sync
