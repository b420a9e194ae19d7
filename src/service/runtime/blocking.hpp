#pragma once
// A light header for code that only hands blocking work to the process's
// pool (no Asio here).
#include <functional>

namespace rez::runtime {

// Runs job on the process's blocking pool. A job reports its own failures;
// an exception that escapes it is caught there (fault::caught, scope
// "blocking pool": logged once, counted).
void spawn_blocking(std::function<void()> job);

}  // namespace rez::runtime
