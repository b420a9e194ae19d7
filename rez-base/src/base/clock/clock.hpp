#pragma once
// The one wall clock and the one monotonic clock every module reads, and
// the waits measured on the monotonic one. Tests replace either clock so
// that no test waits through real time and stamps are reproducible.
#include <chrono>
#include <cstdint>
#include <functional>

namespace rez::clock {

// Whole milliseconds since the Unix epoch (UTC), rounded down; a system
// clock set before 1970 reads 0, never a negative count.
std::int64_t now_unix_ms();
// That reading of a system clock instant.
std::int64_t unix_ms_of(std::chrono::system_clock::time_point at);
// Whole seconds since the Unix epoch (UTC).
std::int64_t now_unix_secs();
// Monotonic milliseconds for measuring durations; never goes back.
std::int64_t monotonic_ms();

// Replace the wall clock (tests). Passing an empty function restores the
// system clock. Thread-safe.
void set_source(std::function<std::int64_t()> unix_ms);

// RAII helper for tests: a fixed clock that can be moved forward.
class ManualClock {
 public:
  explicit ManualClock(std::int64_t start_ms);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  void advance(std::int64_t ms);
  void set(std::int64_t ms);
  std::int64_t now() const;

 private:
  struct State;
  State* state_;
};

// ---- timers on the monotonic clock ----------------------------------------

// Blocks the calling thread for d of monotonic time (under a manual
// monotonic clock: until the clock has been moved that far).
void sleep_for(std::chrono::milliseconds d);

// Whether a test's manual monotonic clock is in place.
bool monotonic_is_manual();
// Under a manual monotonic clock: calls fire once the clock reaches
// deadline_ms (at once when it already has), on the thread that moves the
// clock; gives an id for cancel_timer. Under the system clock it does
// nothing and gives 0: callers wait on a system timer instead (the runtime's
// sleep_for does both).
std::uint64_t at_manual_time(std::int64_t deadline_ms, std::function<void()> fire);
void cancel_timer(std::uint64_t id);

// RAII helper for tests: a monotonic clock that moves only when told,
// firing the timers it passes. One at a time.
class ManualMonotonic {
 public:
  explicit ManualMonotonic(std::int64_t start_ms = 1'000'000);
  ~ManualMonotonic();
  ManualMonotonic(const ManualMonotonic&) = delete;
  ManualMonotonic& operator=(const ManualMonotonic&) = delete;
  void advance(std::int64_t ms);
  std::int64_t now() const;
  // Timers waiting, for tests that advance once a waiter is in place.
  std::size_t waiting() const;
};

}  // namespace rez::clock
