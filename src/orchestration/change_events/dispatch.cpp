// The thread "change-dispatch": claims due outbox rows under a lease, sends
// each through its rule's target, retries with back-off and records every
// attempt as a delivery row; prunes old rows once an hour.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "orchestration/change_events/change_events.hpp"
#include "orchestration/change_events/store.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"
#include "store/machine/machine.hpp"

namespace rez::change_events {

namespace {

// Sends queued change events from the outbox and books what came of them. The thread begun by
// start_dispatcher loops over dispatch_turn, which runs one dispatch_pass and, when an hour has
// gone, a prune, then returns how long to sleep. The clock and the sender come in through
// DispatchWorld, so a pass can run without real time or network. The thread and its wakers share
// only the slot's flags under its mutex; the work itself lives in database rows, where a claim
// that is never settled falls due again.
constexpr std::int64_t kLeaseMs = 60'000;
constexpr std::int64_t kBackoffMs[] = {1'000, 4'000, 16'000, 60'000};
constexpr std::int64_t kMaxAttempts = 5;
constexpr std::int64_t kHourMs = 3'600'000;
// Seven days: 7 * 86'400'000 ms.
constexpr std::int64_t kKeepMs = 604'800'000;

struct DispatcherSlot {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  // Set by a waker and cleared by the thread, so a wake that comes while a turn is running is not
  // lost.
  bool woken = false;
};
DispatcherSlot& dispatcher_slot() {
  static DispatcherSlot s;
  return s;
}

// Reads the id back out of the stored payload, under the keys that payload() wrote. Text that is
// not JSON, or has no string id, gives an empty id, and the delivery row is still written.
std::string event_id_dispatch(const std::string& payload_text) {
  auto v = json::parse(payload_text);
  if (!v) return {};
  const auto* ev = v->find("event");
  const auto* id = ev ? ev->find("id") : nullptr;
  return id && id->is_string() ? id->as_string() : std::string();
}

}  // namespace

DispatchWorld real_world() { return DispatchWorld{&clock::now_unix_ms, &deliver}; }

// Handles at most 50 due rows and returns the milliseconds until the next look. An exception from
// the sender leaves the pass at once, with the current row still claimed.
std::int64_t dispatch_pass(const fs::path& root, std::int64_t pass_start, const DispatchWorld& world) {
  namespace sdb = store::store_db;
  auto db = open_store_if_present(root);
  if (!db) return kHourMs;
  auto due = sdb::due_outbox(*db, pass_start, 50);
  if (due) {
    for (const auto& row : *due) {
      auto claimed = sdb::claim_outbox(*db, row.id, pass_start, pass_start + kLeaseMs);
      if (!claimed || !*claimed) continue;
      // The row was read before the claim, and the claim itself counts the attempt in the
      // database, hence the one added here.
      const std::int64_t attempt = row.attempts + 1;
      const std::string event_id = event_id_dispatch(row.payload);
      auto rule = load_rule(root, row.rule_id);
      if (!rule) continue;  // left claimed: the lease brings it back
      // A rule that is gone or disabled ends the row for good, without a send or a retry.
      if (!*rule || !(*rule)->enabled) {
        (void)sdb::set_outbox_state(*db, row.id, "failed", pass_start);
        (void)sdb::insert_delivery(*db, row.id, event_id, row.rule_id, stamp_ms(world.now_ms()), "error",
                                   std::nullopt,
                                   std::string("the rule was removed or switched off before this was sent"),
                                   std::nullopt);
        continue;
      }
      auto body = json::parse(row.payload);
      const auto started = std::chrono::steady_clock::now();
      // A payload that does not parse becomes an ordinary send error, so it goes through the same
      // retries and has no HTTP status.
      Sent sent = body ? world.send((*rule)->target, *body) : Sent(fail("the queued payload is not JSON"));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              started)
                            .count();
      // Keeps the finish from falling before the pass began if the wall clock is set back; the
      // duration comes from the steady clock instead.
      const std::int64_t finish = std::max(world.now_ms(), pass_start);
      const std::string at = stamp_ms(finish);
      // Attempts 1 to 4 that fail wait 1, 4, 16 and 60 s, counted from the finish; attempt 5 is
      // not below kMaxAttempts and fails the row.
      if (sent) {
        (void)sdb::set_outbox_state(*db, row.id, "delivered", finish);
        (void)sdb::insert_delivery(*db, row.id, event_id, row.rule_id, at, "ok", *sent, std::nullopt, took);
      } else if (attempt < kMaxAttempts) {
        (void)sdb::set_outbox_state(*db, row.id, "queued",
                                    finish + kBackoffMs[std::clamp<std::int64_t>(attempt, 1, 4) - 1]);
        (void)sdb::insert_delivery(*db, row.id, event_id, row.rule_id, at, "retry",
                                   http_status_of(sent.error().message), sent.error().message, took);
      } else {
        (void)sdb::set_outbox_state(*db, row.id, "failed", finish);
        (void)sdb::insert_delivery(*db, row.id, event_id, row.rule_id, at, "error",
                                   http_status_of(sent.error().message), sent.error().message, took);
      }
    }
  }
  // Asked after the loop, so retries just scheduled count. A due time already past gives a
  // negative difference, which the clamp raises to 50 ms.
  auto next = sdb::next_outbox_due(*db);
  if (!next || !*next) return kHourMs;
  return std::clamp<std::int64_t>(**next - world.now_ms(), 50, kHourMs);
}

