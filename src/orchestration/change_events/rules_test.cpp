// Rule validation in its order and with its texts, the id base, masking and
// the stored form.
#include <gtest/gtest.h>

#include <string>

#include "orchestration/change_events/change_events.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/pattern.hpp"

using namespace rez;
using namespace rez::change_events;

namespace {

// A body that cannot be read is reported with its text and error, but the test is not ended: the
// caller goes on with a default RuleInput, so later checks may fail for the same cause.
RuleInput input_rules_test(std::string json_text) {
  auto r = json::read<RuleInput>(json_text);
  EXPECT_TRUE(r) << json_text << ": " << (r ? "" : r.error().text());
  return r ? *r : RuleInput{};
}

// extra is pasted right behind the url's closing quote and before the braces that close the target
// and the rule, so it has to begin with a comma and hold members of the target, as
// ,"allowInsecure":true does.
std::string http_rule_rules_test(const std::string& url, const std::string& extra = "") {
  return R"({"name":"n","schema":"rez","table":"tasks","ops":["update"],"target":{"kind":"http","url":")" + url +
         "\"" + extra + "}}";
}

// The headers of a rule's http target as its stored form writes them.
std::string headers_of(const ChangeRule& rule) {
  // Neither the parse nor the two lookups are checked, so the rule needs an http target that holds
  // headers: the stored form leaves that member out when there are none.
  auto v = json::parse(rule_json(rule));
  return json::write(*v->find("target")->find("headers"));
}

}  // namespace

TEST(ChangeRules, ValidationAnswersTheFirstFailureWithItsText) {
  const std::string all_tables =
      "tasks, records, outline, files, prd, scope, changelog, comments, attachments, brainstorm, podcasts, handoffs, "
      "questions, artifacts, state, project, projects, plan.changed";
  struct Case {
    std::string body;
    std::string error;  // empty: passes
  } cases[] = {
      {R"({"name":"n","schema":"rez","table":"sessions","ops":["update"],"target":{"kind":"internal"}})",
       "this holds internal app state and cannot be watched"},
      {R"({"name":"n","schema":"rez","table":"meta","ops":["update"],"target":{"kind":"internal"}})",
       "'meta' is not something REZ reports changes of — one of: " + all_tables},
      {R"({"name":"n","schema":"public","table":"tasks","ops":["update"],"target":{"kind":"internal"}})",
       "only the rez schema can be watched — got schema 'public'"},
      {http_rule_rules_test("ftp://x"), "unsupported url scheme 'ftp' — use http or https"},
      {http_rule_rules_test("HTTP://localhost"), "unsupported url scheme 'HTTP' — use http or https"},
      {http_rule_rules_test("localhost/x"), "url must include a scheme (http:// or https://)"},
      {http_rule_rules_test("http://10.0.0.5/x"),
       "http:// target '10.0.0.5' is not loopback — use https://, or set allowInsecure: true if this is intentional"},
      {http_rule_rules_test("http://10.0.0.5/x", R"(,"allowInsecure":true)"), ""},
      {http_rule_rules_test("http://user@localhost/x"),
       "http:// target 'user@localhost' is not loopback — use https://, or set allowInsecure: true if this is "
       "intentional"},
      {http_rule_rules_test("http://localhost:80@10.0.0.5/x"),
       "http:// target 'localhost:80@10.0.0.5' is not loopback — use https://, or set allowInsecure: true if this is "
       "intentional"},
      {http_rule_rules_test("http://127.0.0.1:1@10.0.0.5:8080/x"),
       "http:// target '127.0.0.1:1@10.0.0.5' is not loopback — use https://, or set allowInsecure: true if this is "
       "intentional"},
      {http_rule_rules_test("http://user@localhost:9/x"),
       "http:// target 'user@localhost' is not loopback — use https://, or set allowInsecure: true if this is "
       "intentional"},
      {http_rule_rules_test("http://[::1]:9/x"), ""},
      {http_rule_rules_test("https://example.com/x", R"(,"headers":{"X-A":"1\r\nHost: elsewhere"})"),
       "header 'X-A' cannot be sent: its name must be an HTTP token and its value may not hold a line break or NUL"},
      {http_rule_rules_test("https://example.com/x", R"(,"headers":{"X A":"1"})"),
       "header 'X A' cannot be sent: its name must be an HTTP token and its value may not hold a line break or NUL"},
      {http_rule_rules_test("https://example.com/x", R"(,"headers":{"X-A":"","X-B":{"$vault":"k","service":"s"}})"),
       ""},
      {http_rule_rules_test("http://[::1]/x"), ""},
      {http_rule_rules_test("http://LOCALHOST:9/x"), ""},
      {http_rule_rules_test("http://127.1.2.3/x"), ""},
      {http_rule_rules_test("https://example.com/x"), ""},
      {R"({"name":"n","schema":"rez","table":"tasks","ops":["update"],"target":{"kind":"n8n","path":"https://x/y"}})",
       "n8n target's `path` is the webhook node's path only (e.g. \"my-flow\"), not a full URL"},
      {R"({"name":"n","schema":"rez","table":"tasks","ops":["update"],"target":{"kind":"n8n","path":"  "}})",
       "n8n target needs a path"},
      {R"({"name":"n","schema":"rez","table":"tasks","ops":[],"target":{"kind":"http","url":"ftp://x"}})",
       "ops must name at least one of insert, update, delete"},
      {R"({"name":"n","schema":"rez","table":"tasks","ops":["insert","upsert"],"target":{"kind":"internal"}})",
       "unknown op 'upsert' — must be one of insert, update, delete"},
      {R"({"name":"n","schema":"rez","table":"tasks","ops":["update"],"filter":"new::text","target":{"kind":"internal"}})",
       "':' is not allowed in a filter — SQLite has no :: cast; write CAST(x AS TEXT)"},
      {R"({"name":"n","schema":"rez","table":"checks","ops":["update"],"target":{"kind":"internal"}})", ""},
  };
  for (const auto& c : cases) {
    auto ok = validate_input(input_rules_test(c.body));
    // An empty error text marks a body that must pass. For the others "<passed>" stands in when
    // validation accepts the body, so the comparison fails with a readable value instead of
    // reading an error that is not there.
    if (c.error.empty())
      EXPECT_TRUE(ok) << c.body << ": " << (ok ? "" : ok.error().message);
    else
      EXPECT_EQ(ok ? std::string("<passed>") : ok.error().message, c.error) << c.body;
  }
}

