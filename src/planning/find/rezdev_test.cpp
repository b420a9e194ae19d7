// rezdev find: the question routing and the citations on the built program.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

// Each call runs the program with the second argument as its stdin; `out`, `err` and `code` hold
// what it printed and its exit code.
TEST(FindRezdev, RouteAndCitations) {
  EXPECT_EQ(rezdev("find route", "Why did we pick Postgres?").out, "{\"routedTo\":[\"memory\"]}\n");
  EXPECT_EQ(rezdev("find route", "How many screens use the header?").out, "{\"routedTo\":[\"status\",\"kg\"]}\n");
  // "[1–3]" is a range and cites 1, 2 and 3. Passages 1 and 3 have the same project, kind and id,
  // so they become one citation with 3 under "also", while 2 stands alone.
  auto c = rezdev("find citations",
                  R"({"answer":"as [1–3] say","passages":[{"n":1,"projectId":"p","kind":"file","id":"a","title":"A"},)"
                  R"({"n":2,"projectId":"p","kind":"task","id":"b","title":"B"},)"
                  R"({"n":3,"projectId":"p","kind":"file","id":"a","title":"A"}]})");
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out,
            R"([{"n":1,"also":[3],"projectId":"p","projectTitle":"","kind":"file","id":"a","title":"A"},)"
            R"({"n":2,"projectId":"p","projectTitle":"","kind":"task","id":"b","title":"B"}])"
            "\n");
  // An object without "answer" and "passages" cannot be read, which ends in exit code 1.
  EXPECT_EQ(rezdev("find citations", "{}").code, 1);
}

// The project question's body: `q` and `question` are one key, in one place
// of four in the array form.
TEST(FindRezdev, AskBodyForm) {
  // For code 0, `out` is the whole output; for code 1 it is only a part of the error text. The
  // array form fills question, scope, sources and k by position, and "[]" leaves them all at their
  // defaults.
  const struct {
    const char* in;
    int code;
    const char* out;
  } cases[] = {
      {R"({"q":"what is left"})", 0, "{\"question\":\"what is left\",\"scope\":null,\"sources\":null,\"k\":null}\n"},
      {"[]", 0, "{\"question\":\"\",\"scope\":null,\"sources\":null,\"k\":null}\n"},
      {R"(["why","file",null,3])", 0, "{\"question\":\"why\",\"scope\":\"file\",\"sources\":null,\"k\":3}\n"},
      {R"({"q":"a","question":"b"})", 1, "duplicate field `question`"},
      {R"({"question":null})", 1, "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = rezdev("form read find::AskBody", c.in);
    EXPECT_EQ(r.code, c.code) << c.in << " " << r.err;
    if (c.code == 0) EXPECT_EQ(r.out, c.out) << c.in;
    else EXPECT_NE(r.err.find(c.out), std::string::npos) << c.in << " " << r.err;
  }
}

}  // namespace
