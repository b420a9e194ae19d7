#include "service/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <latch>
#include <stdexcept>

namespace asio = boost::asio;
using namespace rez::runtime;

TEST(BlockingPool, GrowsSoNoJobWaitsForABusyOne) {
  BlockingPool pool(64, std::chrono::milliseconds(200));
  // Eight jobs that each wait for all the others: they finish only when
  // eight threads run them at once.
  std::latch all(8);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i)
    pool.post([&] {
      all.arrive_and_wait();
      ++done;
    });
  for (int i = 0; i < 200 && done < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 8);
  EXPECT_GE(pool.threads(), 8u);
}

TEST(Event, WakesCoroutinesAndThreadsAndLaterWaitsReturnAtOnce) {
  Runtime rt(2);
  auto ev = std::make_shared<Event>();
  auto f = asio::co_spawn(rt.io(), [ev]() -> asio::awaitable<int> {
    co_await ev->wait();
    co_return 7;
  }, asio::use_future);
  EXPECT_FALSE(ev->wait_blocking(std::chrono::milliseconds(20)));
  ev->set();
  EXPECT_EQ(f.get(), 7);
  EXPECT_TRUE(ev->wait_blocking(std::chrono::milliseconds(0)));
  auto g = asio::co_spawn(rt.io(), [ev]() -> asio::awaitable<void> { co_await ev->wait(); }, asio::use_future);
  EXPECT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(OneShotSender, DroppingTheSenderFiresLikeSending) {
  auto a = std::make_shared<Event>();
  auto b = std::make_shared<Event>();
  {
    OneShotSender s(a);
    EXPECT_TRUE(s.send());
    OneShotSender t(b);
  }
  EXPECT_TRUE(a->is_set());
  EXPECT_TRUE(b->is_set());
}

TEST(RunBlocking, GivesTheResultAndCarriesTheJobsException) {
  auto& rt = global();
  auto f = asio::co_spawn(rt.io(), []() -> asio::awaitable<int> {
    int v = co_await run_blocking([] { return 41; });
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "boom") ++v;
    }
    co_return v;
  }, asio::use_future);
  EXPECT_EQ(f.get(), 42);
}
