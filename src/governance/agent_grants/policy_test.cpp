/*
 * Checks the rules that decide what a grant's request may reach, which kinds of action it is and
 * which projects it names, using the built-in tables as well as small hand-written inputs. Most
 * tests walk a list of cases and compare whole vectors, so the order and the repeats of kinds and
 * projects are part of what is fixed. Kinds come from a chain: the route's rows are looked up, the
 * body's bytes are classed, and the conditions are then judged on query and body together.
 * Projects in a body are read in two ways, from the parsed value and straight from the text, and
 * the tests hold the two to the same answer. Several expected values are counts over the tables,
 * so a change to a route's row can need new numbers here.
 */
#include "governance/agent_grants/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "governance/agent_grants/json_match.hpp"

namespace rez {
namespace {

namespace ag = agent_grants;
using V = std::vector<std::string>;

// Splits at every "/" and keeps empty pieces: "/api/agents" gives "", "api", "agents", and an
// empty text gives one empty piece. The pieces are views into the argument, so the caller's string
// has to outlive them.
std::vector<std::string_view> segs(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    auto j = p.find('/', i);
    // Without a further "/", npos is passed on as the length, and substr cuts that to the rest of
    // the text.
    out.push_back(p.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// Runs the whole chain for one request, from the table rows to the kinds with their conditions
// judged. An empty body text stands for a request without a body.
route_actions::Kinds kinds_of(const std::string& method, const std::string& pattern, const std::string& query,
                              const std::string& body) {
  const auto rows = route_actions::lookup(method, pattern);
  // The body state only points at the parsed value, so its holder is declared here to live until
  // the kinds are worked out.
  std::optional<json::Value> held;
  return route_actions::kinds_for_request(rows, method, query, route_actions::body_state(body, held));
}

TEST(GrantPolicy, TableRowsMatchRoutePatterns) {
  struct Case {
    V table;
    std::string route;
    bool want;
  } cases[] = {
      {{"", "api", "history", "node", ":x"}, "/api/history/node/*ref", true},
      {{"", "api", "history", "node", ":x", "more"}, "/api/history/node/*ref", true},
      {{"", "api", "history", "node"}, "/api/history/node/*ref", false},
      {{"", "api", "agents", ":x"}, "/api/agents/:name", true},
      {{"", "api", "agents", ":x", "keys"}, "/api/agents/:name", false},
      {{"", "api", "agents", "panes"}, "/api/agents/:name", true},
      {{"", "api", "agents", ":x"}, "/api/agents/panes", true},
      {{"", "api", "agents"}, "/api/agent", false},
  };
  // The wildcard cases turn on what the table still has at index 4, where "*ref" stands: with ":x"
  // there the walk ends in a match even if "more" follows, while a row that ends at "node" has
  // nothing there and fails.
  for (const auto& c : cases) EXPECT_EQ(ag::pattern_matches(c.table, segs(c.route)), c.want) << c.route;
  // Both rewrites show in one key: the trailing "/" goes, and ":pane_id" becomes ":x", so the name
  // a route gives its parameter does not matter to a lookup by key.
  EXPECT_EQ(ag::route_key("DELETE", "/api/agents/panes/:pane_id/"), "DELETE /api/agents/panes/:x");
  // Both tables carry one row per route, so a new route has to be added to each, and the two
  // counts rise together with those in the summary test below.
  EXPECT_EQ(ag::route_toolsets().size(), 899u);
  EXPECT_EQ(route_actions::table().size(), 899u);
}

TEST(GrantPolicy, ToolSetsReachRoutes) {
  ag::AgentGrant agents, knowledge;
  agents.toolsets = {"agents"};
  knowledge.toolsets = {"knowledge"};
  EXPECT_TRUE(ag::toolsets_cover(agents, "POST", "/api/agents"));
  EXPECT_FALSE(ag::toolsets_cover(knowledge, "POST", "/api/agents"));
  // The knowledge set is not what opens this route: a row that lists "core" covers every grant,
  // whatever sets it names.
  EXPECT_TRUE(ag::toolsets_cover(knowledge, "GET", "/api/projects/:id/agent-mail/me"));  // a core row
  EXPECT_TRUE(ag::toolsets_cover(knowledge, "GET", "/api/agent-grants/self"));
  EXPECT_TRUE(ag::toolsets_cover(knowledge, "POST", "/api/projects/:id/lead/hold"));  // the lead's rows are core
  EXPECT_FALSE(ag::toolsets_cover(agents, "GET", "/api/vault"));
  // The method is part of the match: the agents set reaches a POST of this same path but not a
  // PUT.
  EXPECT_FALSE(ag::toolsets_cover(agents, "PUT", "/api/agents"));
  // "core" comes first in the text although the grant itself does not list it.
  EXPECT_EQ(ag::toolset_list_text(agents), "core, agents");
  // The targets are read and changed step by step through the run set; the
  // whole-file write is the window's.
  ag::AgentGrant run;
  run.toolsets = {"run"};
  EXPECT_TRUE(ag::toolsets_cover(run, "GET", "/api/projects/:id/targets"));
  EXPECT_TRUE(ag::toolsets_cover(run, "GET", "/api/projects/:id/targets/candidates"));
  EXPECT_TRUE(ag::toolsets_cover(run, "PATCH", "/api/projects/:id/targets"));
  // The same set and the same path as the PATCH above, refused by the method alone.
  EXPECT_FALSE(ag::toolsets_cover(run, "PUT", "/api/projects/:id/targets"));
  EXPECT_FALSE(ag::toolsets_cover(agents, "PATCH", "/api/projects/:id/targets"));
}

TEST(GrantPolicy, ActionKindsOfRoutes) {
  struct Case {
    std::string method, pattern;
    V kinds;
    bool reads_only;
  } cases[] = {
      {"POST", "/api/agents", {"agent:start"}, false},
      {"POST", "/api/agents/:name/wait", {"read:agent"}, true},
      {"POST", "/api/terminals", {"shell:run"}, false},
      {"GET", "/api/terminals/:id/screen", {"read:agent"}, true},
      {"DELETE", "/api/agents/panes/:pane_id", {"agent:stop"}, false},
      {"GET", "/api/vault", {"read:vault"}, true},
      {"GET", "/api/history/node/*ref", {"read:history"}, true},
      {"POST", "/api/projects/:id/conflicts/:cid/resolve", {"sync:resolve"}, false},
      {"PATCH", "/api/projects/:id/c/:col/:rid", {"edit:workdir"}, false},
      {"POST", "/api/graphql", {"read:db"}, true},
      {"GET", "/api/no-such-route", {}, true},
      {"GET", "/api/projects/:id/targets", {"read:project"}, true},
      {"PATCH", "/api/projects/:id/targets", {"edit:workdir"}, false},
  };
  for (const auto& c : cases) {
    // This overload sees neither query nor body, so only the rows' own kinds appear. The unknown
    // GET route finds no row and yet counts as read-only because of its method, so an empty list
    // of kinds has to be told apart from a harmless read. The POST routes that read do so through
    // the mark on their rows.
    auto k = route_actions::kinds_for_request(route_actions::lookup(c.method, c.pattern), c.method);
    EXPECT_EQ(k.kinds, c.kinds) << c.pattern;
    EXPECT_EQ(k.reads_only, c.reads_only) << c.pattern;
  }
}

// A forced change of an orchestration node adds its stricter kind; the
// body's value counts by its text, a boolean as "true".
TEST(GrantPolicy, ConditionalKindsFollowTheRequest) {
  struct Case {
    std::string method, pattern, query, body;
    V kinds;
  } cases[] = {
      {"DELETE", "/api/orchestrations/:id/nodes/:node", "", "", {"edit:workdir"}},
      {"DELETE", "/api/orchestrations/:id/nodes/:node", "force=1", "", {"edit:workdir", "orchestration:force"}},
      {"DELETE", "/api/orchestrations/:id/nodes/:node", "reason=x&force=yes", "", {"edit:workdir", "orchestration:force"}},
      {"DELETE", "/api/orchestrations/:id/nodes/:node", "force=false", "", {"edit:workdir"}},
      {"PATCH", "/api/orchestrations/:id/nodes/:node", "", R"({"force":true})", {"edit:workdir", "orchestration:force"}},
      {"PATCH", "/api/orchestrations/:id/nodes/:node", "", R"({"force":"true"})", {"edit:workdir", "orchestration:force"}},
      {"PATCH", "/api/orchestrations/:id/nodes/:node", "force=true", R"({"force":false})", {"edit:workdir"}},
      // A body that is no JSON object leaves the query to judge, and this
      // condition has no query part.
      {"PATCH", "/api/orchestrations/:id/nodes/:node", "", "not json", {"edit:workdir", "orchestration:force"}},
      {"PATCH", "/api/orchestrations/:id/nodes/:node", "", R"([{"force":true}])", {"edit:workdir", "orchestration:force"}},
      {"PATCH", "/api/orchestrations/:id/nodes/:node", "", R"({"force":[false,true]})", {"edit:workdir", "orchestration:force"}},
      {"PATCH", "/api/orchestrations/:id/nodes/:node", "", R"({"force":[false,[true]]})", {"edit:workdir"}},
      {"PATCH", "/api/orchestrations/:id/nodes/:node", "", R"({"force":null})", {"edit:workdir"}},
      {"POST", "/api/orchestrations/:id/nodes/:node/force", "", "", {"orchestration:force"}},
      {"GET", "/api/orchestrations/:id", "", "", {"read:orchestration"}},
  };
  for (const auto& c : cases) {
    auto k = kinds_of(c.method, c.pattern, c.query, c.body);
    // The row's own kind stands before the stricter one, and the comparison depends on that order.
    // For the PATCH route a query of force=true with a body of {"force":false} adds nothing,
    // because that condition looks at the body only; the DELETE route takes force from the query.
    EXPECT_EQ(k.kinds, c.kinds) << c.method << " " << c.pattern << " ?" << c.query << " " << c.body;
  }
}

// A stricter kind's condition: its query part always counts; its body part
// fails without a body, is judged on a JSON object, and is passed over for
// any other body.
TEST(GrantPolicy, AConditionOnTheBodyLooksOnlyAtAnObject) {
  // All three parts have to hold at once: `n` has the text 3, `m` is present with any value, null
  // included, and `mode` is one of two texts.
  route_actions::RouteCondition both;
  both.body = {{"n", {"3"}}};
  both.body_has = {"m"};
  both.query = {{"mode", {"hard", "1"}}};
  // Copied while the query part is still set, then stripped of it, so the two conditions differ in
  // nothing else. With the body 17 its body part is passed over and no query part is left to fail,
  // so it holds.
  route_actions::RouteCondition body_only = both;
  body_only.query.clear();
  route_actions::RouteCondition query_only;
  query_only.query = {{"force", {"true"}}};
  struct Case {
    const route_actions::RouteCondition* c;
    std::string query, body;
    bool holds;
  } cases[] = {
      {&both, "mode=hard", R"({"n":3,"m":null})", true},
      {&both, "mode=1", R"({"n":"3","m":1})", true},
      {&both, "", R"({"n":3,"m":null})", false},           // the query part fails
      {&both, "mode=hard", R"({"n":4,"m":null})", false},  // another value
      {&both, "mode=hard", R"({"n":3})", false},           // `m` is missing
      {&both, "mode=hard", R"({"n":[3],"m":0})", true},    // an array holding the value
      {&both, "mode=hard", R"({"n":[[3]],"m":0})", false}, // not a nested one
      {&both, "mode=hard", "", false},                     // no body
      {&both, "mode=hard", "not json", true},              // the query alone
      {&both, "mode=soft", "not json", false},
      {&both, "mode=hard", "[1,2]", true},
      {&both, "mode=hard", "\"text\"", true},
      {&body_only, "", R"({"n":3,"m":0})", true},
      {&body_only, "", "", false},
      {&body_only, "", "17", true},
      {&query_only, "force=true", "", true},
      {&query_only, "force=true", "not json", true},
      {&query_only, "", R"({"force":"true"})", false},
  };
  for (const auto& c : cases) {
    // A fresh holder for each case keeps one body's parsed value from reaching the next; the state
    // made in the call below points into it.
    std::optional<json::Value> held;
    EXPECT_EQ(route_actions::condition_holds(*c.c, c.query, route_actions::body_state(c.body, held)), c.holds)
        << "?" << c.query << " " << c.body;
  }
}

// A member's text against an expected text: scalars by their text (3 is
// not 3.0), an array by any scalar element, null never, nothing without an
// expected text.
TEST(JsonMatch, ScalarTextsAndArraysThatHoldTheValue) {
  // Each case gives the value as JSON source, the text it has as a scalar (none for null, arrays
  // and objects), and expected texts with their verdicts. The largest unsigned 64-bit number is
  // among them because a double could not keep its twenty digits. An empty text is a real text and
  // matches "", whereas null matches nothing, not even "".
  struct Case {
    const char* value;
    std::optional<std::string> text;  // scalar_text
    std::vector<std::pair<std::optional<std::string_view>, bool>> matches;
  } cases[] = {
      {"3", "3", {{"3", true}, {"3.0", false}, {" 3", false}, {std::nullopt, false}}},
      {"3.0", "3.0", {{"3", false}, {"3.0", true}}},
      {"-0.5", "-0.5", {{"-0.5", true}}},
      {"18446744073709551615", "18446744073709551615", {{"18446744073709551615", true}}},
      {R"("3")", "3", {{"3", true}}},
      {"true", "true", {{"true", true}, {"True", false}, {"1", false}}},
      {R"("true")", "true", {{"true", true}}},
      {"false", "false", {{"false", true}, {"true", false}}},
      {"null", std::nullopt, {{"null", false}, {"", false}}},
      {R"("")", "", {{"", true}, {std::nullopt, false}}},
      {"[]", std::nullopt, {{"", false}, {std::nullopt, false}}},
      {R"([1, "3", 3])", std::nullopt, {{"3", true}, {"1", true}, {"2", false}}},
      {R"([null, [3], {"a": 3}])", std::nullopt, {{"3", false}, {"null", false}}},
      {R"({"a": "3"})", std::nullopt, {{"3", false}}},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.value);
    // Stops the test on a source that does not parse, since the value is dereferenced right after.
    ASSERT_TRUE(v) << c.value;
    EXPECT_EQ(json_match::scalar_text(*v), c.text) << c.value;
    for (const auto& [expected, matches] : c.matches)
      EXPECT_EQ(json_match::value_matches(expected, *v), matches) << c.value << " ~ " << expected.value_or("(none)");
  }
}

// The document's records: a kind alone and a rule of that kind alone read
// alike; a rule's fields may be an array; a wrong type, a repeated key or a
// missing kind refuses the whole document; other keys are passed over.
TEST(GrantPolicy, TheRouteActionRecordsAndTheirRefusals) {
  // Wraps the given rows into a full document. The extra "$comment" key is there on purpose: each
  // document read through this helper also shows that an unknown top-level key does no harm.
  const auto rows = [](const std::string& routes) {
    return route_actions::read_table(R"({"$comment":"x","routes":{)" + routes + "}}");
  };
  // The first row is a bare kind and the second an object holding only that kind. Both must come
  // out with the same kind, not marked as reading and without stricter kinds.
  auto same = rows(R"("DELETE /api/a/:x":"delete:data","DELETE /api/b/:x":{"kind":"delete:data"})");
  ASSERT_TRUE(same) << same.error().message;
  ASSERT_EQ(same->size(), 2u);
  for (const auto& r : *same) {
    EXPECT_EQ(r.value.kind, "delete:data");
    EXPECT_FALSE(r.value.safe);
    EXPECT_TRUE(r.value.also.empty());
  }
  EXPECT_EQ(same->at(0).method, "DELETE");

  // Three ways to write a stricter kind in one rule. The second entry is an array in field order,
  // condition then kind, and its condition is again an array whose only element is the body part;
  // the fields after it may be left out. The unknown key "other" is skipped.
  auto forms = rows(R"("POST /api/c":{"kind":"read:project","safe":true,"other":1,)"
                    R"("also":[{"when":{},"kind":"edit:workdir"},[[{"write":"true"}],"shell:run"],)"
                    R"({"when":{"bodyHas":["repo"],"query":{"force":["1","true"]}},"kind":"delete:data"}]})");
  ASSERT_TRUE(forms) << forms.error().message;
  const auto& rule = forms->at(0).value;
  EXPECT_TRUE(rule.safe);
  ASSERT_EQ(rule.also.size(), 3u);
  EXPECT_TRUE(rule.also[0].when.body.empty() && rule.also[0].when.body_has.empty() && rule.also[0].when.query.empty());
  EXPECT_EQ(rule.also[1].kind, "shell:run");
  ASSERT_EQ(rule.also[1].when.body.size(), 1u);
  // The table wrote a single text here, not an array, and it is read as a list of one.
  EXPECT_EQ(rule.also[1].when.body[0].second, V{"true"});
  EXPECT_EQ(rule.also[2].when.body_has, V{"repo"});
  EXPECT_EQ(rule.also[2].when.query[0].second, (V{"1", "true"}));

  struct Case {
    std::string routes;
    std::string refusal;
  } refused[] = {
      {R"("POST /api/c":{"kind":"read:project","safe":"true"})", "data did not match any variant of untagged enum Raw"},
      {R"("POST /api/c":3)", "data did not match any variant of untagged enum Raw"},
      {R"("POST /api/c":{"kind":"a:b","also":[["only the when"]]})", "data did not match any variant of untagged enum Raw"},
  };
  // The refused documents have a text where a boolean belongs, a number in place of a rule, and an
  // array entry that ends before its kind. The expected words need only occur in the message, so
  // it may say more around them.
  for (const auto& c : refused) {
    auto r = rows(c.routes);
    ASSERT_FALSE(r) << c.routes;
    EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
  }
  // The key is refused for being given twice, even though both values are the same empty object.
  EXPECT_FALSE(route_actions::read_table(R"({"routes":{}, "routes":{}})"));
  EXPECT_NE(route_actions::read_table(R"({"$comment":"no routes"})").error().message.find("missing field `routes`"),
            std::string::npos);
}

// The shipped tables: every route once in both, in byte order, with the
// counts they were generated with.
TEST(GrantPolicy, TheBuiltInTablesHoldEveryRouteOnce) {
  // The whole summary is compared as written text, so the order of its members counts too. The
  // methods add up to the rows: 382 + 402 + 27 + 27 + 61 = 899. A new GET route therefore changes
  // at least "rows" and "GET". The one row with seven tool sets is the center tabs route checked
  // at the end of this test.
  EXPECT_EQ(json::write(ag::tables_summary()),
            R"({"rows":899,"sameKeys":true,"sorted":true,"methods":{"GET":382,"POST":402,"PUT":27,"PATCH":27,)"
            R"("DELETE":61},"toolsets":51,"rowKinds":99,"alsoOnlyKinds":6,"rules":60,"also":19,"safe":42,)"
            R"("multiSet":{"2":22,"3":6,"7":1}})");
  // A wildcard route with no row of its own finds every row past the bank.
  const auto banks = route_actions::lookup("GET", "/api/dodezidov/banks/:bank/*rest");
  // More than twenty rows match, yet they share one kind, which the next check expects once and
  // not once per row.
  EXPECT_GT(banks.size(), 20u);
  EXPECT_EQ(route_actions::all_kinds(banks), V{"read:memory"});
  EXPECT_EQ(route_actions::all_kinds(route_actions::lookup("POST", "/api/projects/:id/meta")),
            (V{"edit:workdir", "agent:scope", "deploy:config", "backup:disable"}));
  // Reading the body can be skipped when no stricter kind looks at it: deleting a worktree is
  // judged by force in the query alone, while the meta route needs the body's fields.
  EXPECT_TRUE(route_actions::needs_body(route_actions::lookup("POST", "/api/projects/:id/meta")));
  EXPECT_FALSE(route_actions::needs_body(route_actions::lookup("DELETE", "/api/projects/:id/git/worktree")));
  // Seven tool sets reach the center tabs.
  for (const char* set : {"artifacts", "browser", "build", "canvas", "cloud", "run", "sessions"}) {
    // A new grant with a single set each time, so that no set can pass on the strength of another.
    ag::AgentGrant g;
    g.toolsets = {set};
    EXPECT_TRUE(ag::toolsets_cover(g, "POST", "/api/projects/:id/center-tabs")) << set;
  }
}

TEST(GrantPolicy, StricterKindsOfTheTables) {
  struct Case {
    std::string method, pattern, query, body;
    V kinds;
    bool reads_only;
  } cases[] = {
      {"POST", "/api/projects/:id/meta", "", R"({"repo":"x","deploy":{}})",
       {"edit:workdir", "agent:scope", "deploy:config"}, false},
      // A body that is no object leaves only the query to judge: each
      // stricter kind without a query condition applies.
      {"POST", "/api/projects/:id/meta", "", "[1]", {"edit:workdir", "agent:scope", "deploy:config", "backup:disable"},
       false},
      {"POST", "/api/projects/:id/meta", "", R"({"autoCommit":"off"})", {"edit:workdir", "backup:disable"}, false},
      {"POST", "/api/projects/:id/d1/local/query", "", "{}", {"read:project"}, true},
      {"POST", "/api/projects/:id/d1/local/query", "", R"({"write":true})", {"read:project", "edit:workdir"}, false},
      {"POST", "/api/projects/:id/d1/local/query", "", R"({"write":"true"})", {"read:project", "edit:workdir"}, false},
      {"DELETE", "/api/projects/:id/git/worktree", "force=yes", "", {"git:branch", "delete:data"}, false},
      {"DELETE", "/api/projects/:id/git/worktree", "force=no", "", {"git:branch"}, false},
      {"DELETE", "/api/projects/:id/git/worktree/:name", "force=1", "", {"git:branch"}, false},
      {"POST", "/api/projects/:id/center-tabs", "", R"({"autoStart":"true"})", {"edit:workdir", "shell:run"}, false},
      {"POST", "/api/projects/:id/center-tabs", "", "", {"edit:workdir"}, false},
      {"POST", "/api/projects/:id/center-tabs", "", "not json", {"edit:workdir", "shell:run"}, false},
      {"POST", "/api/projects/:id/git/branch", "", R"({"action":"delete","force":true})", {"git:branch", "delete:data"}, false},
      {"POST", "/api/projects/:id/git/branch", "", R"({"action":"delete"})", {"git:branch"}, false},
      {"POST", "/api/projects/:id/git/operation", "", R"({"action":"skip"})", {"git:branch", "merge:main"}, false},
      {"POST", "/api/spaces", "", R"({"overrides":{},"typeId":"t"})", {"config:write"}, false},
      {"POST", "/api/spaces", "", R"({"overrides":{},"typeId":"t","templateId":"x"})", {"config:write", "agent:scope"}, false},
      {"PATCH", "/api/machines/:id", "", R"({"limits":{},"network":null})", {"machine:edit", "machine:limits", "machine:network"}, false},
  };
  for (const auto& c : cases) {
    // An empty body and an unreadable one part ways here: for the center tabs no body adds
    // nothing, but "not json" adds shell:run, because the body part is then passed over instead of
    // failing.
    auto k = kinds_of(c.method, c.pattern, c.query, c.body);
    EXPECT_EQ(k.kinds, c.kinds) << c.method << " " << c.pattern << " ?" << c.query << " " << c.body;
    // A row marked as reading loses that once a stricter kind applies: the local query stays
    // read-only with {} and stops being so with {"write":true}.
    EXPECT_EQ(k.reads_only, c.reads_only) << c.method << " " << c.pattern << " " << c.body;
  }
}

TEST(GrantPolicy, MintWarningsNameTheToolSetsAProjectListDoesNotHold) {
  // One named project is enough to bring the warnings out. "core" gets its own although only "git"
  // was asked for, and it comes first by byte order.
  const auto w = ag::mint_warnings({"git"}, {"p1"});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[0].starts_with("tool set 'core': ")) << w[0];
  // The 8 is counted from the tool set table, so moving a git route in or out of a project's path
  // changes this text.
  EXPECT_TRUE(w[1].starts_with("tool set 'git': 8 of its routes are not keyed by a project, so the project list does "
                               "not hold them (only the standing order can: reads of them are `read:*`, which the "
                               "founder's default allows alone, and changes ask or are refused)"))
      << w[1];
  // A "*" anywhere in the list makes it a grant of every project, even with a named project beside
  // it.
  EXPECT_EQ(ag::mint_warnings({"git"}, {"*", "p1"}), V{});
  // Every route of the code map is a project's.
  EXPECT_EQ(ag::mint_warnings({"code-map"}, {}).size(), 1u);  // core only
  // No text at all for this set, which is why the grant above, whose project list is empty, is
  // left with the warning for core alone.
  EXPECT_FALSE(ag::project_free_routes("code-map"));
}

TEST(GrantPolicy, ProjectsARequestNames) {
  // The same project comes twice, once from the position of ":id" and once as the segment after
  // "/api/projects/". Repeats are kept, not merged.
  EXPECT_EQ(ag::path_projects("/api/projects/:id/tasks", "/api/projects/a%20b/tasks"), (V{"a b", "a b"}));
  EXPECT_EQ(ag::path_projects("/api/x/:projectId/y", "/api/x/p9/y"), (V{"p9"}));
  // ":proj" does not begin with "project" and does not follow "projects", so p9 is not taken for
  // one.
  EXPECT_EQ(ag::path_projects("/api/x/:proj/y", "/api/x/p9/y"), V{});
  // The pattern has no project parameter here; the name comes from the path's own beginning.
  EXPECT_EQ(ag::path_projects("/api/files/*rest", "/api/projects/q/z"), (V{"q"}));
  // A "+" becomes a blank and %2F a slash only after the query has been split. The last key has no
  // "=" and adds nothing, not even an empty text.
  EXPECT_EQ(ag::query_projects("project=a+b&projectId=c%2Fd&other=x&bare&project_id"), (V{"a b", "c/d"}));
  // %ff decodes to a byte that is not valid UTF-8 and turns into the replacement character U+FFFD;
  // %zz is not hexadecimal and stays as it is.
  EXPECT_EQ(ag::percent_decode("%ff%zz", false), "\xef\xbf\xbd%zz");

  auto body = *json::parse(
      R"({"items":[{"projectId":"nested"}],"project":"top","a":{"b":{"c":{"d":{"projectId":"d4"}}}},)"
      R"("e":{"f":{"g":{"h":{"i":{"projectId":"d5"}}}}}})");
  // Objects are searched down to four levels below the top: d4 lies under a, b, c, d and is found,
  // d5 under e, f, g, h, i is not. The top-level "project" comes after the nested ids, although it
  // stands before d4 in the text.
  EXPECT_EQ(ag::body_projects("POST /api/x", body), (V{"nested", "d4", "top"}));
  EXPECT_EQ(ag::body_projects("POST /api/projects", *json::parse(R"({"id":"new"})")), (V{"new"}));
  EXPECT_EQ(ag::body_projects("POST /api/x", *json::parse(R"([{"projectId":"p"}])")), (V{"p"}));

  // The plan import takes the plan's own id only when the body names none;
  // the conversion reads the ids and existing projects of the plan, its
  // parent and its projects, and the projects it adopts.
  struct BodyCase {
    std::string route, body;
    V want;
  } bodies[] = {
      {"POST /api/plans/import", R"({"id":"mine","content":"{\"plan\":{\"id\":\"theirs\"}}"})", {"mine"}},
      {"POST /api/plans/import", "{\"id\":\" \",\"content\":\"\xEF\xBB\xBF{\\\"plan\\\":{\\\"id\\\":\\\"bom\\\"}}\"}",
       {" ", "bom"}},
      {"POST /api/plans/import", R"({"parentId":"up","data":{"plan":{"id":"d"}},"content":"{\"plan\":{\"id\":\"c\"}}"})",
       {"up", "d"}},
      {"POST /api/plans/import", R"({"content":"id,title\nx,y"})", {}},
      {"POST /api/plans/import", R"({"data":{"plan":"flat"}})", {}},
      {"POST /api/plans/:x/convert",
       R"({"id":"a","existing":"b","parent":{"id":"c","existing":"d"},"projects":[{"id":"e"},"x",{"existing":"f"}],)"
       R"("adopt":["g",1,"h"],"projectId":"first"})",
       {"first", "a", "b", "c", "d", "e", "f", "g", "h"}},
  };
  // In the imports a filled "id" keeps the plan's own id out, but a blank one is listed and still
  // lets it in, here from content that begins with a byte order mark. "parentId" does not keep it
  // out, and a plan under "data" is used before one in "content". Content that is not JSON names
  // nothing.
  for (const auto& c : bodies) {
    EXPECT_EQ(ag::body_projects(c.route, *json::parse(c.body)), c.want) << c.body;
    EXPECT_EQ(ag::body_text_projects(c.route, c.body), c.want) << c.body;
  }

