#pragma once
// A light header for code that only hands blocking work to the process's
// pool (no Asio here).
#include <chrono>
#include <functional>

namespace rez::runtime {

// Runs job on the process's blocking pool. A job reports its own failures;
// an exception that escapes it is caught there (fault::caught, scope
// "blocking pool": logged once, counted).
void spawn_blocking(std::function<void()> job);

// Waits up to `most` for the process's blocking pool to have no job queued or
// running (false when some still were). A short-lived program calls it before
// it returns from main: a job still running then would use what the
// process's end is taking down.
bool wait_blocking_quiet(std::chrono::milliseconds most);

}  // namespace rez::runtime
