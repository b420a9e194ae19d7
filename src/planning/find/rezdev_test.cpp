// rezdev find: the question routing and the citations on the built program.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

TEST(FindRezdev, RouteAndCitations) {
  EXPECT_EQ(rezdev("find route", "Why did we pick Postgres?").out, "{\"routedTo\":[\"memory\"]}\n");
  EXPECT_EQ(rezdev("find route", "How many screens use the header?").out, "{\"routedTo\":[\"status\",\"kg\"]}\n");
  auto c = rezdev("find citations",
                  R"({"answer":"as [1–3] say","passages":[{"n":1,"projectId":"p","kind":"file","id":"a","title":"A"},)"
                  R"({"n":2,"projectId":"p","kind":"task","id":"b","title":"B"},)"
                  R"({"n":3,"projectId":"p","kind":"file","id":"a","title":"A"}]})");
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out,
            R"([{"n":1,"also":[3],"projectId":"p","projectTitle":"","kind":"file","id":"a","title":"A"},)"
            R"({"n":2,"projectId":"p","projectTitle":"","kind":"task","id":"b","title":"B"}])"
            "\n");
  EXPECT_EQ(rezdev("find citations", "{}").code, 1);
}

}  // namespace
