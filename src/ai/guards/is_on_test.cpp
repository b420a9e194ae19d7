#include "ai/guards/is_on.hpp"

#include <gtest/gtest.h>

namespace rez::guards {
namespace {

using project::guards::Level;
using project::guards::Settings;

TEST(GuardsIsOn, TheStallWatchFollowsTheSeatsLevelAndTheOffList) {
  struct Case {
    Settings settings;
    bool seats, on;
  };
  const Case cases[] = {
      {Settings{}, true, true},                                  // seats default to standard
      {Settings{}, false, false},                                // tabs default to minimal
      {Settings{Level::Minimal, {}, {}, {}, {}}, true, false},
      {Settings{Level::Strict, {}, {}, {}, {}}, true, true},
      {Settings{std::nullopt, Level::Standard, {}, {}, {}}, false, true},
      {Settings{Level::Strict, {}, {"stall-watch"}, {}, {}}, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_on(c.settings, "stall-watch", c.seats), c.on);
  EXPECT_FALSE(is_on(Settings{}, "no-such-guard", true));
}

}  // namespace
}  // namespace rez::guards
