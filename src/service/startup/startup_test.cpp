/*
 * Checks how the serve-when-blocked variable is read and that prepare() ends the starting state.
 * Both tests touch process-wide state, the environment and the start mark.
 */
#include "service/startup/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

using namespace rez;

TEST(Startup, ServeWhenBlockedTakesOnlyTheExactWords) {
  struct Case {
    const char* v;
    bool want;
  } cases[] = {{nullptr, false}, {"1", true}, {"on", true}, {"true", true}, {"yes", false},
               {"TRUE", false},  {" 1", false}, {"On", false}, {"", false}};
  for (const auto& c : cases) {
    // A null v stands for the variable being absent, a case apart from the empty string.
    if (c.v)
      setenv("REZ_SERVE_WHEN_BLOCKED", c.v, 1);
    else
      unsetenv("REZ_SERVE_WHEN_BLOCKED");
    EXPECT_EQ(startup::serve_when_blocked(), c.want) << (c.v ? c.v : "(unset)");
  }
  unsetenv("REZ_SERVE_WHEN_BLOCKED");
}

TEST(Startup, PrepareClearsTheStartMarkAndAStoreOnFilesIsNotBlocked) {
  // Must come before prepare(), which clears the mark.
  EXPECT_TRUE(startup::starting());
  auto boot = startup::prepare("/nowhere", 7421, false);
  EXPECT_FALSE(boot.blocked);
  EXPECT_FALSE(startup::starting());
}
