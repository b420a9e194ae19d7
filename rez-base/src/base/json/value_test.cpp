#include "base/json/value.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::json {

TEST(JsonValue, IntegersAndFloatsStayApart) {
  EXPECT_EQ(Value(1), Value(1u));
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_FALSE(Value(-1) == Value(static_cast<unsigned long long>(UINT64_MAX)));
  EXPECT_EQ(Value(1).kind(), Kind::Int);
  EXPECT_EQ(Value(1u).kind(), Kind::Uint);
}

TEST(JsonValue, ObjectsKeepInsertionOrderAndReplaceInPlace) {
  Object o;
  o.set("b", 1);
  o.set("a", 2);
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
    EXPECT_EQ(c.other == abc, c.equal) << write(Value(c.other));
  }
}

}  // namespace rez::json
