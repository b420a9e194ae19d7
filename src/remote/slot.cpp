/*
 * Keeps at most one running listener for the whole process, behind a mutex that each function
 * takes for its full length.
 */
#include "remote/slot.hpp"

#include <cstdio>
#include <mutex>

namespace rez::remote {

namespace {
struct Slot {
  std::mutex mu;
  std::optional<RunningListener> running;
};
Slot& slot() {
  // Never deleted, so the slot stays usable while static objects are destroyed at exit.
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

void put_listener(RunningListener l) {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  s.running = std::move(l);
}

void stop_serving() {
  auto& s = slot();
  std::lock_guard lk(s.mu);
  if (!s.running) return;
  auto l = std::move(*s.running);
  s.running.reset();
  // Runs with the mutex still held: an abort that called back into these functions on the same
  // thread would deadlock.
  if (l.abort) l.abort();
  std::fprintf(stderr, "[remote] stopped serving on http://%s\n", l.address.c_str());
  std::fflush(stderr);
}

}  // namespace rez::remote
