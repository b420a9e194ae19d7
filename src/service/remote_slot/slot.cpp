/*
 * Keeps the process's single remote listener in a heap slot that is never freed. Filling and
 * emptying it both happen under one mutex and raise a version counter, which callers can poll
 * without the lock.
 */
#include "service/remote_slot/slot.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace rez::remote_slot {

namespace {
struct Slot {
  std::mutex mu;
  std::optional<RunningListener> running;
  std::atomic<std::uint64_t> version{0};
};
Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}
}  // namespace

std::optional<std::string> listening_addr() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (!s.running) return std::nullopt;
  return s.running->address;
}

std::uint64_t slot_version() { return slot().version.load(std::memory_order_acquire); }

void put_listener(RunningListener l) {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  s.running = std::move(l);
  s.version.fetch_add(1, std::memory_order_acq_rel);
}

void stop_serving() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (!s.running) return;
  auto l = std::move(*s.running);
  s.running.reset();
  s.version.fetch_add(1, std::memory_order_acq_rel);
  // Called with mu still held, so abort must not call back into listening_addr, put_listener or
  // stop_serving.
  if (l.abort) l.abort();
  std::fprintf(stderr, "[remote] stopped serving on http://%s\n", l.address.c_str());
  std::fflush(stderr);
}

}  // namespace rez::remote_slot
