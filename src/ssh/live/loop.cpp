/*
 * Drives the upkeep of live connections from one coroutine that hands its blocking work to a pool
 * thread and waits for it. When a beat is due, it gets the shared manager, starts the automatic
 * forwards once, then runs the beat. A beat tends the sessions first and runs the due checks
 * after, so a slow check delays the next beat rather than overlapping it.
 */
#include "ssh/live/loop.hpp"

#include <chrono>

#include "base/clock/clock.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"
#include "ssh/ssh_terminal/terminal.hpp"

namespace rez::ssh_live {

bool check_due(const ssh_store::Connection& c, std::int64_t now_ms) {
  if (!c.monitor) return false;
  if (!c.health) return true;
  const std::int64_t every = c.monitor_secs ? std::max<std::int64_t>(30, static_cast<std::int64_t>(*c.monitor_secs)) * 1000
                                            : 300000;
  const std::int64_t at = static_cast<std::int64_t>(c.health->at);
  const std::int64_t passed = now_ms > at ? now_ms - at : 0;
  // With monitor_secs 10 the interval becomes 30000 ms: a check 29999 ms old is not due, one 30000
  // ms old is.
  return passed >= every;
}

std::size_t beat(Live& live, ssh_manager::Manager& m, std::int64_t now_ms) {
  live.close_idle(std::chrono::seconds(kIdleSecs));
  live.keep_alive();
  ssh_terminal::prune();
  std::size_t ran = 0;
  for (const auto& c : m.store().list()) {
    if (!check_due(c, now_ms)) continue;
    // The check records its own outcome on the connection.
    (void)m.check(c.id, true, {});
    ++ran;
  }
  return ran;
}

loops::Body loop_body() {
  return []() -> boost::asio::awaitable<void> {
    auto& stop = runtime::global().stop_signal();
    auto timing = loops::real_timing();
    // The manager opens on the blocking pool; a store that cannot open is
    // tried again next beat.
    bool started = false;
    std::int64_t next = 0;
    while (!stop.is_set()) {
      const std::int64_t now = clock::now_unix_ms();
      if (now >= next) {
        // Set before the work, so a beat that throws or gets no manager also waits a full interval
        // before the next try.
        next = now + kBeatMs;
        try {
          co_await runtime::run_blocking([&started, now]() {
            auto m = ssh_manager::shared();
            if (!m) return;
            if (!started) {
              shared().start_auto(*m);
              // Reached only once start_auto has returned; if it throws, the next beat calls it
              // again.
              started = true;
            }
            beat(shared(), **m, now);
          });
        } catch (const std::exception& e) {
          logs::warn("ssh", std::string("the live connections' beat failed: ") + e.what());
        }
      }
      co_await timing.sleep(std::chrono::milliseconds(500));
    }
    co_await runtime::run_blocking([] { shared().stop(); });
  };
}

}  // namespace rez::ssh_live
