#include "base/clock/clock.hpp"

#include <gtest/gtest.h>

namespace rez::clock {

TEST(Clock, ManualClockReplacesAndRestoresTheWallClock) {
  std::int64_t real = now_unix_ms();
  EXPECT_GT(real, 1'600'000'000'000);
  {
    ManualClock c(1'000'500);
    EXPECT_EQ(now_unix_ms(), 1'000'500);
    EXPECT_EQ(now_unix_secs(), 1'000);
    c.advance(600);
    EXPECT_EQ(now_unix_ms(), 1'001'100);
  }
  EXPECT_GE(now_unix_ms(), real);
}

TEST(Clock, NegativeMillisecondsFloorToSeconds) {
  ManualClock c(-1);
  EXPECT_EQ(now_unix_secs(), -1);
}

}  // namespace rez::clock
