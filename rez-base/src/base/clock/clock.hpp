#pragma once
// The one wall clock every module reads. Tests replace it so that no test
// waits through real time and stamps are reproducible.
#include <cstdint>
#include <functional>

namespace rez::clock {

// Milliseconds since the Unix epoch (UTC).
std::int64_t now_unix_ms();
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

}  // namespace rez::clock
