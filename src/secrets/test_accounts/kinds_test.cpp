/*
 * Writes and reads a small record holding both enums, to check their words through the JSON layer
 * rather than by looking into the tables.
 */
#include "secrets/test_accounts/kinds.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"

namespace rez::test_accounts {
namespace {

// A record made for the test, whose defaults are the first value of each enum.
struct Listed {
  TestAccountGroup group = TestAccountGroup::Generated;
  TestAccountHow how = TestAccountHow::Os;
  static const json::Record<Listed>& json_record() {
    static const auto r =
        json::record<Listed>("Listed", json::field("group", &Listed::group), json::field("how", &Listed::how));
    return r;
  }
};

TEST(TestAccountKinds, EachKindIsItsWordAndReadsBack) {
  EXPECT_EQ(json::to_json(Listed{TestAccountGroup::Seed, TestAccountHow::People}), R"({"group":"seed","how":"people"})");
  EXPECT_EQ(json::to_json(Listed{}), R"({"group":"generated","how":"os"})");
  auto back = json::read<Listed>(R"({"group":"seed","how":"mirror"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->how, TestAccountHow::Mirror);
  // Words are matched by case: "Seed" is not "seed", so the whole read fails instead of falling
  // back to a default.
  EXPECT_FALSE(json::read<Listed>(R"({"group":"Seed","how":"os"})"));
}

}  // namespace
}  // namespace rez::test_accounts
