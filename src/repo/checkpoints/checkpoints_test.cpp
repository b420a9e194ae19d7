#include <gtest/gtest.h>

#include "repo/checkpoints/checkpoints.hpp"

namespace cp = rez::checkpoints;

TEST(CheckpointCadence, OnlyTheExactWords) {
  EXPECT_EQ(cp::parse_cadence("step"), cp::CheckpointCadence::Step);
  EXPECT_EQ(cp::parse_cadence("off"), cp::CheckpointCadence::Off);
  EXPECT_EQ(cp::parse_cadence("turn"), cp::CheckpointCadence::Turn);
  for (const char* w : {"Step", "steps", " step", ""}) EXPECT_FALSE(cp::parse_cadence(w)) << w;
}
