/*
 * Builds the endless coroutine behind seat supervision: it first settles the seats whose resume
 * was cut off, then wakes about every 200 ms to take the seat exits gathered since the last pass
 * and hand each to its own blocking task. Every ten seconds it also refreshes the units and
 * processes of the live seats. A std::exception from these tasks is logged, so one failure does
 * not end the loop.
 */
#include "orchestration/seat_restart/loop.hpp"

#include <functional>
#include <thread>

#include "seats/seat_supervisor/memory.hpp"
#include "seats/seats/seats.hpp"
#include "service/logs/logs.hpp"
#include "terminals/pty/pty.hpp"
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
      co_await runtime::run_blocking(std::move(settle));
    } catch (const std::exception& e) {
      logs::warn("seat-supervisor", std::string("the seats that were resuming could not all be dealt with: ") + e.what());
    }
    auto next_sweep = std::chrono::steady_clock::now();
    for (;;) {
      // Every ten seconds (the first at once): the units the live seats run
      // in, and the records of running seats whose terminal runs a new process.
      if (std::chrono::steady_clock::now() >= next_sweep) {
        // Set before the sweep runs, so a sweep that throws is tried again ten seconds later and
        // not on each 200 ms pass.
        next_sweep = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::function<void()> sweep = [] {
          std::vector<seat_supervisor::LiveSeat> live;
          for (const auto& s : seats::list_entries())
            if (auto info = pty::terminal_info(s.terminal_id); info && !info->exit_code)
              live.push_back({s.name, info->pid, info->started_at});
          seat_supervisor::refresh_units(live);
          seat_supervisor::refresh_processes([&](const std::string& name) -> std::optional<seat_supervisor::LiveSeat> {
            for (const auto& s : live)
              if (s.name == name) return s;
            return std::nullopt;
          });
        };
        try {
          co_await runtime::run_blocking(std::move(sweep));
        } catch (const std::exception& e) {
          logs::warn("seat-supervisor", std::string("the sweep of the seats' units failed: ") + e.what());
        }
      }
      // Posted, not awaited: handle_exit sleeps 1.5 s first and may wait minutes on memory or a
      // start, and other seats' exits must not queue behind it. The task owns copies of st and e.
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
