// The grants routes and the decision for requests carrying a grant, through
// the real router, gate and handlers in this process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents/agent_grants/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"

namespace rez {
namespace {

using Plane = control_plane::InProcess;

class GrantRoutes : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", config.path().c_str(), 1); }
  // Mints through the route; the grant view and the token.
  std::pair<json::Value, std::string> mint(const std::string& body) {
    auto a = plane.call("POST", "/api/agent-grants", body);
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = a.json();
    return {*v.find("grant"), v.find("token")->as_string()};
  }
  Plane::Answer as(const std::string& token, std::string method, std::string target, std::string body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return plane.call_with_token(std::move(method), std::move(target), std::move(body), token, headers);
  }
  static std::string error(const Plane::Answer& a) {
    auto v = a.json();
    const json::Value* e = v.find("error");
    return e && e->is_string() ? e->as_string() : a.body;
  }
  // A refusal of the grant routes themselves: JSON with the sentence alone.
  static void expect_refusal(const Plane::Answer& a, int status, const std::string& sentence) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.content_type, "application/json") << a.body;
    EXPECT_EQ(a.body, json::write(json::Value(json::Object{{"error", sentence}})));
  }
  testing::TempDir config;
  Plane plane;
};

TEST_F(GrantRoutes, MintAnswersTheGrantOnceAndStoresOnlyItsHash) {
  auto a = plane.call("POST", "/api/agent-grants",
                      R"({"agent":"lead1","toolsets":[" knowledge ","agents","knowledge"],"projects":["p1","p1"],)"
                      R"("ttlSecs":3600,"standingOrder":"open"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = a.json();
  const auto& g = *v.find("grant");
  std::vector<std::string> keys;
  for (const auto& [k, m] : g.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent", "toolsets", "projects", "createdAt", "lastSeenAt",
                                            "expiresAt", "revokedAt", "standingOrder"}));
  EXPECT_EQ(json::write(*g.find("toolsets")), R"(["agents","knowledge"])");
  EXPECT_EQ(json::write(*g.find("projects")), R"(["p1"])");
  std::int64_t created = 0, expires = 0;
  ASSERT_TRUE(g.find("createdAt")->get_i64(created) && g.find("expiresAt")->get_i64(expires));
  EXPECT_EQ(expires, created + 3600);
  EXPECT_EQ(json::write(*g.find("standingOrder")), R"({"alone":["*"],"ask":[],"never":[]})");
  EXPECT_EQ(json::write(*v.find("warnings")), "[]");
  const std::string token = v.find("token")->as_string();
  EXPECT_EQ(token, "rzag_" + g.find("id")->as_string() + token.substr(17));
  const auto file = config.path() / "rez-platform" / "agent-grants.json";
  EXPECT_EQ(testing::read_file(file).find(token), std::string::npos);

  struct Refusal {
    std::string body, sentence;
  } refusals[] = {
      {R"({"agent":"a1","toolsets":["zuzaro","x"]})",
       "a grant never includes the 'zuzaro' tool set: it makes agents with any standing order, and an agent must not"},
      {R"({"agent":"a1","toolsets":["git"],"ttlSecs":59})", "ttlSecs must be between 60 seconds and a year"},
      {R"({"agent":"a1","toolsets":["git"],"standingOrder":"always"})",
       "standingOrder 'always': use default, open, none or the lists {alone, ask, never}"},
  };
  for (const auto& r : refusals) {
    expect_refusal(plane.call("POST", "/api/agent-grants", r.body), 400, r.sentence);
  }
  auto bad_shape = plane.call("POST", "/api/agent-grants", R"({"agent":"a1","toolsets":["git"],"standingOrder":3})");
  EXPECT_NE(bad_shape.body.find("data did not match any variant of untagged enum OrderSpec"), std::string::npos);

  auto star = plane.call("POST", "/api/agent-grants", R"({"agent":"a2","toolsets":["*"]})");
  EXPECT_EQ(star.status, 400);  // "*" is no tool set
  auto plain = plane.call("POST", "/api/agent-grants", R"({"agent":"a2","toolsets":["agents"],"projects":["*"]})");
  EXPECT_EQ(json::write(*plain.json().find("warnings")),
            R"(["no standing order: this grant reads, and nothing that changes anything happens without a yes )"
            R"x((standingOrder: default, open or the lists {alone, ask, never})"])x");
}

