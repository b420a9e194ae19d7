#include "rounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using rez::bench::Turns;

// The floor and the code take turns going first, and the code's
// preparation comes right before each of its runs, never before the floor's.
TEST(BenchTurns, TheFirstOfEachRoundChangesAndPreparationPrecedesTheCode) {
  std::string order;
  const Turns t = rez::bench::turns(
      5, [&] { order += 'f'; }, [&] { order += 'c'; }, [&] { order += 'p'; });
  EXPECT_EQ(order, "fpc" "pcf" "fpc" "pcf" "fpc");
  EXPECT_EQ(t.floor_ms.size(), 5u);
  EXPECT_EQ(t.code_ms.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(t.floor_ms[i], 0.0);
    EXPECT_GE(t.code_ms[i], 0.0);
  }
}

// The figure is the median of the ratios within rounds, so one round slowed
// on a single side (a burst of load during the floor alone) does not move it,
// where the best times' ratio is moved by that burst's opposite.
TEST(BenchTurns, RatioIsTheMedianOfTheRoundsRatios) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<double> floor, code;
    double ratio, best_ratio;
  } cases[] = {
      {"steady", {2, 2, 2}, {20, 20, 20}, 10, 10},
      {"one round's floor slowed", {2, 9, 2}, {20, 20, 20}, 10, 10},
      {"one round's code slowed", {2, 2, 2}, {20, 90, 20}, 10, 10},
      // The floor at its fastest in a round whose code was slowed: the best
      // times' ratio is 20/1, the rounds keep 10.
      {"best floor beside a slow code", {1, 2, 2}, {30, 20, 20}, 10, 20},
      {"load rising over the run", {2, 3, 4, 5}, {20, 30, 40, 50}, 10, 10},
      {"even count takes the upper middle", {1, 1, 1, 1}, {1, 2, 3, 4}, 3, 1},
      // A floor that took no time is no floor: its round's ratio is
      // infinite (a miss when it decides the median), the best ratio none.
      {"a floor of no time", {0, 2, 2}, {5, 20, 20}, 10, kNaN},
      {"a floor of no time in most rounds", {0, 0, 2}, {5, 5, 20}, kInf, kNaN},
  };
  for (const auto& c : cases) {
    Turns t;
    t.floor_ms = c.floor;
    t.code_ms = c.code;
    EXPECT_DOUBLE_EQ(t.ratio(), c.ratio) << c.what;
    if (std::isnan(c.best_ratio))
      EXPECT_TRUE(std::isnan(t.best_ratio())) << c.what;
    else
      EXPECT_DOUBLE_EQ(t.best_ratio(), c.best_ratio) << c.what;
  }
  const Turns none;
  EXPECT_TRUE(std::isnan(none.ratio()));
  EXPECT_TRUE(std::isnan(none.best_ratio()));
  EXPECT_EQ(none.floor_median(), 0.0);
}

}  // namespace