// Old names are mapped by exact match: Tasks_v2 with a capital comes back unchanged, and both
// checks and project_state end at state. canonical_entity folds projects into project and answers
// nullopt for a name outside the entities, such as meta.
TEST(ChangeRules, OldTableNamesAndIdBase) {
  EXPECT_EQ(translate_table("tasks_v2"), "tasks");
  EXPECT_EQ(translate_table("checks"), "state");
  EXPECT_EQ(translate_table("project_state"), "state");
  EXPECT_EQ(translate_table("Tasks_v2"), "Tasks_v2");
  EXPECT_EQ(canonical_entity("projects"), "project");
  EXPECT_EQ(canonical_entity("meta"), std::nullopt);

  // The blanks and the arrow between the words become a single dash, capitals turn small and
  // nothing is left of the final exclamation mark. A name with nothing usable falls back to rule,
  // and 50 letters are cut to 40.
  EXPECT_EQ(rule_id_base("Tasks → stub!"), "tasks-stub");
  EXPECT_EQ(rule_id_base("Tasks → n8n!"), "tasks-n8n");
  EXPECT_EQ(rule_id_base("!!! ???"), "rule");
  EXPECT_EQ(rule_id_base(std::string(50, 'a')), std::string(40, 'a'));
  std::string id = "x-";
  // The suffix is appended in place, so the x- stays in front. The pattern leaves out i, l, o and
  // u, so 22 letters and 10 digits remain for each of the 6 places.
  rule_id_suffix(id, 6);
  EXPECT_TRUE(rez::testing::matches(id, "^x-[a-hjkmnp-tv-z0-9]{6}$")) << id;
}

