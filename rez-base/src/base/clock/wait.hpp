#pragma once
// Waits on a condition variable measured on the monotonic clock, so that a
// test's manual clock (ManualMonotonic) ends them when it is moved past
// their deadline instead of real time passing. Under the system clock they
// are the plain timed waits; under a manual one they look at the clock
// again every millisecond.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock/clock.hpp"

namespace rez::clock {

// One wait (lk held): ends at a notify, a spurious wake-up, or once the
// monotonic clock reaches deadline_ms. Callers look at their state again.
inline void wait_once_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::int64_t deadline_ms) {
  const std::int64_t left = deadline_ms - monotonic_ms();
  if (left <= 0) return;
  cv.wait_for(lk, std::chrono::milliseconds(monotonic_is_manual() ? 1 : left));
}

// Waits (lk held) until pred holds or the monotonic clock reaches
// deadline_ms; whether pred holds.
template <class Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::int64_t deadline_ms, Pred pred) {
  while (!pred()) {
    if (monotonic_ms() >= deadline_ms) return pred();
    wait_once_until(cv, lk, deadline_ms);
  }
  return true;
}

}  // namespace rez::clock
