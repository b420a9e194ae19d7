#pragma once
// What the terminal sessions keep on disk beside the session journal, as
// the other services act on it: the saved screen histories; and the
// time-limited call a session start makes to what may not answer (a vault).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "service/runtime_threads/bounded.hpp"

namespace rez::terminal_control {

// Deletes the saved screen histories of a sessions folder: every file of
// each "<name>.history" folder directly in it, then the folder. Gives how
// many files went; never fails (what cannot be listed or removed stays).
// A history entry that is a symbolic link is not followed.
std::size_t purge_screen_history(const std::filesystem::path& sessions);

// At most this many calls of call_with_time_limit hold a thread at once
// (a call past its limit keeps its thread until its job ends).
inline constexpr int kMaxTimedCalls = 16;
std::atomic<int>& timed_calls_running();

// A job waited for at most `limit` on a thread of its own named
// "session-start": its value, or none when the limit passed first, the
// thread could not start, the job threw, or kMaxTimedCalls calls already
// hold a thread. A job past its limit is not stopped: it runs to its end
// and its value is dropped.
template <class T>
std::optional<T> call_with_time_limit(std::move_only_function<T()> job, std::chrono::nanoseconds limit) {
  const auto within = std::chrono::ceil<std::chrono::milliseconds>(limit);
  return runtime_threads::call_within<T>("session-start", timed_calls_running(), kMaxTimedCalls, within,
                                         std::move(job));
}

}  // namespace rez::terminal_control
