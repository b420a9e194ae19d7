// The shared helpers: lenient member reads, the key fallback, the error line.
#include "planning/find/shared.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "service/logs/logs.hpp"

namespace rez::find {
namespace {

// Checks the two lookups first, then follows one error entry into the log's ring.
TEST(SharedHelpers, MembersKeysAndTheErrorLine) {
  const json::Value obj = json::parse(R"({"a":"x","n":3,"e":""})").value();
  EXPECT_EQ(str_or_empty(obj, "a"), "x");
  // A number, an empty text and a missing member all read as empty, so a caller cannot tell them
  // apart.
  for (const char* m : {"n", "e", "zz"}) EXPECT_EQ(str_or_empty(obj, m), "") << m;
  EXPECT_EQ(str_or_empty(json::parse("[1]").value(), "a"), "");
  EXPECT_EQ(get_or_key({{"shop", "Shop"}}, "shop"), "Shop");
  EXPECT_EQ(get_or_key({}, "zz"), "zz");
  // Emptied first, so that the last entry read below can only come from this test.
  logs::clear_ring();
  log_error("find", "it broke", json::parse(R"({"why":"x"})").value());
  auto ring = logs::ring_snapshot();
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.back().level, logs::Level::Error);
  EXPECT_EQ(logs::level_name(ring.back().level), "error");
  EXPECT_EQ(ring.back().scope, "find");
  EXPECT_EQ(ring.back().message, "it broke");
}

}  // namespace
}  // namespace rez::find
