/*
 * Runs the seat supervisor's loop as a coroutine: it settles interrupted resumes first, then polls
 * for ended seats every 200 ms. Failures derived from std::exception are logged and do not end the
 * loop.
 */
#include "agents/seat_restart/loop.hpp"

#include <functional>
#include <thread>

#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::seat_restart {

namespace asio = boost::asio;

loops::Body body(Shared st) {
  return [st]() -> asio::awaitable<void> {
    seat_supervisor::loop_up(true);
    // The tries wait for each other on the blocking thread the pass runs on.
    std::function<void()> settle = [st] {
      (void)settle_interrupted(st, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    };
    try {
      // Awaited to the end, so no exit is taken before the interrupted seats are dealt with.
      co_await runtime::run_blocking(std::move(settle));
    } catch (const std::exception& e) {
      logs::warn("seat-supervisor", std::string("the seats that were resuming could not all be dealt with: ") + e.what());
    }
    for (;;) {
      // Each exit becomes its own blocking job with its own copy of the entry, since the job can
      // outlive this pass.
      for (auto& e : seat_supervisor::take_exits())
        paths::post_blocking([st, e] {
          try {
            handle_exit(st, e);
          } catch (const std::exception& x) {
            logs::warn("seat-supervisor", "the end of seat '" + e.name + "' was not settled: " + x.what());
          }
        });
      co_await runtime::sleep_for(std::chrono::milliseconds(200));
    }
  };
}

}  // namespace rez::seat_restart
