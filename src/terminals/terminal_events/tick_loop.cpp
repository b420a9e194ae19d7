#include "terminals/terminal_events/tick_loop.hpp"

#include <atomic>
#include <chrono>

#include "base/clock/clock.hpp"
#include "service/runtime/runtime.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::terminal_events {
namespace {
std::atomic<std::uint64_t> g_failed{0};

// Made outside the coroutine: one pass as a blocking job.
std::function<void()> pass_job(std::function<void(std::int64_t)> pass) {
  return [pass = std::move(pass)] { pass(clock::now_unix_ms()); };
}
}

boost::asio::awaitable<void> run_tick_loop(std::function<void(std::int64_t now_ms)> pass, loops::Timing timing,
                                           std::function<bool()> stopped) {
  const std::function<void()> job = pass_job(std::move(pass));
  std::int64_t due = timing.monotonic_ms();
  for (;;) {
    if (const auto now = timing.monotonic_ms(); due > now) co_await timing.sleep(std::chrono::milliseconds(due - now));
    if (stopped && stopped()) co_return;
    try {
      co_await runtime::run_blocking(job);
    } catch (...) {
      // A failed pass is that pass's end only; the next tick runs the next one.
      g_failed.fetch_add(1);
    }
    due += kTickMs;
  }
}

loops::Body tick_loop_body() {
  return [] {
    return run_tick_loop([](std::int64_t now) { pty::sample_all(now); }, loops::real_timing(),
                         [] { return runtime::global().stop_signal().is_set(); });
  };
}

std::uint64_t failed_passes() { return g_failed.load(); }

}  // namespace rez::terminal_events