  // The pattern's side worked out once gives the same as the whole walk.
  struct PathCase {
    std::string pattern, path;
    V want;
  } paths[] = {
      {"/api/projects/:id", "/api/projects/", {""}},
      {"/api/projects/:id/x/:projectId", "/api/projects", {}},
      {"/api/a/:projectId/b/:project_b", "/api/a/p1/b/p2", {"p1", "p2"}},
      {"/api/a/:projectId/b/:project_b", "/api/a/p1", {"p1"}},
  };
  for (const auto& c : paths) {
    EXPECT_EQ(ag::path_projects(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
    // The second pattern with two parameters has them at segments 3 and 5. The path "/api/a/p1"
    // has only segments 0 to 3, so position 5 is passed over rather than giving an empty name.
    EXPECT_EQ(ag::path_projects(ag::project_positions(c.pattern), c.path), c.want) << c.pattern;
  }
}

// The projects read from a body's text are the ones read from its parsed
// value, for every valid body: repeated keys (the value keeps the last),
// escaped keys and values, text beyond ASCII, deep nesting.
TEST(GrantPolicy, BodyTextNamesTheProjectsOfTheParsedBody) {
  // Which keys name a project depends on the route, so every fixed text is tried with each of
  // these.
  const std::string routes[] = {"POST /api/x", "POST /api/projects", "POST /api/plans"};
  // The answer to compare with: the body goes through the parser and then the walk over its value.
  // A text that does not parse is recorded as a failure and gives an empty list.
  auto parsed = [](const std::string& route, const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? ag::body_projects(route, *v) : V{};
  };
  // An object of 41 members, k0 to k39 and then the one that names a project, so a reader that
  // stopped early would miss it.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":1,";
  wide += "\"projectId\":\"w\"}";
  const std::string fixed[] = {
      R"({"projectId":"a","projectId":"b"})",
      R"({"x":{"projectId":"a"},"x":{"projectId":"b"},"project":"t"})",
      R"({"proj\u0065ctId":"esc","project":"t\u0031"})",
      R"({"projectId":"caf\u00e9","localId":"\u00e9t\u00e9","taskProject":"a\"b"})",
      "{\"projectId\":\"caf\xc3\xa9\",\"k\xc3\xa9\":{\"project_id\":\"n\"}}",
      R"( { "id" : "i" , "parentId" : "pa" , "project" : "pr" , "a" : [ 1 , -2.5e3 , true , null ] } )",
      R"([[[[[[{"projectId":"deep"}]]]]], {"projectId":"shallow"}])",
      R"({"a":{"b":{"c":{"d":{"projectId":"d4","e":{"projectId":"d5"}}}}}})",
      std::string(120, '[') + R"({"projectId":"far"})" + std::string(120, ']'),
      wide,
      R"({"projectId":5,"project":{"projectId":"inner"},"id":null})",
  };
  for (const auto& route : routes)
    for (const auto& text : fixed) EXPECT_EQ(ag::body_text_projects(route, text), parsed(route, text)) << text;

