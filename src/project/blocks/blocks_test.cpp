/*
 * Holds the block check to its exact verdicts: small JSON property objects go in, and either
 * acceptance or the whole refusal sentence must come out. One table runs the full check, a second
 * the list of required properties it yields when probed, a third the presence check of a single
 * property. Because whole sentences are compared, a change of wording, of the order of types, or
 * of which rule speaks first fails here. The rows share no state, so they can be added or
 * reordered freely.
 */
#include "project/blocks/blocks.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

using namespace rez;

namespace {

// Must match the order of `known_types()`, joined by a comma and a space. Adding a type means
// extending this list and the count of 17 further down, and also the `back()` check when the new
// type goes last.
constexpr const char* kKnown =
    "heading, text, list, callout, table, image, svg, divider, checklist, slot, code, command, sketch, expect, check, "
    "knowledge, task";

// The result is unwrapped without a test, so the text of a row has to be a valid JSON object. It
// is returned by value because the parsed document is a temporary that ends with this statement.
json::Object props(const std::string& text) { return json::parse(text).value().as_object(); }

}  // namespace

// A row with two faults pins which rule speaks first. The heading rows also mark how far the level
// rule reaches: 0 and 4 are refused, while 2.5, -1 and the text "4" pass.
TEST(Blocks, ValidateTable) {
  // Exactly at the limit, so it is accepted as it stands; the row that adds one more x reaches 121
  // and is refused.
  const std::string t120(120, 'x');
  std::string u121;
  // In UTF-8 each of these takes two bytes, 242 in all, so a count of bytes would show up as "got
  // 242" instead of the expected 121.
  for (int i = 0; i < 121; ++i) u121 += "é";  // characters, not bytes
  struct Case {
    std::string type;
    std::string props;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Heading", R"({"text":"a"})", std::string("unknown block type 'Heading'. Known types: ") + kKnown},
      {"", "{}", std::string("unknown block type ''. Known types: ") + kKnown},
      // lane: a non-text counts as the empty text
      {"text", R"({"text":"a","lane":3})", "block.lane '' must be one of: fast, full, both"},
      {"text", R"({"text":"a","lane":"slow"})", "block.lane 'slow' must be one of: fast, full, both"},
      {"text", R"({"text":"a","lane":"fast"})", ""},
      {"divider", R"({"lane":null})", "block.lane '' must be one of: fast, full, both"},
      // the lane is checked before the required properties
      {"text", R"({"lane":"x"})", "block.lane 'x' must be one of: fast, full, both"},
      {"text", "{}", "block type 'text' requires prop 'text'"},
      // present whatever the value
      {"heading", R"({"text":null})", ""},
      {"heading", R"({"text":"a","level":4})", "heading.level must be 2 or 3"},
      {"heading", R"({"text":"a","level":0})", "heading.level must be 2 or 3"},
      {"heading", R"({"text":"a","level":2})", ""},
      {"heading", R"({"text":"a","level":3})", ""},
      {"heading", R"({"text":"a","level":2.5})", ""},
      {"heading", R"({"text":"a","level":-1})", ""},
      {"heading", R"({"text":"a","level":"4"})", ""},
      {"list", "{}", "block type 'list' requires prop 'items'"},
      {"list", R"({"items":"anything"})", ""},
      {"callout", R"({"text":"a","variant":7})", ""},
      {"callout", R"({"text":"a","variant":"note"})", "callout.variant 'note' is not valid"},
      {"callout", R"({"text":"a","variant":"danger"})", ""},
      {"table", R"({"rows":[]})", "block type 'table' requires prop 'headers'"},
      {"table", R"({"headers":[]})", "block type 'table' requires prop 'rows'"},
      {"image", "{}", "an image block needs `assetId` (a bench capture) or `fileId` (a Files-tab upload)"},
      {"image", R"({"fileId":null})", ""},
      {"image", R"({"assetId":"a.png"})", ""},
      {"svg", "{}", "block type 'svg' requires prop 'content'"},
      {"divider", "{}", ""},
      {"checklist", R"({"items":"a"})", "checklist.items must be an array"},
      {"checklist", R"({"items":["a",5]})",
       "checklist.items[1] must be a string, or an object with a string `text` — got 5"},
      {"checklist", R"({"items":["a",{"text":1, "x":[1, 2]}]})",
       "checklist.items[1] must be a string, or an object with a string `text` — got {\"text\":1,\"x\":[1,2]}"},
      {"checklist", R"({"items":["a",{"text":"b"}]})", ""},
      {"slot", "{}", "block type 'slot' requires prop 'name'"},
      {"code", "{}", "block type 'code' requires prop 'content'"},
      {"command", R"({"label":"x"})", "block type 'command' requires prop 'run'"},
      {"command", R"({"run":"ls"})",
       "a command block needs `label` (what it does, a few words) or `explain` (one sentence) — the fast lane shows it "
       "instead of the shell line once the command has run"},
      {"command", R"({"run":"ls","explain":null})", ""},
      {"sketch", R"({"fqbn":"a"})", "block type 'sketch' requires prop 'artifactPath'"},
      {"sketch", R"({"artifactPath":"a"})", "block type 'sketch' requires prop 'fqbn'"},
      {"expect", "{}", "block type 'expect' requires prop 'contains'"},
      {"check", R"({"text":"a"})", ""},
      {"check", R"({"text":"a","verify":"camera"})", "check.verify 'camera' must be one of: human, serial, compile, photo"},
      {"check", R"({"text":"a","verify":"photo"})", ""},
      {"check", R"({"text":"a","verify":1})", ""},
      {"knowledge", R"({"title":"a"})", "block type 'knowledge' requires prop 'body'"},
      {"task", R"({"text":")" + t120 + R"("})", ""},
      {"task", R"({"text":")" + t120 + R"(x"})",
       "task.text must be a short imperative (<=120 chars), got 121. Put the explanation in `detail`."},
      {"task", R"({"text":")" + u121 + R"("})",
       "task.text must be a short imperative (<=120 chars), got 121. Put the explanation in `detail`."},
      {"task", R"({"text":5})", ""},
  };
  for (const auto& c : cases) {
    Status s = blocks::validate(c.type, props(c.props));
    // The message is only built when an expectation fails, so `error()` is not read on a success.
    // In the other branch "(accepted)" stands in for the missing sentence, and a block wrongly let
    // through shows as a plain mismatch.
    if (c.error.empty())
      EXPECT_TRUE(s) << c.type << " " << c.props << ": " << s.error().message;
    else
      EXPECT_EQ(s ? std::string("(accepted)") : s.error().message, c.error) << c.type << " " << c.props;
  }
}

