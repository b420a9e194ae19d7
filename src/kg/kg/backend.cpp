/*
 * Keeps one process-wide set of coordination state and gives each part of it a small function of
 * its own. A reader fetches the client under a shared lock, while installing one fills the slot
 * and runs the hook under the exclusive lock. Releasing the hold bumps a counter and wakes those
 * who wait for it to move, and an opener blocks on a second condition variable while a start-up
 * decision is pending. The queue and the worker slot have their own locks, so none of these
 * concerns blocks another.
 */
#include "kg/kg/backend.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace rez::kg {

namespace {

struct Backend {
  std::shared_mutex slot_mu;
  std::shared_ptr<zavava::ZavavaClient> client;
  std::function<void()> follow_up;
  std::mutex start_mu;
  std::condition_variable started;
  bool starting = false;
  // The hold and its wake count.
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool hold = false;
  std::atomic<std::uint64_t> wakes{0};
  std::mutex queue_mu;
  std::vector<std::string> queued;
  std::mutex worker_mu;
  bool worker_taken = false, worker_closed = false;
};

Backend& backend() {
  static Backend b;
  return b;
}

}  // namespace

std::shared_ptr<zavava::ZavavaClient> zavava_client() {
  auto& b = backend();
  std::shared_lock lock(b.slot_mu);
  return b.client;
}

bool install_zavava(std::shared_ptr<zavava::ZavavaClient> client) {
  auto& b = backend();
  std::unique_lock lock(b.slot_mu);
  // A null client is refused too, so the slot stays open for a later real one.
  if (b.client || !client) return false;
  b.client = std::move(client);
  if (b.follow_up) b.follow_up();
  return true;
}

void on_zavava_installed(std::function<void()> follow_up) {
  auto& b = backend();
  std::unique_lock lock(b.slot_mu);
  b.follow_up = std::move(follow_up);
}

void set_hold() {
  auto& b = backend();
  std::lock_guard lock(b.hold_mu);
  b.hold = true;
}

bool is_held() {
  auto& b = backend();
  std::lock_guard lock(b.hold_mu);
  return b.hold;
}

void release_hold() {
  auto& b = backend();
  {
    // Counted under the waiters' lock: a waiter between reading the count
    // and waiting sees it move.
    std::lock_guard lock(b.hold_mu);
    b.hold = false;
    b.wakes.fetch_add(1);
  }
  b.hold_cv.notify_all();
}

std::uint64_t hold_wakes() { return backend().wakes.load(); }

bool wait_hold_wake(std::uint64_t seen, std::chrono::milliseconds limit) {
  auto& b = backend();
  std::unique_lock lock(b.hold_mu);
  // The wait is on the count, not on the flag: a hold set again right after a release still lets
  // the waiter through.
  return b.hold_cv.wait_for(lock, limit, [&] { return b.wakes.load() != seen; });
}

void queue_entry(std::string entry) {
  auto& b = backend();
  std::lock_guard lock(b.queue_mu);
  b.queued.push_back(std::move(entry));
}

std::vector<std::string> take_queued() {
  auto& b = backend();
  std::lock_guard lock(b.queue_mu);
  // Leaves an empty vector behind under the lock, so an entry queued later belongs to the next
  // take.
  return std::exchange(b.queued, {});
}

bool ensure_worker(const std::function<void()>& start) {
  auto& b = backend();
  std::lock_guard lock(b.worker_mu);
  if (b.worker_closed || b.worker_taken) return false;
  b.worker_taken = true;
  // Runs with the worker lock held, so `start` must not call back into the worker slot functions.
  // An empty function still takes the slot.
  if (start) start();
  return true;
}

void close_worker_slot() {
  auto& b = backend();
  std::lock_guard lock(b.worker_mu);
  b.worker_closed = true;
}

void arm_decision() {
  auto& b = backend();
  std::lock_guard lock(b.start_mu);
  b.starting = true;
}

void mark_decided() {
  auto& b = backend();
  {
    std::lock_guard lock(b.start_mu);
    b.starting = false;
  }
  b.started.notify_all();
}

Status wait_started(std::chrono::milliseconds limit) {
  auto& b = backend();
  std::unique_lock lock(b.start_mu);
  // Returns at once when no decision was ever armed, since `starting` begins as false.
  if (b.started.wait_for(lock, limit, [&] { return !b.starting; })) return {};
  return fail("the graph daemon is not running: it is starting; ask again in a few seconds");
}

void reset_backend_for_tests() {
  auto& b = backend();
  {
    std::unique_lock lock(b.slot_mu);
    b.client.reset();
  }
  {
    std::lock_guard lock(b.hold_mu);
    // The wake count is left as it is, so it never goes backwards.
    b.hold = false;
  }
  {
    std::lock_guard lock(b.queue_mu);
    b.queued.clear();
  }
  {
    std::lock_guard lock(b.worker_mu);
    b.worker_taken = b.worker_closed = false;
  }
  mark_decided();
}

}  // namespace rez::kg