TEST_F(GrantRoutes, AGrantIsHeldToItsToolSetsAndProjects) {
  auto [g, token] = mint(
      R"({"agent":"lead1","toolsets":["agents","knowledge"],"projects":["p1"],"ttlSecs":3600,"standingOrder":"open"})");
  const std::string id = g.find("id")->as_string();

  auto self = as(token, "GET", "/api/agent-grants/self");
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.json().find("id")->as_string(), id);
  EXPECT_FALSE(self.json().find("tokenHash"));
  auto bearer = plane.call_as("GET", "/api/agent-grants/self", "", "");
  EXPECT_EQ(bearer.status, 401);
  expect_refusal(plane.call("GET", "/api/agent-grants/self"), 404, "this request does not carry an agent grant");
  std::string changed = token;
  changed.back() = changed.back() == '7' ? '8' : '7';
  EXPECT_EQ(as(changed, "GET", "/api/agent-grants/self").status, 401);

  struct Case {
    std::string method, target, body;
    int status;
    std::string error, code;
  } cases[] = {
      {"GET", "/api/agent-grants", "", 403, "owner only", "owner_only"},
      {"GET", "/api/vault", "", 403,
       "GET /api/vault is outside this agent's tool sets (core, agents, knowledge); the owner can mint it a wider grant",
       "outside_toolsets"},
      {"GET", "/api/agents", "", 403,
       "GET /api/agents spans every project; name one of this agent's (p1) with ?project=", "needs_project"},
      {"GET", "/api/agents?project=p2", "", 403, "project 'p2' is outside this agent's projects (p1)",
       "outside_projects"},
      {"GET", "/api/terminals", "", 403,
       "GET /api/terminals shows the terminals of every project; it is not open to a grant held to a list of projects",
       "needs_all_projects"},
      {"POST", "/api/projects/p1/agent-mail/inbox", R"({"projectId":"p2"})", 403,
       "project 'p2' is outside this agent's projects (p1)", "outside_projects"},
      {"DELETE", "/api/agent-grants/" + id, "", 403, "owner only", "owner_only"},
  };
  for (const auto& c : cases) {
    auto a = as(token, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    auto v = a.json();
    EXPECT_EQ(error(a), c.error) << c.target;
    EXPECT_EQ(v.find("code") ? v.find("code")->as_string() : "", c.code) << c.target;
  }
  // With Authorization: Bearer the same token is the same grant.
  auto by_bearer = plane.call_with_token("GET", "/api/agent-grants/self", "", "", {{"Authorization", "bearer " + token}});
  EXPECT_EQ(by_bearer.status, 200);

  // Revoked, the token is refused at once.
  auto revoked = plane.call("DELETE", "/api/agent-grants/" + id);
  EXPECT_EQ(revoked.body, R"({"ok":true})");
  EXPECT_EQ(as(token, "GET", "/api/agent-grants/self").status, 401);
  expect_refusal(plane.call("DELETE", "/api/agent-grants/000000000000"), 404, "no such agent grant: 000000000000");
  auto list = plane.call("GET", "/api/agent-grants").json();
  ASSERT_EQ(list.find("grants")->as_array().size(), 1u);
  EXPECT_FALSE(list.find("grants")->as_array()[0].find("revokedAt")->is_null());
  EXPECT_FALSE(list.find("grants")->as_array()[0].find("tokenHash"));
}

TEST_F(GrantRoutes, StandingOrdersDecideWhatAGrantMayDo) {
  auto [ng, never] = mint(R"({"agent":"lead1","toolsets":["agents"],"projects":["*"],)"
                          R"("standingOrder":{"alone":["read:*"],"ask":[],"never":["shell:run"]}})");
  auto [dg, deflt] = mint(R"({"agent":"lead2","toolsets":["agents"],"projects":["*"],"standingOrder":"default"})");
  auto [og, open] = mint(R"({"agent":"lead3","toolsets":["agents"],"projects":["*"],"standingOrder":"open"})");
  auto [eg, empty] = mint(R"({"agent":"lead4","toolsets":["agents"],"projects":["*"]})");
  const std::string spawn = R"({"command":["true"]})";

  auto refused = as(never, "POST", "/api/terminals", spawn);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":"POST /api/terminals is 'shell:run', which is on this agent's 'never' list; no approval lifts )"
            R"(it","code":"standing_order_never","action":"shell:run"})");
  EXPECT_EQ(as(never, "GET", "/api/terminals").status, 200);

  auto ask = as(deflt, "POST", "/api/terminals", spawn);
  EXPECT_EQ(ask.status, 403);
  EXPECT_EQ(error(ask),
            "POST /api/terminals is 'shell:run', which needs the owner's yes for this agent; ask rez-zuzaro for an "
            "approval and send it as X-Rez-Approval");
  EXPECT_EQ(ask.json().find("code")->as_string(), "approval_required");
  auto approval = as(deflt, "POST", "/api/terminals", spawn, {{"X-Rez-Approval", "made-up"}});
  EXPECT_EQ(approval.json().find("code")->as_string(), "approval_invalid");
  EXPECT_EQ(approval.json().find("reason")->as_string(), "malformed");
  auto not_ascii = as(deflt, "POST", "/api/terminals", spawn, {{"X-Rez-Approval", "caf\xc3\xa9"}});
  EXPECT_EQ(not_ascii.json().find("code")->as_string(), "approval_required");
  // An empty order still reads.
  EXPECT_EQ(as(empty, "GET", "/api/terminals").status, 200);
  EXPECT_EQ(as(empty, "POST", "/api/terminals", spawn).json().find("code")->as_string(), "approval_required");

  auto opened = as(open, "POST", "/api/terminals", spawn);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto log = testing::read_lines(std::filesystem::path(getenv("XDG_DATA_HOME")) / "terminal-actions.jsonl");
  bool origin = false;
  for (const auto& line : log) origin = origin || line.find(R"x("origin":"seat:lead3 (grant)")x") != std::string::npos;
  EXPECT_TRUE(origin);
  // The last use is recorded.
  EXPECT_GT(agent_grants::find_grant(og.find("id")->as_string())->last_seen_at, 0);
}

}  // namespace
}  // namespace rez