std::int64_t dispatch_turn(const fs::path& root, const DispatchWorld& world, std::int64_t& last_prune) {
  // Nothing may escape from here: an exception leaving the thread's function would end the
  // process.
  try {
    const std::int64_t start = world.now_ms();
    const std::int64_t sleep_ms = dispatch_pass(root, start, world);
    if (start - last_prune >= kHourMs) {
      // Moved on before the prune runs, so a prune that fails is tried again after an hour and not
      // on the next turn.
      last_prune = start;
      if (auto db = open_store_if_present(root)) {
        const std::int64_t cutoff = start - kKeepMs;
        if (auto pruned = store::store_db::prune_change_log(*db, stamp_ms(cutoff), cutoff); !pruned)
          logs::warn("db-trigger", "pruning old deliveries failed: " + store::store_db::error_display(pruned.error()));
      }
    }
    return sleep_ms;
  } catch (const std::exception& e) {
    logs::warn("db-trigger", std::string("a dispatch pass failed: ") + e.what());
  } catch (...) {
    logs::warn("db-trigger", "a dispatch pass failed");
  }
  // The rows the failed pass did not reach are still due: look again soon
  // rather than after the hour a quiet outbox would give.
  return kBackoffMs[0];
}

void start_dispatcher(const fs::path& root) {
  auto& s = dispatcher_slot();
  {
    std::lock_guard lk(s.m);
    // Later calls do nothing, even with another root: the first one is kept.
    if (s.started) return;
    s.started = true;
  }
  try {
    runtime_threads::start_thread("change-dispatch", [root] {
      // Linux allows 15 characters in a thread name, and this one has exactly 15.
      pthread_setname_np(pthread_self(), "change-dispatch");
      auto& slot = dispatcher_slot();
      const DispatchWorld world = real_world();
      // Counts as a prune just done, so the first real one comes an hour or more after the start.
      std::int64_t last_prune = world.now_ms();
      for (;;) {
        const std::int64_t sleep_ms = dispatch_turn(root, world, last_prune);
        std::unique_lock lk(slot.m);
        // The predicate is tested before waiting, so a wake during the turn starts the next one at
        // once; several wakes merge into one.
        slot.cv.wait_for(lk, std::chrono::milliseconds(sleep_ms), [&] { return slot.woken; });
        slot.woken = false;
      }
    });
  } catch (const std::exception& e) {
    logs::warn("db-trigger", std::string("could not start the dispatcher: ") + e.what());
  }
}

void wake_dispatcher() {
  auto& s = dispatcher_slot();
  {
    std::lock_guard lk(s.m);
    // Before the start there is nobody to wake, and the thread's first turn looks at the outbox
    // without waiting.
    if (!s.started) return;
    s.woken = true;
  }
  s.cv.notify_all();
}

}  // namespace rez::change_events