TEST(ChangeRules, StoredFormKeepsKeyOrderAndMasksOnlyLiterals) {
  auto in = input_rules_test(
      R"({"name":"n","schema":"rez","table":"tasks","ops":["update"],"target":{"kind":"http","url":"http://127.0.0.1/h","headers":{"X-Secret":"abc","X-Ref":{"$vault":"k","service":"s"}}}})");
  EXPECT_TRUE(in.enabled);
  // The rule is built by hand with a fixed id and fixed times, because its whole text is compared.
  // enabled is not copied from the input, so the true in the expected text is ChangeRule's own
  // default.
  ChangeRule r;
  r.id = "n-aaaaaa";
  r.name = in.name;
  r.schema = in.schema;
  r.table = in.table;
  r.ops = in.ops;
  r.target = in.target;
  r.created_at = r.updated_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(rule_json(r),
            R"({"id":"n-aaaaaa","name":"n","enabled":true,"schema":"rez","table":"tasks","ops":["update"],)"
            // The headers in byte order of their names, whatever order the body gave.
            R"("target":{"kind":"http","url":"http://127.0.0.1/h","headers":{"X-Ref":{"$vault":"k","service":"s"},"X-Secret":"abc"},"allowInsecure":false},)"
            R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})");
  // Masking replaces a literal value and leaves a vault reference as it is, since the reference
  // names where a secret lies and does not hold it.
  const std::string masked = rule_json(mask_headers(r));
  EXPECT_NE(masked.find(R"("X-Secret":"•••")"), std::string::npos) << masked;
  EXPECT_NE(masked.find(R"("X-Ref":{"$vault":"k","service":"s"})"), std::string::npos) << masked;
  // Reading the stored text and writing it again must give the same bytes. The round trip uses the
  // unmasked rule, as the masked text has lost the value of X-Secret.
  auto back = parse_stored_rule(rule_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(rule_json(*back), rule_json(r));
  EXPECT_EQ(parse_stored_rule("{").error().message.rfind("stored trigger rule is invalid: ", 0), 0u);
}

// A header value is a text or a vault reference object, nothing else; a
// text is never shown, a reference shows without keys it does not hold.
TEST(ChangeRules, HeaderValuesAreTextsOrVaultReferencesAndTextsAreMasked) {
  const std::string no_variant = "data did not match any variant of untagged enum EnvValue";
  // The row with an extra token member is accepted, but the member is missing from the answer, so
  // a secret put beside a reference is not shown. An empty text masks to the same three dots as a
  // filled one.
  struct Case {
    std::string value;
    std::string shown;  // masked answer, or the refusal's start
    bool ok;
  } cases[] = {
      {R"("Bearer abc")", R"("•••")", true},
      {R"("")", R"("•••")", true},
      {R"({"$vault":"k","service":"s"})", R"({"$vault":"k","service":"s"})", true},
      {R"({"$vault":"k","service":"s","scope":"machine"})", R"({"$vault":"k","service":"s","scope":"machine"})", true},
      {R"({"$vault":"k","service":"s","token":"abc"})", R"({"$vault":"k","service":"s"})", true},
      {"5", no_variant, false},
      {"-1.5", no_variant, false},
      {"true", no_variant, false},
      {"null", no_variant, false},
      {R"(["Bearer abc"])", no_variant, false},
      {R"(["k","s"])", no_variant, false},
      {R"({"token":"abc"})", no_variant, false},
      {R"({"$vault":"k"})", no_variant, false},
      {R"({"$vault":7,"service":"s"})", no_variant, false},
      {R"({"$vault":"k","service":{"x":"abc"}})", no_variant, false},
  };
  for (const auto& c : cases) {
    const std::string text = http_rule_rules_test("http://127.0.0.1/h", R"(,"headers":{"X-H":)" + c.value + "}");
    auto in = json::read<RuleInput>(text);
    // This check is fatal because the lines below read either the error or the value, depending on
    // ok, and the wrong one of the two would not be there.
    ASSERT_EQ(bool(in), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_TRUE(in.error().text().starts_with(c.shown)) << c.value << ": " << in.error().text();
      continue;
    }
    ChangeRule r;
    r.target = in->target;
    EXPECT_EQ(headers_of(mask_headers(r)), R"({"X-H":)" + c.shown + "}") << c.value;
  }
  // A repeated name keeps its later value; the names come back in byte order.
  auto twice = json::read<RuleInput>(
      http_rule_rules_test("http://127.0.0.1/h", R"(,"headers":{"X-B":"2","X-A":"1","X-B":"3"})"));
  ASSERT_TRUE(twice) << twice.error().text();
  ChangeRule r;
  r.target = twice->target;
  EXPECT_EQ(headers_of(r), R"({"X-A":"1","X-B":"3"})");
}

// The forms a request and a reply take: targets read by their kind wherever
// it stands, the refusals in the reader's words, and the members a reply
// writes as null or leaves out.
TEST(ChangeRules, TargetsDeliveriesAndTheirForms) {
  // ops is empty here, which reading accepts: the refusal of an empty list comes from
  // validate_input, which this test does not call.
  const auto body = [](const std::string& target) {
    return R"({"name":"n","schema":"rez","table":"tasks","ops":[],"target":)" + target + "}";
  };
  struct Case {
    std::string target;
    std::string stored;  // the target as stored, or the start of the refusal
    bool ok;
  } cases[] = {
      {R"({"kind":"internal"})", R"({"kind":"internal"})", true},
      {R"({"url":"http://127.0.0.1/h","kind":"http"})",
       R"({"kind":"http","url":"http://127.0.0.1/h","allowInsecure":false})", true},
      {R"({"kind":"http","url":"http://127.0.0.1/h","method":"PUT","headers":{"b":"2","a":"1"}})",
       R"({"kind":"http","url":"http://127.0.0.1/h","method":"PUT","headers":{"a":"1","b":"2"},"allowInsecure":false})",
       true},
      {R"({"kind":"n8n","path":"flow/1","extra":true})", R"({"kind":"n8n","path":"flow/1"})", true},
      {R"({"kind":"http"})", "missing field `url`", false},
      {R"({"kind":"n8n"})", "missing field `path`", false},
      {R"({"kind":"smtp"})", "unknown variant `smtp`", false},
      {R"("internal")", "invalid type", false},
  };
  for (const auto& c : cases) {
    auto in = json::read<RuleInput>(body(c.target));
    ASSERT_EQ(bool(in), c.ok) << c.target;
    if (!c.ok) {
      EXPECT_EQ(in.error().message.rfind(c.stored, 0), 0u) << in.error().message;
      continue;
    }
    ChangeRule r;
    r.target = in->target;
    const std::string text = rule_json(r);
    // The target is sought with its key in front and its closing brace included, so a member too
    // many or too few fails the row.
    EXPECT_NE(text.find("\"target\":" + c.stored), std::string::npos) << text;
    EXPECT_EQ(text.find("\"filter\""), std::string::npos) << text;
  }
  EXPECT_NE(json::read<RuleInput>(body(R"("internal")")).error().message.find("internally tagged enum Target"),
            std::string::npos);

  // The three members left unset are written as null, so their keys stay in the reply, whereas a
  // rule drops its unset filter altogether.
  ChangeDelivery d;
  d.id = 7;
  d.event_id = "e1";
  d.rule_id = "r1";
  d.at = "2026-01-01T00:00:00Z";
  d.status = "failed";
  EXPECT_EQ(json::write(json::to_value(d)),
            R"({"id":7,"eventId":"e1","ruleId":"r1","at":"2026-01-01T00:00:00Z","status":"failed",)"
            R"("httpStatus":null,"error":null,"durationMs":null})");
  EXPECT_EQ(json::write(json::to_value(WatchableTable{"rez", "meta", false, false})),
            R"({"schema":"rez","table":"meta","attached":false,"watchable":false})");
}

// table_row is tried alone first, then list_tables on an empty root. The two flags are
// independent: sessions is attached without being watchable, and records is watchable without
// being attached.
TEST(ChangeRules, TableRowsNameTheWatchedTablesInTheFixedOrder) {
  // A row is attached exactly when its name is in the watched set.
  const std::set<std::string, std::less<>> watched{"tasks", "sessions"};
  struct Case {
    const char* table;
    bool watchable;
    bool attached;
  } cases[] = {{"tasks", true, true}, {"records", true, false}, {"sessions", false, true}, {"git", false, false}};
  std::vector<WatchableTable> rows;
  for (const auto& c : cases) table_row(c.table, watched, c.watchable, rows);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].schema, "rez");
    EXPECT_EQ(rows[i].table, cases[i].table);
    EXPECT_EQ(rows[i].attached, cases[i].attached) << cases[i].table;
    EXPECT_EQ(rows[i].watchable, cases[i].watchable) << cases[i].table;
  }

  // With no rules at all: 26 rows, the entities first, none attached.
  rez::testing::TempDir root;
  // The call takes no root, so what it drops is not tied to this folder. It comes before the
  // listing to clear what earlier tests left, and again after it because the folder is about to
  // go.
  invalidate_rules();
  const auto all = list_tables(root.path());
  invalidate_rules();
  ASSERT_EQ(all.size(), 26u);
  EXPECT_EQ(all.front().table, "tasks");
  EXPECT_EQ(all[17].table, "plan.changed");
  EXPECT_EQ(all[18].table, "workspace");
  EXPECT_EQ(all.back().table, "quarantine");
  // The border lies between index 17, plan.changed, and index 18, workspace: 18 watchable entities
  // come first, then 8 names that are listed but cannot be watched, 26 in all.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_FALSE(all[i].attached) << all[i].table;
    EXPECT_EQ(all[i].watchable, i < 18) << all[i].table;
  }
}
