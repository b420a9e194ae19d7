#include "service/loops/supervise.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>

#include "base/clock/clock.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"
#include "base/fault/fault.hpp"

namespace rez::loops {

namespace asio = boost::asio;

Timing real_timing() {
  Timing t;
  t.monotonic_ms = [] { return clock::monotonic_ms(); };
  t.sleep = [](std::chrono::milliseconds d) { return runtime::sleep_for(d); };
  return t;
}

std::chrono::milliseconds backoff(std::size_t n) {
  std::size_t e = n == 0 ? 0 : std::min<std::size_t>(n - 1, 6);
  std::int64_t secs = std::min<std::int64_t>(std::int64_t{1} << e, 60);
  return std::chrono::milliseconds(secs * 1000);
}

asio::awaitable<void> supervise(std::string name, Body body, Timing timing) {
  StateGuard guard(name, LoopKind::Loop);
  std::deque<std::int64_t> window;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each run is a task of its own: a panic ends that task only.
    std::exception_ptr panic;
    try {
      auto run = body();
      auto outcome = co_await asio::co_spawn(ex, std::move(run), asio::as_tuple(asio::use_awaitable));
      panic = std::get<0>(outcome);
    } catch (...) {
      panic = std::current_exception();  // the body could not even be made
    }
    if (!panic) {
      guard.set_finished();
      co_return;  // the guard writes exited
    }
    logs::panic("loop " + name, panic);
    std::int64_t now = timing.monotonic_ms();
    while (!window.empty() && now - window.front() > kWindowMs) window.pop_front();
    window.push_back(now);
    std::size_t n = window.size();
    if (n > kGiveUpAfter) {
      set_state(name, LoopKind::Loop, LoopState::Failed);
      logs::error_detail("loops", "the " + name + " loop panicked " + std::to_string(n) +
                                      " times in 10 minutes and is left stopped until REZ restarts");
      guard.disarm();
      co_return;
    }
    set_state(name, LoopKind::Loop, LoopState::Failed);
    auto wait = backoff(n);
    logs::warn("loops", "the " + name + " loop panicked; starting it again in " + std::to_string(wait.count()) + " ms");
    co_await timing.sleep(wait);
    note_restart(name);
    panic = nullptr;
  }
}

// A loop or task runs on a strand of its own. Its body waits on two things
// at once with `||` (an event or a sleep), which runs each wait as a
// coroutine on the body's executor; when the first ends, the other is
// cancelled through its cancellation slot, and a slot is not safe to use
// from two threads: on the bare multi-threaded runtime the losing wait
// could end and free its channel on one thread while the cancellation
// reached it on another.
void spawn_loop(std::string name, Body body, Timing timing) {
  set_state(name, LoopKind::Loop, LoopState::Running);
  asio::co_spawn(asio::make_strand(runtime::global().io()), supervise(std::move(name), std::move(body), std::move(timing)),
                 asio::detached);
}

void spawn_once(std::string name, std::function<void()> job) {
  set_state(name, LoopKind::Once, LoopState::Running);
  runtime::global().pool().post([name = std::move(name), job = std::move(job)] {
    StateGuard guard(name, LoopKind::Once);
    try {
      job();
      guard.set_finished();
    } catch (...) {
      logs::panic("job " + name, std::current_exception());
      guard.fail();
    }
  });
}

namespace {
asio::awaitable<void> run_task(std::string name, LoopKind kind, std::function<asio::awaitable<void>()> task) {
  StateGuard guard(name, kind);
  try {
    auto run = task();
    co_await std::move(run);
    guard.set_finished();
  } catch (...) {
    logs::panic("task " + name, std::current_exception());
    guard.fail();
  }
}
}  // namespace

void spawn_task(std::string name, LoopKind kind, std::function<asio::awaitable<void>()> task) {
  set_state(name, kind, LoopState::Running);
  asio::co_spawn(asio::make_strand(runtime::global().io()), run_task(std::move(name), kind, std::move(task)),
                 asio::detached);
}

}  // namespace rez::loops
