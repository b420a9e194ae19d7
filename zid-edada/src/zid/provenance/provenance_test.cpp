/*
 * Pins how actor texts split, normalize and map to a confidence, and which locators are accepted
 * or refused with which message. The expected values lean on the registry's content as well as on
 * the code, so a change to its actors, confidences or locator shapes can fail these tests.
 */
#include "zid/provenance/provenance.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::provenance {
namespace {

TEST(Provenance, Actors) {
  // The prefix match is case-sensitive ('Agent' is unknown), and a name may hold further colons,
  // as in 'p-17:home'.
  const std::pair<const char*, Actor> parsed[] = {
      {"agent:x", {"agent", "x"}},           {"  agent:seat-3 ", {"agent", "seat-3"}},
      {"Agent:x", {"scan", "Agent:x"}},      {"person:p-17:home", {"person", "p-17:home"}},
      {"doc:agent:x", {"scan", "doc:agent:x"}}, {"code", {"scan", "code"}}};
  for (const auto& [text, want] : parsed) {
    auto a = parse_actor(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(*a, want) << text;
  }
  EXPECT_EQ(parse_actor("").error().message, "an actor cannot be empty");
  EXPECT_EQ(parse_actor("   ").error().message, "an actor cannot be empty");
  EXPECT_EQ(parse_actor(" agent: ").error().message, "the actor 'agent:' has no name after the prefix");
  EXPECT_EQ(normalize_actor("ci-bot"), "scan:ci-bot");
  EXPECT_EQ(normalize_actor(" agent:seat-3 "), "agent:seat-3");
  // A refused text comes back with its leading space, because normalize_actor returns its input
  // and not the trimmed view.
  EXPECT_EQ(normalize_actor(" agent:"), " agent:");
  EXPECT_DOUBLE_EQ(actor_confidence("agent"), 0.7);
  EXPECT_DOUBLE_EQ(actor_confidence("import"), 0.9);
  EXPECT_DOUBLE_EQ(actor_confidence("bot"), 1.0);
  EXPECT_EQ(strip_scan_prefix("scan:"), "");
  EXPECT_EQ(strip_scan_prefix("scan:zuzaro"), "zuzaro");
  EXPECT_EQ(strip_scan_prefix("scan"), "scan");
  EXPECT_EQ(strip_scan_prefix("scanner:x"), "scanner:x");
}

TEST(Provenance, Locators) {
  // A null 'path' does not count as present, so that object fits no shape, while one with 'path'
  // and 'url' is judged as a file locator.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"path":"a","line":3})", std::nullopt},
      {R"({"path":"a","sha":"b"})", "the file locator has no field 'sha'"},
      {R"({"sha":"abc"})", std::nullopt},
      {R"({"line":3})", "the locator {\"line\":3} fits no known shape (file, record, commit, url, session, ref, person)"},
      {R"({"path":null})", "the locator {\"path\":null} fits no known shape (file, record, commit, url, session, ref, person)"},
      {"42", "a locator is an object"},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {R"({"path":"a","url":"b"})", "the file locator has no field 'url'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(check_locator(json::parse(text).value()), want) << text;
  EXPECT_EQ(locator_shape(json::parse(R"({"sha":"x"})").value()), "commit");
  EXPECT_EQ(locator_shape(json::parse("{}").value()), std::nullopt);
}

}  // namespace
}  // namespace rez::provenance
