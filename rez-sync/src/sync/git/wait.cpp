/*
 * Waits for a child by polling it with growing pauses, and at the limit stops and reaps it.
 * wait_child only chooses the stop action, the process group or nothing, and leaves the loop to
 * poll_child.
 */
#include "sync/git/wait.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace rez::sync::git {

Result<WaitOutcome, std::string> poll_child(launch::Child& child, std::chrono::nanoseconds limit,
                                            const StopTree& stop) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  std::chrono::nanoseconds interval = std::chrono::milliseconds(1);
  while (true) {
    // Asked before the clock is read, so a child that has already ended is reported with its
    // status even when the limit is zero or has passed.
    auto st = child.try_wait();
    if (!st) return std::unexpected(st.error());
    if (*st) return WaitOutcome{false, **st};
    const auto left = std::max(std::chrono::nanoseconds(0), limit - (clock::now() - start));
    if (left == std::chrono::nanoseconds(0)) {
      // A missing stop action counts like a failed one. The child must be killed by one or the
      // other, as the wait below blocks until it ends.
      if (!stop || !stop()) (void)child.signal(SIGKILL);
      (void)child.wait();
      return WaitOutcome{true, {}};
    }
    // Never sleeps past the limit: with 100 ms, pauses of 1, 2, 4, 8, 16, 25 and 25 ms leave at
    // most 19 ms for the last.
    std::this_thread::sleep_for(std::min(interval, left));
    interval = std::min<std::chrono::nanoseconds>(interval * 2, std::chrono::milliseconds(25));
  }
}

Result<WaitOutcome, std::string> wait_child(launch::Child& child, std::chrono::nanoseconds limit, bool kill_tree) {
  const pid_t pid = child.pid();
  StopTree stop = [] { return false; };  // no tree
  if (kill_tree) {
    stop = [pid] {
      // For kill, 0 or a negative number means whole groups of processes, the caller's own among
      // them.
      if (pid <= 0) return false;
      // The child's own group when it leads one, else the child by its id.
      if (::getpgid(pid) == pid) return ::killpg(pid, SIGKILL) == 0 || errno == ESRCH;
      return ::kill(pid, SIGKILL) == 0 || errno == ESRCH;
    };
  }
  return poll_child(child, limit, stop);
}

}  // namespace rez::sync::git
