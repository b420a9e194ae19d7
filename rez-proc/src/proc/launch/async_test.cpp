/*
 * Runs real children on a single-threaded io_context and checks that talking to them and waiting
 * for them does not hold its thread. One test feeds a child through its pipes and collects its
 * exit code while a timer keeps ticking beside it. The other lets a timer beat the wait and looks
 * at the child afterwards. The coroutines only make progress inside io.run(), which returns once
 * no work is left, so the results are checked after it.
 */
#include "proc/launch/async.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

using namespace rez::launch;
namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& d) {
  std::string out;
  char buf[4096];
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The bytes are kept before the error is looked at. redirect_error turns end of file into a
    // value, so it ends the loop instead of throwing.
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

}  // namespace

TEST(AsyncSpawn, PipesAndExitWithoutBlocking) {
  asio::io_context io;
  std::string out;
  std::optional<ExitStatus> status;
  Command c("sh", {"-c", "read line; echo got-$line; exit 4"});
  c.in = Stdio::Pipe;
  auto s = spawn_in_job(io.get_executor(), c);
  ASSERT_TRUE(s) << s.error();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(*s->child.stdin_pipe(), asio::buffer(std::string("hello\n")), asio::use_awaitable);
        // Dropping the descriptor closes our end of the pipe. The output is then drained before
        // the wait, so the child cannot be stuck on a full pipe while we wait for it.
        s->child.stdin_pipe().reset();
        out = co_await read_all(*s->child.stdout_pipe());
        auto st = co_await s->child.wait();
        if (st) status = *st;
      },
      asio::detached);
  // A timer-driven second task shows the thread is not held by the wait.
  int ticks = 0;
  asio::steady_timer t(io);
  std::function<void()> tick = [&] {
    t.expires_after(std::chrono::milliseconds(1));
    t.async_wait([&](boost::system::error_code ec) {
      // The tick arms itself again until the count reaches 5, then leaves no timer pending, so
      // io.run() can return.
      if (!ec && ++ticks < 5) tick();
    });
  };
  tick();
  io.run();
  EXPECT_EQ(out, "got-hello\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 4);
  EXPECT_EQ(ticks, 5);
}

// A wait that loses a race is cancelled and gives its thread back at once:
// the race ends while the child still runs, on a one-thread context.
TEST(AsyncSpawn, CancelledWaitDoesNotHoldTheThread) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto s = spawn_in_job(io.get_executor(), Command("sleep", {"5"}));
  ASSERT_TRUE(s) << s.error();
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        auto r = co_await (s->child.wait() || t.async_wait(asio::use_awaitable));
        // The index follows the order of the operands: 0 is the child's wait, 1 the 20 ms timer,
        // which should beat the five-second sleep.
        winner = r.index();
      },
      asio::detached);
  io.run();
  ASSERT_EQ(winner, std::optional<std::size_t>(1));
  auto st = s->child.try_wait();
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(*st) << "the race waited for the child's end";
  // The sleeper is still running at this point, so the test ends it itself.
  EXPECT_TRUE(kill_tree(s->job));
}
