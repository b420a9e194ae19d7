/*
 * Covers how a project document turns into a process answer: one without a process reads as
 * inherited with empty floors, while one with its own process gives back the floors it names and
 * nothing more.
 */
#include "planning/process_doc/process_document.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "control/state/state.hpp"

namespace rez::api {
namespace {

TEST(ProcessDocument, OwnProcessOrInheritedDefault) {
  auto st = state::make("/nonexistent");
  auto none = process_document(*st, *json::parse(R"({"id":"p1"})"));
  EXPECT_TRUE(none.inherited);
  EXPECT_EQ(json::to_json(none.floors), "{}");

  auto own = process_document(
      *st, *json::parse(R"({"id":"p1","process":{"profile":"fast","floors":{"a11y":"no-serious","perf":{}}}})"));
  EXPECT_FALSE(own.inherited);
  EXPECT_EQ(own.floors.a11y, "no-serious");
  // An empty perf object counts as set, though it holds no limit.
  ASSERT_TRUE(own.floors.perf);
  EXPECT_FALSE(own.floors.perf->lcp_ms);
  EXPECT_EQ(json::to_json(own.floors), R"({"a11y":"no-serious","perf":{}})");

  auto perf = process_document(*st, *json::parse(R"({"process":{"floors":{"perf":{"lcpMs":2500},"security":"s"}}})"));
  EXPECT_EQ(json::to_json(perf.floors), R"({"perf":{"lcpMs":2500},"security":"s"})");
}

}  // namespace
}  // namespace rez::api
