/*
 * Checks both replaceable clocks: that a manual one takes over while its object lives and the
 * system clock returns afterwards, how readings round around the epoch, and when manual timers and
 * sleepers fire. The manual clocks are process-wide, so each test confines its own to a scope.
 */
#include "base/clock/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rez::clock {

TEST(Clock, ManualClockReplacesAndRestoresTheWallClock) {
  std::int64_t real = now_unix_ms();
  EXPECT_GT(real, 1'600'000'000'000);
  {
    ManualClock c(1'000'500);
    EXPECT_EQ(now_unix_ms(), 1'000'500);
    // 1,000,500 ms is 1,000.5 s, and the half second is dropped.
    EXPECT_EQ(now_unix_secs(), 1'000);
    c.advance(600);
    EXPECT_EQ(now_unix_ms(), 1'001'100);
  }
  EXPECT_GE(now_unix_ms(), real);
}

// A system clock reading before 1970 is 0, never negative; after it the
// whole milliseconds, rounded down.
TEST(Clock, SystemReadingsBefore1970AreZero) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // Offsets are added to a zero time point, so even duration::min() doesn't overflow.
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::duration since;
    std::int64_t ms;
  } cases[] = {
      {std::chrono::duration_cast<system_clock::duration>(nanoseconds(-1)), 0},
      {-std::chrono::hours(24 * 365), 0},
      {system_clock::duration::min(), 0},
      {system_clock::duration::zero(), 0},
      {std::chrono::duration_cast<system_clock::duration>(nanoseconds(1'999'999)), 1},
      {std::chrono::duration_cast<system_clock::duration>(nanoseconds(1'714'979'289'123'456'789)), 1'714'979'289'123},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_ms_of(epoch + c.since), c.ms) << c.since.count();
}

TEST(Clock, NegativeMillisecondsFloorToSeconds) {
  ManualClock c(-1);
  // Truncating division would give 0 here.
  EXPECT_EQ(now_unix_secs(), -1);
}

}  // namespace rez::clock

namespace rez::clock {

TEST(ManualMonotonic, TimersFireWhenTheClockPassesThemAndSleepersWake) {
  const std::int64_t real = monotonic_ms();
  {
    ManualMonotonic m(500);
    EXPECT_TRUE(monotonic_is_manual());
    EXPECT_EQ(monotonic_ms(), 500);
    std::vector<int> fired;
    at_manual_time(700, [&] { fired.push_back(700); });
    const auto dropped = at_manual_time(650, [&] { fired.push_back(650); });
    at_manual_time(600, [&] { fired.push_back(600); });
    at_manual_time(400, [&] { fired.push_back(400); });  // already passed: at once
    // Cancelled while the clock is still at 500, before its deadline of 650.
    cancel_timer(dropped);
    EXPECT_EQ(fired, std::vector<int>{400});
    // Reaches 650, which passes 600 and would also have fired the cancelled timer.
    m.advance(150);
    EXPECT_EQ(fired, (std::vector<int>{400, 600}));
    m.advance(100);
    EXPECT_EQ(fired, (std::vector<int>{400, 600, 700}));

    // A thread asleep for a minute wakes once a minute has been moved on.
    std::atomic<bool> woke{false};
    std::thread t([&] {
      sleep_for(std::chrono::minutes(1));
      woke = true;
    });
    while (m.waiting() == 0) std::this_thread::yield();
    // The loop above waits until the sleeper has registered, at 750 + 60,000 = 60,750; this stops
    // at 60,749, one millisecond short.
    m.advance(59'999);
    // Real time, giving a thread woken too early the chance to set the flag before it is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    m.advance(1);
    t.join();
    EXPECT_TRUE(woke);
  }
  EXPECT_FALSE(monotonic_is_manual());
  // Holds because the system's steady clock kept running underneath while the manual one was in
  // place.
  EXPECT_GE(monotonic_ms(), real);
  EXPECT_EQ(at_manual_time(0, [] {}), 0u) << "no timers are kept under the system clock";
}

}  // namespace rez::clock
