// The "{}" slots filled in turn, and one hexadecimal digit's value.
#include "base/text/fill.hpp"

#include <gtest/gtest.h>

namespace rez::text {
namespace {

TEST(TextFill, SlotsInTurnAndHexDigits) {
  EXPECT_EQ(fill("'{}' closes '{}' from line {}", {"]", "(", "3"}), "']' closes '(' from line 3");
  EXPECT_EQ(fill("{} and {}", {"one"}), "one and {}");
  EXPECT_EQ(fill("{x} {", {"a"}), "{x} {");
  for (auto [c, v] : {std::pair{'0', 0}, std::pair{'9', 9}, std::pair{'a', 10}, std::pair{'F', 15}, std::pair{'g', -1},
                      std::pair{'#', -1}})
    EXPECT_EQ(hex_digit(c), v) << c;
}

}  // namespace
}  // namespace rez::text
