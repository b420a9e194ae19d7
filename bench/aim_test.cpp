/*
 * Checks the benchmarks' pass and fail rules on fixed numbers: how the scale's text is parsed, on
 * which side of a scaled aim a figure passes, and that misses are kept by name and turn the exit
 * status to 1. The Aims objects are built with an explicit scale, so REZ_BENCH_AIM_SCALE in the
 * test run's environment cannot change a result.
 */
#include "aim.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using rez::bench::Aims;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BenchAims, ScaleFromTheEnvironmentText) {
  // strtod reads "nan" and "inf" as numbers, but the first fails v > 0.0 and the second is over
  // the 1e9 limit, so both give 1.
  struct Case {
    const char* text;
    double scale;
  } cases[] = {{nullptr, 1.0}, {"", 1.0}, {"0.01", 0.01}, {"2", 2.0}, {"0", 1.0},
               {"-1", 1.0},    {"x", 1.0}, {"0.5x", 1.0}, {"nan", 1.0}, {"inf", 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rez::bench::aim_scale_from(c.text), c.scale) << (c.text ? c.text : "(unset)");
}

// Both kinds of aim move the same way with the scale: a small scale makes
// every aim harder to meet, whichever side of it the figure must stay.
TEST(BenchAims, FiguresAgainstScaledAims) {
  // An "at least" aim of 0.8 becomes 0.8 / 0.01 = 80 at scale 0.01, so 5.0 misses it; at scale 2
  // it becomes 0.4, so 0.5 meets it.
  struct Case {
    double scale;
    bool most;
    double value, aim;
    bool met;
  } cases[] = {
      {1.0, true, 1.4, 1.5, true},    {1.0, true, 1.5, 1.5, true},   {1.0, true, 1.6, 1.5, false},
      {0.01, true, 0.5, 1.5, false},  {2.0, true, 2.9, 1.5, true},   {1.0, false, 0.8, 0.8, true},
      {1.0, false, 0.7, 0.8, false},  {0.01, false, 5.0, 0.8, false}, {2.0, false, 0.5, 0.8, true},
      {1.0, true, kNaN, 1.5, false}, {1.0, false, kNaN, 0.8, false},
  };
  for (const auto& c : cases) {
    Aims aims(c.scale);
    const bool met = c.most ? aims.at_most("figure", c.value, c.aim) : aims.at_least("figure", c.value, c.aim);
    EXPECT_EQ(met, c.met) << c.scale << (c.most ? " at most " : " at least ") << c.value << " vs " << c.aim;
    EXPECT_EQ(aims.exit_code(), c.met ? 0 : 1);
  }
}

TEST(BenchAims, EveryMissIsNamedAndAnyMissFails) {
  Aims aims(1.0);
  EXPECT_TRUE(aims.at_most("ratio a", 1.0, 2.0));
  EXPECT_FALSE(aims.at_least("ratio b", 0.5, 0.7));
  EXPECT_FALSE(aims.holds("the merge gave the merged records", false));
  EXPECT_TRUE(aims.holds("fine", true));
  EXPECT_EQ(aims.missed(), (std::vector<std::string>{"ratio b", "the merge gave the merged records"}));
  EXPECT_EQ(aims.exit_code(), 1);
}

}  // namespace
