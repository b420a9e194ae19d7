#include "planning/cards/remembered.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rez {
namespace {

TEST(RememberText, TheCardsSetKeepsEachTextOnceAcrossThreads) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([i] {
      for (int j = 0; j < 100; ++j)
        EXPECT_EQ(cards::remember_text("card-" + std::to_string(i)), "card-" + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(cards::remembered("card-0"));
  EXPECT_TRUE(cards::remembered("card-7"));
  EXPECT_FALSE(cards::remembered("card-8"));
}

}  // namespace
}  // namespace rez
