#pragma once
// Waiting for a started child with a time limit. The child is asked
// without blocking whether it has ended, first at once, then after 1, 2, 4,
// 8, 16 ms and every 25 ms after that; at the limit it is stopped (with
// kill_tree, its whole process group) and reaped.
#include <chrono>
#include <functional>
#include <string>

#include "base/result/result.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::sync::git {

struct WaitOutcome {
  bool timed_out = false;
  launch::ExitStatus status;  // when not timed out
};

// Asked at the limit to stop the child's tree; false when it could not,
// and then the child alone is killed.
using StopTree = std::function<bool()>;

// The waiting loop with the caller's stop action. The only error is that of
// asking whether the child has ended; the child may then still run.
Result<WaitOutcome, std::string> poll_child(launch::Child& child, std::chrono::nanoseconds limit,
                                            const StopTree& stop);

// poll_child whose stop action ends the child's process group (kill_tree),
// or fails at once (the child alone is then killed).
Result<WaitOutcome, std::string> wait_child(launch::Child& child, std::chrono::nanoseconds limit, bool kill_tree);

}  // namespace rez::sync::git
