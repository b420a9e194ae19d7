/*
 * Pins down how the query string and direction parsers treat defaults, clamping, blanks and
 * refusals, with no server or store running. Each ASSERT comes before the value or error is used,
 * so a failed parse ends the test there.
 */
#include <gtest/gtest.h>

#include "ops/ops.hpp"

namespace rez::ops {
namespace {

TEST(OpsQuery, NeighboursQueryStrings) {
  auto q = neighbours_query("");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->dir, Direction::Both);
  EXPECT_EQ(q->limit, 200u);
  // %20 and the trailing + decode to blanks: the blank relation is dropped, "imports " is trimmed,
  // and limit 0 is raised to 1.
  q = neighbours_query("rel=calls,%20,imports+&limit=0&dir=in");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->rels, (std::vector<std::string>{"calls", "imports"}));
  EXPECT_EQ(q->limit, 1u);
  EXPECT_EQ(q->dir, Direction::In);
  EXPECT_EQ(neighbours_query("limit=10000")->limit, 2000u);
  struct Bad {
    const char* query;
    const char* code;
    const char* message;
  } bad[] = {
      {"dir=", "bad_dir", "dir must be out, in or both, not ''"},
      {"dir=UP", "bad_dir", "dir must be out, in or both, not 'UP'"},
      {"limit=5&limit=6", "bad_query", "Failed to deserialize query string: duplicate field `limit`"},
      {"limit=-1", "bad_query", nullptr},
  };
  for (const auto& b : bad) {
    auto r = neighbours_query(b.query);
    ASSERT_FALSE(r) << b.query;
    EXPECT_EQ(r.error().code, b.code);
    // A null message means that only the code is pinned.
    if (b.message) EXPECT_EQ(r.error().message, b.message);
  }
}

TEST(OpsQuery, Directions) {
  EXPECT_EQ(parse_direction(std::nullopt).value(), Direction::Both);
  EXPECT_EQ(parse_direction(std::string()).value(), Direction::Both);
  EXPECT_EQ(parse_direction(std::string("out")).value(), Direction::Out);
  // Matching is case-sensitive, so IN is refused.
  auto r = parse_direction(std::string("IN"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "direction must be in, out or both, not 'IN'");
}

}  // namespace
}  // namespace rez::ops
