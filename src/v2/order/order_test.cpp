#include "v2/order/order.hpp"

#include <gtest/gtest.h>

using rez::order::assign_ranks;
using R = std::vector<std::optional<std::string>>;
using V = std::vector<std::string>;

namespace {
bool increasing(const V& v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[i - 1] < v[i])) return false;
  return true;
}
std::size_t changed(const R& before, const V& after) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < before.size(); ++i) n += !before[i] || *before[i] != after[i];
  return n;
}
}  // namespace

TEST(ItemOrder, KeepsTheLongestIncreasingRunAndRanksTheRest) {
  struct Case {
    R current;
    std::size_t changed;
  };
  const Case cases[] = {
      {{}, 0},
      {{"a0", "a1", "a2"}, 0},
      {{"a1", "a0", "a2"}, 1},
      {{"a0", "a2", "a1"}, 1},
      {{"a0", "a0"}, 1},
      {{std::nullopt, std::nullopt, std::nullopt}, 3},
      {{"a4", "a0", "a1", "a2", "a3"}, 1},
      {{"a0", "a1", std::nullopt, std::nullopt}, 2},
  };
  for (const auto& c : cases) {
    auto r = assign_ranks(c.current);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), c.current.size());
    EXPECT_TRUE(increasing(*r));
    EXPECT_EQ(changed(c.current, *r), c.changed);
  }
  EXPECT_EQ(*assign_ranks({std::nullopt}), V{"a0"});
  // a1, a0, a2: a0 and a2 are kept and the first gets a rank before a0.
  auto moved = *assign_ranks({"a1", "a0", "a2"});
  EXPECT_EQ(moved[1], "a0");
  EXPECT_EQ(moved[2], "a2");
  EXPECT_LT(moved[0], "a0");
  // A, B, X saved from a0, a2, a1: B gets a rank between a0 and a1.
  auto b = *assign_ranks({"a0", "a2", "a1"});
  EXPECT_EQ(b[0], "a0");
  EXPECT_EQ(b[2], "a1");
  EXPECT_TRUE(b[1] > "a0" && b[1] < "a1");
}

TEST(ItemOrder, ABoundTheRankRulesRefuseFailsTheCall) {
  auto r = assign_ranks({"a0", std::nullopt, "!!"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}
