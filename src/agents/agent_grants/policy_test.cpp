#include "agents/agent_grants/policy.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez {
namespace {

namespace ag = agent_grants;
using V = std::vector<std::string>;

std::vector<std::string_view> segs(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    auto j = p.find('/', i);
    out.push_back(p.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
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
  for (const auto& c : cases) EXPECT_EQ(ag::pattern_matches(c.table, segs(c.route)), c.want) << c.route;
  EXPECT_EQ(ag::route_key("DELETE", "/api/agents/panes/:pane_id/"), "DELETE /api/agents/panes/:x");
  EXPECT_EQ(ag::route_toolsets().size(), 33u);
  EXPECT_EQ(route_actions::table().size(), 33u);
}

TEST(GrantPolicy, ToolSetsReachRoutes) {
  ag::AgentGrant agents, knowledge;
  agents.toolsets = {"agents"};
  knowledge.toolsets = {"knowledge"};
  EXPECT_TRUE(ag::toolsets_cover(agents, "POST", "/api/agents"));
  EXPECT_FALSE(ag::toolsets_cover(knowledge, "POST", "/api/agents"));
  EXPECT_TRUE(ag::toolsets_cover(knowledge, "GET", "/api/projects/:id/agent-mail/me"));  // a core row
  EXPECT_TRUE(ag::toolsets_cover(knowledge, "GET", "/api/agent-grants/self"));
  EXPECT_FALSE(ag::toolsets_cover(agents, "GET", "/api/vault"));
  EXPECT_FALSE(ag::toolsets_cover(agents, "PUT", "/api/agents"));
  EXPECT_EQ(ag::toolset_list_text(agents), "core, agents");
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
      {"GET", "/api/vault", {}, true},
  };
  for (const auto& c : cases) {
    auto k = route_actions::kinds_for_request(route_actions::lookup(c.method, c.pattern), c.method);
    EXPECT_EQ(k.kinds, c.kinds) << c.pattern;
    EXPECT_EQ(k.reads_only, c.reads_only) << c.pattern;
  }
}

TEST(GrantPolicy, ProjectsARequestNames) {
  EXPECT_EQ(ag::path_projects("/api/projects/:id/tasks", "/api/projects/a%20b/tasks"), (V{"a b", "a b"}));
  EXPECT_EQ(ag::path_projects("/api/x/:projectId/y", "/api/x/p9/y"), (V{"p9"}));
  EXPECT_EQ(ag::path_projects("/api/x/:proj/y", "/api/x/p9/y"), V{});
  EXPECT_EQ(ag::path_projects("/api/files/*rest", "/api/projects/q/z"), (V{"q"}));
  EXPECT_EQ(ag::query_projects("project=a+b&projectId=c%2Fd&other=x&bare&project_id"), (V{"a b", "c/d"}));
  EXPECT_EQ(ag::percent_decode("%ff%zz", false), "\xef\xbf\xbd%zz");

  auto body = *json::parse(
      R"({"items":[{"projectId":"nested"}],"project":"top","a":{"b":{"c":{"d":{"projectId":"d4"}}}},)"
      R"("e":{"f":{"g":{"h":{"i":{"projectId":"d5"}}}}}})");
  EXPECT_EQ(ag::body_projects("POST /api/x", body), (V{"nested", "d4", "top"}));
  EXPECT_EQ(ag::body_projects("POST /api/projects", *json::parse(R"({"id":"new"})")), (V{"new"}));
  EXPECT_EQ(ag::body_projects("POST /api/x", *json::parse(R"([{"projectId":"p"}])")), (V{"p"}));
}

}  // namespace
}  // namespace rez