  // Random bodies made of the keys and texts that matter: half of them
  // plain (no key twice in an object, no escapes), the form read without
  // the parser, half with anything.
  const char* keys[] = {"projectId", "project_id", "taskProject", "localId", "project", "id", "parentId",
                        "x",         "k\xc3\xa9",     "proj\\u0065ctId"};
  // Already JSON source, ready to stand between quotes. The first four need no escape and the last
  // three do, so the order matters to the plain half, which draws only from the front.
  const char* texts[] = {"p1", "\xc3\xa9t\xc3\xa9", "", "x y", "p\\u0032", "a\\\"b", "\\n"};
  const char* scalars[] = {"0", "-1.5", "12e3", "1E+2", "true", "false", "null"};
  // The fixed seed gives the same bodies on each run, so a failure can be repeated. Plain
  // remainders are used because the library's distributions may differ from one standard library
  // to another.
  std::mt19937 rng(28);
  bool plain = false;
  // plain_part is how many entries at the front of the list are free of escapes. The list is taken
  // by reference to stay an array, whose length std::size can then read.
  auto pick = [&](auto& list, std::size_t plain_part) {
    return list[rng() % (plain ? plain_part : std::size(list))];
  };
  // Held in a std::function so that the lambda can call itself by name.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // 0 is an object, 1 an array, 2 a text and 3 another scalar. Below depth 7 only the last two
    // are drawn, which ends the recursion.
    const unsigned kind = depth > 7 ? 2 + rng() % 2 : rng() % 4;
    const char* gap = rng() % 4 == 0 ? " \n" : "";
    if (kind == 0) {
      std::string o = "{";
      std::vector<std::string> used;
      for (unsigned n = rng() % 5, i = 0; i < n; ++i) {
        std::string key = pick(keys, 9);
        // A repeated key is dropped in the plain half only, so such an object may get fewer
        // members than drawn; in the other half repeats stay and test that the last one counts.
        if (plain && std::find(used.begin(), used.end(), key) != used.end()) continue;
        used.push_back(key);
        // The comma depends on what has been written so far, not on the counter, so a skipped
        // member leaves no stray comma.
        o += std::string(o.size() > 1 ? "," : "") + gap + "\"" + key + "\"" + gap + ":" + gen(depth + 1);
      }
      return o + gap + "}";
    }
    if (kind == 1) {
      std::string a = "[";
      for (unsigned n = rng() % 4, i = 0; i < n; ++i) a += std::string(i ? "," : "") + gen(depth + 1);
      return a + "]";
    }
    if (kind == 2) return std::string("\"") + pick(texts, 4) + "\"";
    return pick(scalars, std::size(scalars));
  };
  for (int i = 0; i < 3000; ++i) {
    // Set before the body is made, since the generator reads it through its captures. Parity and
    // the remainder by 3 are independent, so each of the six pairs of form and route gets 500
    // bodies.
    plain = i % 2 == 0;
    const std::string text = gen(0);
    const std::string& route = routes[i % 3];
    ASSERT_EQ(ag::body_text_projects(route, text), parsed(route, text)) << text;
  }

  // A body that is not JSON names none.
  const std::string broken[] = {R"({"projectId":"p1")", R"({"projectId":"p1",})", R"({"projectId" "p1"})",
                                R"({"projectId":"p1"} x)", "", "nope", R"({"projectId":"p1\"})"};
  // Several of these hold a complete project id before the text goes wrong. An id found early must
  // not be returned until the rest has proved to be valid JSON.
  for (const auto& text : broken) EXPECT_EQ(ag::body_text_projects("POST /api/x", text), V{}) << text;
}

}  // namespace
}  // namespace rez
