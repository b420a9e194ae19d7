// GET /api/logs on the real program: its query record, every member text,
// is refused only for a key given twice; the log reader's own refusal of a
// limit that is no number stays its JSON answer.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;

TEST(LogsKivd, OnlyARepeatedKeyIsRefusedByTheQuery) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  struct Case {
    const char* query;
    unsigned status;
    const char* body;  // empty: not compared
    const char* type;
  } cases[] = {
      {"?level=a&level=a", 400, "Failed to deserialize query string: duplicate field `level`", "text/plain; charset=utf-8"},
      {"?limit=5&limit=5", 400, "Failed to deserialize query string: duplicate field `limit`", "text/plain; charset=utf-8"},
      {"?limit=ten", 400, R"({"error":"limit must be a number"})", "application/json"},
      {"?limit=ten&limit=5", 400, "Failed to deserialize query string: duplicate field `limit`", "text/plain; charset=utf-8"},
      {"?limit=%2B5&since=&projectid=zz&zz=%ZZ", 200, "", "application/json"},
  };
  for (const auto& c : cases) {
    auto a = s.call("GET", std::string("/api/logs") + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << " " << a.body;
    if (*c.body) EXPECT_EQ(a.body, c.body) << c.query;
    EXPECT_EQ(a.header("content-type"), c.type) << c.query;
  }
}

}  // namespace