// For a table the probe first hears of `headers`, adds it, hears of `rows`, adds that and is
// accepted, giving both in that order. Either-or needs are not listed: image yields nothing and
// command only `run`. An unknown type yields an empty list, not an error.
TEST(Blocks, RequiredPropsByProbing) {
  using V = std::vector<std::string>;
  struct Case {
    std::string type;
    V want;
  } cases[] = {
      {"heading", {"text"}},  {"table", {"headers", "rows"}},       {"command", {"run"}},
      {"image", {}},          {"divider", {}},                      {"Heading", {}},
      {"checklist", {"items"}}, {"sketch", {"artifactPath", "fqbn"}}, {"knowledge", {"title", "body"}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks::required_props(c.type), c.want) << c.type;
  // Asserted rather than expected, since `front()` and `back()` below may not be called on an
  // empty span.
  ASSERT_EQ(blocks::known_types().size(), 17u);
  EXPECT_EQ(blocks::known_types().front(), "heading");
  EXPECT_EQ(blocks::known_types().back(), "task");
}

TEST(Blocks, RequirePropIsAnExactPresenceCheck) {
  struct Case {
    std::string props, prop;
    bool present;
  } cases[] = {
      {R"({"text":null})", "text", true},                                       // any value counts
      {R"({"text":""})", "text", true},    {R"({"Text":"a"})", "text", false},  // letter case counts
      {R"({"text ":"a"})", "text", false}, {"{}", "text", false},
  };
  for (const auto& c : cases) {
    Status s = blocks::require_prop("task", props(c.props), c.prop);
    EXPECT_EQ(bool(s), c.present) << c.props;
    // Each row asks for `text` on a task, so one sentence serves them all; a row with another
    // property would need its own.
    if (!s) EXPECT_EQ(s.error().message, "block type 'task' requires prop 'text'");
  }
}
