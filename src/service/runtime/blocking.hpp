#pragma once
// A light header for code that only hands blocking work to the process's
// pool (no Asio here).
#include <functional>

namespace rez::runtime {

// Runs job on the process's blocking pool. Exceptions of the job are caught
// and dropped there: a job reports its own failures.
void spawn_blocking(std::function<void()> job);

}  // namespace rez::runtime
