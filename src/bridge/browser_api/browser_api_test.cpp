/*
 * Checks the request checks case by case: a label, an act body or a wait spec goes in, and the
 * accepted value or the refusal's sentence is compared with what the case lists. The act cases
 * start as JSON text and pass through a small helper that reads the text into a body first, so
 * they cover the names and optional fields of the JSON record as well as the check behind it. No
 * window or browser view takes part, and the tests share no state, so they can run in any order.
 */
#include "bridge/browser_api/browser_api.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::browser_api {
namespace {

// The last blank is a no-break space followed by a newline. Trimming ASCII white space alone would
// leave the no-break space behind and accept the label, so this case holds the trim to Unicode
// white space.
TEST(BrowserLabel, TrimmedOrRefused) {
  // Spaces in front and a tab behind are both removed, while the rest of the label comes back as
  // it was sent.
  EXPECT_EQ(require_label("  view-3\t").value(), "view-3");
  for (std::string_view blank : {"", "   ", "\u00a0\n"}) {
    auto r = require_label(blank);
    // A fatal assertion, because error() may be read only on a refused result; the test stops here
    // rather than reading an error that does not exist.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    // Only the opening is compared, so the rest of the sentence can change without breaking the
    // test, but it has to go on naming the request that lists the labels.
    EXPECT_TRUE(r.error().message.starts_with("a browser label is required \u2014 GET /api/browser/views"));
  }
}

// Reads the body the way the act route does, then checks it.
Result<ActRequest, api::ApiError> act(std::string_view body) {
  // Absent fields do not make the read fail. The body {} used further down reads as empty strings
  // and an absent value, which leaves the refusal to check_act, where the sentence for the agent
  // is made.
  auto b = json::read<BrowserActBody>(body);
  // EXPECT rather than ASSERT, since the fatal macros return without a value and do not compile in
  // a function that has a result. The body is printed so that a failing case can be found.
  EXPECT_TRUE(b) << body;
  return check_act(*b);
}

// Action and ref are trimmed, so " click " and " e12 " become Click and "e12", but a value keeps
// every space because it may be the very text to write. A click keeps a value it has no need of,
// press may come without a ref, a null value counts as absent, and an unknown key such as "extra"
// is ignored.
TEST(BrowserAct, AcceptedRequests) {
  struct Case {
    std::string_view body;
    Action action;
    std::string ref;
    std::optional<std::string> value;
  } cases[] = {
      {R"({"action":" click ","ref":" e12 "})", Action::Click, "e12", std::nullopt},
      {R"({"action":"click","ref":"e1","value":"kept"})", Action::Click, "e1", "kept"},
      {R"({"action":"press","value":"Enter"})", Action::Press, "", "Enter"},
      {R"({"action":"press","ref":"e4","value":"Tab"})", Action::Press, "e4", "Tab"},
      {R"({"action":"fill","ref":"e2","value":""})", Action::Fill, "e2", ""},
      {R"({"action":"fill","ref":"e2","value":"  padded  "})", Action::Fill, "e2", "  padded  "},
      {R"({"action":"type","ref":"e3","value":" "})", Action::Type, "e3", " "},
      {R"({"action":"click","ref":"e1","value":null,"extra":1})", Action::Click, "e1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case goes through the JSON reader, so a null value and a missing one are told apart
    // from an empty string here exactly as they would be for a request.
    auto r = act(c.body);
    // Stops at the first refused case, since the comparisons below read the accepted request. The
    // refusal's sentence is printed to show which rule turned the body away.
    ASSERT_TRUE(r) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->action, c.action) << c.body;
    EXPECT_EQ(r->ref, c.ref) << c.body;
    EXPECT_EQ(r->value, c.value) << c.body;
  }
}

// The cases also fix which complaint comes first. A body with neither action nor ref is told about
// the action, and a fill that has a value but no ref is told about the ref. An empty value is
// refused for type, which would press no keys, although the accepted cases allow it for fill,
// where it clears the field.
TEST(BrowserAct, RefusalsTellWhatToSend) {
  // Shared by two cases: press without a value gets the same sentence with or without a ref, which
  // shows that the ref is optional for it.
  const std::string press = "press needs a value \u2014 the key to press, such as \"Enter\", \"Escape\" or \"Tab\"";
  struct Case {
    std::string_view body;
    std::string starts;  // the sentence begins with this
  } cases[] = {
      {R"({"action":"Click","ref":"e1"})", "unknown browser action Click \u2014 the ones that exist are click, "
                                           "fill, type, press. click needs a ref;"},
      {R"({})", "unknown browser action  \u2014 the ones that exist are"},
      {R"({"action":"click","ref":"  "})", "click needs a ref naming the element \u2014 POST /api/browser/snapshot"},
      {R"({"action":"fill","value":"x"})", "fill needs a ref naming the element"},
      {R"({"action":"press"})", press},
      {R"({"action":"press","ref":"e1"})", press},
      {R"({"action":"fill","ref":"e1"})", "fill needs a value \u2014 the text to put in the field. Send \"\" to "
                                          "clear it; omitting the field entirely is not the same request"},
      {R"({"action":"type","ref":"e1"})", "type needs a value \u2014 the text to type, one real keystroke"},
      {R"({"action":"type","ref":"e1","value":""})",
       "type needs something to type \u2014 an empty string presses no keys. To clear a field, use fill with \"\""},
  };
  for (const auto& c : cases) {
    // The bodies are well-formed JSON throughout, so a refusal here comes from check_act and not
    // from the reader.
    auto r = act(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, 400);
    // Compares openings because several sentences go on with more advice. In the case {} the
    // action is empty, which is why the expected text has two spaces in a row after the word
    // "action".
    EXPECT_TRUE(r.error().message.starts_with(c.starts)) << c.body << "\n" << r.error().message;
  }
  // The table compares openings only, so this line holds the end of the long sentence about
  // unknown actions in place. A sentence cut short would pass the table and fail here.
  EXPECT_TRUE(act(R"({"action":"nope"})").error().message.ends_with("inside a particular element"));
}

// The bad specs cover an omitted key, an empty object, null, a bare string and an array. The array
// is refused even though the object inside it would be a valid spec on its own.
TEST(BrowserWait, SpecMustBeANonEmptyObject) {
  auto ok = require_wait_spec(*json::parse(R"({"text":"Saved"})"));
  ASSERT_TRUE(ok);
  // Compares with a fresh parse of the same text, which shows that the accepted spec comes back
  // with nothing added or dropped.
  EXPECT_EQ(*ok, *json::parse(R"({"text":"Saved"})"));
  // The key is timeoutMs in JSON and timeout_ms in the struct. Leaving out "spec" does not fail
  // the read, so the missing spec has to be caught by require_wait_spec, and body->spec is the
  // first bad value below.
  auto body = json::read<BrowserWaitBody>(R"({"label":"v1","timeoutMs":500})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->timeout_ms, 500u);
  for (auto bad : {body->spec, *json::parse("{}"), *json::parse("null"), *json::parse(R"("Saved")"),
                   *json::parse(R"([{"text":"x"}])")}) {
    // The same full sentence is expected for each bad spec, so an agent gets one instruction
    // whatever shape it sent.
    auto r = require_wait_spec(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "a wait needs a spec saying what to wait for \u2014 a non-empty object, such as {\"text\": \"Saved\"}");
  }
}

}  // namespace
}  // namespace rez::browser_api
