#include "app/startup/startup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

using namespace rez;

TEST(Startup, PrepareClearsTheStartMarkAndAStoreOnFilesIsNotBlocked) {
  EXPECT_TRUE(startup::starting());
  auto boot = startup::decide_store("/nowhere");
  EXPECT_FALSE(boot.blocked);
  EXPECT_TRUE(startup::starting());
  startup::prepare("/nowhere", 7421, false);
  EXPECT_FALSE(startup::starting());
}
