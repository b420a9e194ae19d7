#include "base/json/value.hpp"

#include <gtest/gtest.h>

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

}  // namespace rez::json
