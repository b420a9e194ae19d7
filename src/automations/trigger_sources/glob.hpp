#pragma once
// What several triggers share: the glob matcher of their patterns (event
// names, changed paths, branch names), the path-filter rule of git
// triggers, the wake signal of a watcher and a sliding-window counter.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

namespace rez::trigger_sources {

namespace glob {
// `?` one byte not `/`; `*` a run without `/`; `**/` zero or more whole
// folders; `**` anything; any other byte itself. Anchored at both ends;
// `*` alone matches everything. Linear: tokens × text, one row.
bool matches(std::string_view pattern, std::string_view text);
// Leading "./" dropped; "/x": the whole path from the top; a pattern with a
// "/": the whole path; else the file name.
bool matches_path(std::string_view pattern, std::string_view path);
}  // namespace glob

// Wakes a watcher at once, or not before a delay.
class WakeSignal {
 public:
  using Clock = std::chrono::steady_clock;
  void wake(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Waits up to `most` for a wake (and its delay); true when woken. Clears it.
  bool wait(std::chrono::milliseconds most);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool wake_requested_ = false;
  std::optional<Clock::time_point> not_before_;
};

// At most max_count admissions within any window.
class RateWindow {
 public:
  using Clock = std::chrono::steady_clock;
  RateWindow(std::chrono::milliseconds window, std::uint32_t max_count) : window_(window), max_(max_count) {}
  bool try_admit(Clock::time_point now);

 private:
  std::deque<Clock::time_point> admitted_;
  std::chrono::milliseconds window_;
  std::uint32_t max_;
};

}  // namespace rez::trigger_sources
