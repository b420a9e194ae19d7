#include "terminals/terminal_events/tick_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "service/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace te = rez::terminal_events;

namespace {
// A monotonic clock that only the loop's sleeps and the passes move.
struct FakeTime {
  std::atomic<std::int64_t> now{0};
  std::mutex mu;
  std::vector<std::int64_t> sleeps;
  rez::loops::Timing timing() {
    rez::loops::Timing t;
    t.monotonic_ms = [this] { return now.load(); };
    t.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lk(mu);
        sleeps.push_back(d.count());
      }
      now += d.count();
      co_return;
    };
    return t;
  }
};
}  // namespace

TEST(TickLoop, PassesRunOneAtATimeAndCatchUpAfterALongOne) {
  FakeTime ft;
  std::vector<std::int64_t> starts;
  std::atomic<int> running{0}, overlaps{0};
  const auto pass = [&](std::int64_t) {
    if (running.fetch_add(1) != 0) ++overlaps;
    starts.push_back(ft.now.load());
    const auto n = starts.size();
    if (n == 2) ft.now += 1200;  // the second pass takes 1.2 s
    if (n == 4) {
      running.fetch_sub(1);
      throw std::runtime_error("a pass that fails");  // ends that pass only
    }
    running.fetch_sub(1);
  };
  auto f = asio::co_spawn(rez::runtime::global().io(),
                          te::run_tick_loop(pass, ft.timing(), [&] { return starts.size() >= 8; }), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  f.get();
  EXPECT_EQ(overlaps, 0);
  // At once, at 500; the pass of 500 ends at 1700: the ticks of 1000 and
  // 1500 fire back to back, then the schedule goes on at 2000.
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 500, 1700, 1700, 2000, 2500, 3000, 3500}));
  EXPECT_EQ(te::failed_passes(), 1u);
}
