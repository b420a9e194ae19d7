#include "base/random/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace rez::random {
namespace {

TEST(RandomBytes, FillsEveryByteAndTwoDrawsDiffer) {
  // Large enough to need more than one read of the source.
  std::vector<std::uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(random_bytes(big));
  std::set<std::uint8_t> seen(big.begin(), big.end());
  EXPECT_EQ(seen.size(), 256u);
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>{}));
}

}  // namespace
}  // namespace rez::random
