/*
 * Waits in a coroutine for one of four stop signals, says which one came and returns, which is the
 * caller's cue to stop. The signal set lives in the coroutine's frame, so finishing or being
 * cancelled gives the signals back. If they can't all be registered, the wait falls back to SIGINT
 * alone.
 */
#include "service/console/console.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>

namespace rez::console {

namespace asio = boost::asio;

std::string_view event_line(int signo) {
  switch (signo) {
    case SIGINT: return "[kivd] Ctrl-C";
    case SIGQUIT: return "[kivd] Ctrl-Break";
    case SIGHUP: return "[kivd] the console closed";
    case SIGTERM: return "[kivd] shutdown";
    default: return {};
  }
}

asio::awaitable<void> wait_console_event() {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set sigs(ex);
  boost::system::error_code e1, e2, e3, e4;
  sigs.add(SIGINT, e1);
  sigs.add(SIGQUIT, e2);
  sigs.add(SIGHUP, e3);
  sigs.add(SIGTERM, e4);
  if (e1 || e2 || e3 || e4) {
    // Signals already added would otherwise stay caught by this set with nobody waiting on it, and
    // a SIGTERM would then have no effect.
    boost::system::error_code ignore;
    sigs.clear(ignore);
    std::fputs("[kivd] could not listen for console events; waiting for Ctrl-C only\n", stderr);
    std::fflush(stderr);
    asio::signal_set only(ex);
    boost::system::error_code ec;
    only.add(SIGINT, ec);
    if (ec) {
      // Not an event: the wait never completes (until it is cancelled).
      asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    co_await only.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  boost::system::error_code ec;
  int signo = co_await sigs.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // cancelled: the control plane ended first
  // Copied into a string because fputs needs a terminated text, which a string_view doesn't
  // promise.
  std::string line(event_line(signo));
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // Leaving releases every listener: a second event gets the default handling.
}

}  // namespace rez::console
