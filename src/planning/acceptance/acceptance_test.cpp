#include "planning/acceptance/acceptance.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::acceptance {
namespace {

// Only the exact texts "pass" and "fail" are counted; any other verdict,
// an item without one and an item that is no object are all unmarked.
TEST(AcceptanceSummary, CountsOnlyTheExactVerdictWords) {
  struct Case {
    const char* items;
    Summary want;
  } cases[] = {
      {R"([])", {0, 0, 0, 0}},
      {R"([{"verdict":"pass"},{"verdict":"fail"},{"verdict":"PASS"},{}])", {4, 1, 1, 2}},
      {R"([{"verdict":null},{"verdict":1},{"verdict":"pass "},"pass",7,null])", {6, 0, 0, 6}},
      {R"([{"verdict":"fail"},{"verdict":"fail"},{"id":"x","verdict":"pass"}])", {3, 1, 2, 0}},
  };
  for (const auto& c : cases) {
    auto items = json::parse(c.items);
    ASSERT_TRUE(items) << c.items;
    const Summary got = summary(items->as_array());
    EXPECT_EQ(got.total, c.want.total) << c.items;
    EXPECT_EQ(got.pass, c.want.pass) << c.items;
    EXPECT_EQ(got.fail, c.want.fail) << c.items;
    EXPECT_EQ(got.unmarked, c.want.unmarked) << c.items;
  }
  std::vector<AcceptanceItem> typed(3);
  typed[0].verdict = "pass";
  typed[1].verdict = "Fail";
  const VerdictCounts vc = verdict_counts(typed);
  EXPECT_EQ(vc.pass, 1u);
  EXPECT_EQ(vc.fail, 0u);
  EXPECT_EQ(vc.unmarked, 2u);
}

}  // namespace
}  // namespace rez::acceptance
