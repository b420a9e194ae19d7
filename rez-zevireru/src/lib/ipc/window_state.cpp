/*
 * Keeps what the window's set-up settled and builds a State from it for each call. begin_setup,
 * settle and current_state share one slot under a mutex, and current_state blocks on its condition
 * variable only between a begun set-up and its settling. Mode and took-over flag are read after
 * that wait, so a set-up must store them before it calls settle.
 */
#include "lib/ipc/window_state.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "control/state/mode.hpp"

namespace rez::ipc {

namespace {

struct Slot {
  std::mutex m;
  std::condition_variable cv;
  bool begun = false;
  std::optional<Settled> settled;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::atomic<bool> g_took_over{false};

Mode from_process(mode::ProcessMode m) {
  switch (m) {
    case mode::ProcessMode::Attached:
      return Mode::attached;
    case mode::ProcessMode::Headless:
      return Mode::headless;
    case mode::ProcessMode::Desktop:
      break;
  }
  return Mode::desktop;
}

}  // namespace

void begin_setup() {
  std::lock_guard lock(slot().m);
  slot().begun = true;
}

void settle(const Settled& s) {
  {
    std::lock_guard lock(slot().m);
    slot().settled = s;
  }
  slot().cv.notify_all();
}

void set_took_over() { g_took_over.store(true); }

State current_state() {
  State st = state_from_environment();
  {
    std::unique_lock lock(slot().m);
    // The predicate is tested before sleeping, so a settle that came earlier is not missed.
    slot().cv.wait(lock, [] { return !slot().begun || slot().settled.has_value(); });
    if (slot().settled) {
      st.port = slot().settled->port;
      st.withhold_token = slot().settled->withhold_token;
      // An empty root leaves the one from the environment in place.
      if (!slot().settled->root.empty()) st.root = slot().settled->root;
    }
  }
  st.mode = from_process(mode::get());
  st.took_over = g_took_over.load();
  return st;
}

void reset_for_test() {
  {
    std::lock_guard lock(slot().m);
    slot().begun = false;
    slot().settled.reset();
  }
  slot().cv.notify_all();
  g_took_over.store(false);
}

}  // namespace rez::ipc
