/*
 * Pins down the value rules that other code builds on: which numbers are equal, how objects keep
 * and compare their members, and what counts as an unsigned member. Values are built directly,
 * without the parser, so a failure points at the value type itself. The writer serves only to
 * label failing rows.
 */
#include "base/json/value.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::json {

TEST(JsonValue, IntegersAndFloatsStayApart) {
  EXPECT_EQ(Value(1), Value(1u));
  EXPECT_FALSE(Value(1) == Value(1.0));
  // Cast to unsigned, -1 has the same bits as UINT64_MAX, so a comparison by cast would wrongly
  // find them equal.
  EXPECT_FALSE(Value(-1) == Value(static_cast<unsigned long long>(UINT64_MAX)));
  EXPECT_EQ(Value(1).kind(), Kind::Int);
  EXPECT_EQ(Value(1u).kind(), Kind::Uint);
}

TEST(JsonValue, ObjectsKeepInsertionOrderAndReplaceInPlace) {
  Object o;
  o.set("b", 1);
  o.set("a", 2);
  // Setting b again changes its value at index 0 and adds no member.
  o.set("b", 3);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.members()[0].first, "b");
  EXPECT_EQ(o.members()[0].second, Value(3));
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.contains("b"));
  Object p{{"a", 2}};
  EXPECT_EQ(o, p);
}

// Equality ignores the members' order, whether the two objects begin alike
// and part from some member on, or differ in order from the first.
TEST(JsonValue, ObjectsAreEqualWhateverTheOrderOfTheirMembers) {
  const Object abc{{"a", 1}, {"b", 2}, {"c", 3}};
  struct Case {
    Object other;
    bool equal;
  } cases[] = {
      {Object{{"a", 1}, {"b", 2}, {"c", 3}}, true},
      {Object{{"a", 1}, {"c", 3}, {"b", 2}}, true},
      {Object{{"c", 3}, {"b", 2}, {"a", 1}}, true},
      {Object{{"a", 1}, {"b", 2}, {"c", 4}}, false},
      {Object{{"a", 1}, {"c", 3}, {"b", 5}}, false},
      {Object{{"a", 1}, {"b", 2}, {"d", 3}}, false},
      {Object{{"a", 1}, {"b", 2}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(abc == c.other, c.equal) << write(Value(c.other));
    // Checked both ways round, because the lookup runs only over the left object's members.
    EXPECT_EQ(c.other == abc, c.equal) << write(Value(c.other));
  }
}

TEST(JsonU64Member, OnlyANonNegativeIntegerMemberCounts) {
  auto obj = [](Value v) {
    Object o;
    o.push_back("n", std::move(v));
    return Value(std::move(o));
  };
  EXPECT_EQ(u64_member(obj(Value(std::uint64_t{5})), "n"), 5u);
  EXPECT_EQ(u64_member(obj(Value(std::int64_t{5})), "n"), 5u);
  // Above the signed range, so this value can be read only through the unsigned path.
  EXPECT_EQ(u64_member(obj(Value(std::uint64_t{18446744073709551615ull})), "n"), 18446744073709551615ull);
  EXPECT_EQ(u64_member(obj(Value(std::int64_t{-5})), "n"), 0u);
  EXPECT_EQ(u64_member(obj(Value(5.5)), "n"), 0u);
  // A float is refused even when it is whole.
  EXPECT_EQ(u64_member(obj(Value(5.0)), "n"), 0u);
  EXPECT_EQ(u64_member(obj(Value(std::string("5"))), "n"), 0u);
  EXPECT_EQ(u64_member(obj(Value(std::uint64_t{5})), "m"), 0u);
  Array a;
  a.emplace_back(std::uint64_t{5});
  EXPECT_EQ(u64_member(Value(std::move(a)), "n"), 0u);
}

}  // namespace rez::json
