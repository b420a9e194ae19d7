#pragma once
// The supervising runner of named loops and the starters of loops and tasks
// whose bodies are coroutines. Brings in Asio: include only where such a
// body is written. Every starter registers its row in the loop registry and
// keeps it true to what the work is doing.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "service/loops/registry.hpp"
#include "service/loops/spawn.hpp"

namespace rez::loops {

// One run of a loop's body. The body is called again for every restart,
// so it makes a fresh copy of whatever value it works on.
using Body = std::function<boost::asio::awaitable<void>()>;

// The runner's clock and sleep, replaceable so tests never wait through
// real back-offs (the real ones follow clock::ManualMonotonic too).
struct Timing {
  std::function<std::int64_t()> monotonic_ms;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
};
Timing real_timing();

// Registers name as a running loop and starts its runner on the process's
// runtime. Returns at once.
void spawn_loop(std::string name, Body body, Timing timing = real_timing());
// Registers name with kind and runs one asynchronous task to its end.
void spawn_task(std::string name, LoopKind kind, std::function<boost::asio::awaitable<void>()> task);

// The runner: runs body, starts it again after a panic (an exception out
// of the body) with a growing wait, and gives it up after more than five
// panics within 600 s. Ends only when the loop ends for good.
boost::asio::awaitable<void> supervise(std::string name, Body body, Timing timing);

}  // namespace rez::loops
