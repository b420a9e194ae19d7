/*
 * Eight threads record the same hundred texts, and the set is queried once all have joined.
 */
#include "ai/guards/remembered.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rez {
namespace {

TEST(RememberText, TheGuardsSetKeepsEachTextOnceAcrossThreads) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([] {
      for (int j = 0; j < 100; ++j)
        EXPECT_EQ(guards::remember_text("hook-" + std::to_string(j)), "hook-" + std::to_string(j));
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(guards::remembered("hook-0"));
  EXPECT_TRUE(guards::remembered("hook-99"));
  // The loops end at hook-99, and "hook" is only a prefix: whole texts must match.
  EXPECT_FALSE(guards::remembered("hook-100"));
  EXPECT_FALSE(guards::remembered("hook"));
}

}  // namespace
}  // namespace rez
