// The grants routes and the decision for requests carrying a grant, through
// the real router, gate and handlers in this process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>

#include "governance/agent_grants/decision.hpp"
#include "governance/agent_grants/store.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "service/logs/logs.hpp"
#include "base/testing/pattern.hpp"

namespace rez {
namespace {

using Plane_agent_grants_routes = control_plane::InProcess;

// Runs requests against an in-process control plane with its config in a temporary directory.
// plane.call speaks as the owner, as() speaks as the holder of a grant token, and most tests set
// the two against each other.
class GrantRoutes : public ::testing::Test {
 protected:
  // The plane member is already constructed when this runs, so the tests rest on the config
  // directory being looked up at request time and not when the plane is built.
  void SetUp() override { rez::env::set_process("XDG_CONFIG_HOME", config.path().c_str()); }
  // Mints through the route; the grant view and the token.
  std::pair<json::Value, std::string> mint(const std::string& body) {
    auto a = plane.call("POST", "/api/agent-grants", body);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_EQ(a.status, 200) << a.body;
    auto v = a.json();
    return {*v.find("grant"), v.find("token")->as_string()};
  }
  // Sends the request with the grant token in place of the owner's credential; extra headers carry
  // an approval where a test needs one.
  Plane_agent_grants_routes::Answer as(const std::string& token, std::string method, std::string target, std::string body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    return plane.call_with_token(std::move(method), std::move(target), std::move(body), token, headers);
  }
  // Falls back to the raw body when there is no error string, so a failed comparison prints what
  // was really answered.
  static std::string error(const Plane_agent_grants_routes::Answer& a) {
    auto v = a.json();
    const json::Value* e = v.find("error");
    return e && e->is_string() ? e->as_string() : a.body;
  }
  // A refusal of the grant routes themselves: JSON with the sentence alone.
  static void expect_refusal(const Plane_agent_grants_routes::Answer& a, int status, const std::string& sentence) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.content_type, "application/json") << a.body;
    // The whole body is compared, so an added field such as code fails the check. That tells these
    // refusals from the gate's, which carry a code.
    EXPECT_EQ(a.body, json::write(json::Value(json::Object{{"error", sentence}})));
  }
  // Declared before plane so that it is destroyed after it: the directory outlives the plane that
  // writes there.
  testing::TempDir config;
  Plane_agent_grants_routes plane;
};

// Follows one mint from a messy body to the view, the warnings, the token and the file on disk,
// then tries bodies that must be refused.
TEST_F(GrantRoutes, MintAnswersTheGrantOnceAndStoresOnlyItsHash) {
  auto a = plane.call("POST", "/api/agent-grants",
                      R"({"agent":"lead1","toolsets":[" knowledge ","agents","knowledge"],"projects":["p1","p1"],)"
                      R"("ttlSecs":3600,"standingOrder":"open"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = a.json();
  const auto& g = *v.find("grant");
  std::vector<std::string> keys;
  // Collected in order, so the comparison pins both the set of keys and their sequence, and a new
  // key in the view, such as a token hash, would fail it.
  for (const auto& [k, m] : g.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent", "toolsets", "projects", "createdAt", "lastSeenAt",
                                            "expiresAt", "revokedAt", "standingOrder"}));
  // The body sent " knowledge ", "agents" and "knowledge": the names come back trimmed, without
  // the duplicate and sorted.
  EXPECT_EQ(json::write(*g.find("toolsets")), R"(["agents","knowledge"])");
  EXPECT_EQ(json::write(*g.find("projects")), R"(["p1"])");
  std::int64_t created = 0, expires = 0;
  ASSERT_TRUE(g.find("createdAt")->get_i64(created) && g.find("expiresAt")->get_i64(expires));
  // Both times are in seconds, so the ttl of 3600 is the exact difference.
  EXPECT_EQ(expires, created + 3600);
  // The word "open" is stored as lists: everything alone, nothing to ask, nothing never.
  EXPECT_EQ(json::write(*g.find("standingOrder")), R"({"alone":["*"],"ask":[],"never":[]})");
  // One warning per tool set (and core) with routes no project keys.
  std::vector<std::string> warned;
  // Keeps the text before " of", that is the tool set and its number, so the rest of the sentence
  // can change without touching this test.
  for (const auto& w : v.find("warnings")->as_array()) warned.push_back(w.as_string().substr(0, w.as_string().find(" of")));
  // The numbers depend on the route table, so adding or removing a route that no project keys
  // means changing them here. core appears although the body did not ask for it.
  EXPECT_EQ(warned, (std::vector<std::string>{"tool set 'agents': 38", "tool set 'core': 19", "tool set 'knowledge': 2"}));
  const std::string token = v.find("token")->as_string();
  // The prefix is 5 characters and the id 12, so the remainder starts at 17. The check shows that
  // a token carries its grant's id in the open.
  EXPECT_EQ(token, "rzag_" + g.find("id")->as_string() + token.substr(17));
  const auto file = config.path() / "rez-platform" / "agent-grants.json";
  // The file must not contain the token, or anyone able to read the file could use the grant.
  EXPECT_EQ(testing::read_file(file).find(token), std::string::npos);

  // Bodies of the right shape with a value the mint refuses. The ttl of 59 is one below the lowest
  // allowed, and "always" is a string but not one of the known words.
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
  // A number is neither a word nor lists, so this fails while the body is decoded, before
  // mint_route runs. The sentence is the decoder's, so it is searched for and not compared whole.
  auto bad_shape = plane.call("POST", "/api/agent-grants", R"({"agent":"a1","toolsets":["git"],"standingOrder":3})");
  EXPECT_NE(bad_shape.body.find("data did not match any variant of untagged enum OrderSpec"), std::string::npos);

  auto star = plane.call("POST", "/api/agent-grants", R"({"agent":"a2","toolsets":["*"]})");
  EXPECT_EQ(star.status, 400);  // "*" is no tool set
  auto plain = plane.call("POST", "/api/agent-grants", R"({"agent":"a2","toolsets":["agents"],"projects":["*"]})");
  // With projects "*" the tool-set warnings are gone and the one about the missing order remains.
  // The literal's second half uses the x delimiter because its text holds a closing bracket
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(json::write(*plain.json().find("warnings")),
            R"(["no standing order: this grant reads, and nothing that changes anything happens without a yes )"
            R"x((standingOrder: default, open or the lists {alone, ask, never})"])x");
}

// The order is open here, so a refusal below comes from the tool sets, the projects or an
// owner-only route and not from the standing order.
TEST_F(GrantRoutes, AGrantIsHeldToItsToolSetsAndProjects) {
  auto [g, token] = mint(
      R"({"agent":"lead1","toolsets":["agents","knowledge"],"projects":["p1"],"ttlSecs":3600,"standingOrder":"open"})");
  const std::string id = g.find("id")->as_string();

  auto self = as(token, "GET", "/api/agent-grants/self");
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.json().find("id")->as_string(), id);
  // The view must not show even the stored hash.
  EXPECT_FALSE(self.json().find("tokenHash"));
  auto bearer = plane.call_as("GET", "/api/agent-grants/self", "", "");
  EXPECT_EQ(bearer.status, 401);
  // The owner gets through the gate but has no agent seat, so this 404 comes from self_route, in
  // the plain form without a code.
  expect_refusal(plane.call("GET", "/api/agent-grants/self"), 404, "this request does not carry an agent grant");
  std::string changed = token;
  // Swaps the last character for 7, or for 8 when it already is 7, so the token is sure to differ
  // while its length and the id in it stay the same.
  changed.back() = changed.back() == '7' ? '8' : '7';
  EXPECT_EQ(as(changed, "GET", "/api/agent-grants/self").status, 401);

  // Refusals made by the gate before a handler runs. The inbox case names p1 in the path and p2 in
  // the body, and is refused for the body: both places are checked. The tool-set sentence lists
  // core, which a grant has without asking.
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
    // A missing code reads as the empty string, so the mismatch is reported with the target
    // instead of ending the test.
    EXPECT_EQ(v.find("code") ? v.find("code")->as_string() : "", c.code) << c.target;
  }
  // With Authorization: Bearer the same token is the same grant.
  auto by_bearer = plane.call_with_token("GET", "/api/agent-grants/self", "", "", {{"Authorization", "bearer " + token}});
  EXPECT_EQ(by_bearer.status, 200);

  // Revoked, the token is refused at once.
  auto revoked = plane.call("DELETE", "/api/agent-grants/" + id);
  EXPECT_EQ(revoked.body, R"({"ok":true})");
  // The same request answered 200 above, so the revocation is the one thing that changed.
  EXPECT_EQ(as(token, "GET", "/api/agent-grants/self").status, 401);
  expect_refusal(plane.call("DELETE", "/api/agent-grants/000000000000"), 404, "no such agent grant: 000000000000");
  auto list = plane.call("GET", "/api/agent-grants").json();
  // Revoking marks the grant and does not remove it, so the owner still sees when it ended.
  ASSERT_EQ(list.find("grants")->as_array().size(), 1u);
  EXPECT_FALSE(list.find("grants")->as_array()[0].find("revokedAt")->is_null());
  EXPECT_FALSE(list.find("grants")->as_array()[0].find("tokenHash"));
}

// Four grants differ in their standing order and try the same request, POST /api/terminals, which
// counts as shell:run. They hold projects "*" because that route is closed to a grant held to a
// list of projects.
TEST_F(GrantRoutes, StandingOrdersDecideWhatAGrantMayDo) {
  auto [ng, never] = mint(R"({"agent":"lead1","toolsets":["agents"],"projects":["*"],)"
                          R"("standingOrder":{"alone":["read:*"],"ask":[],"never":["shell:run"]}})");
  auto [dg, deflt] = mint(R"({"agent":"lead2","toolsets":["agents"],"projects":["*"],"standingOrder":"default"})");
  auto [og, open] = mint(R"({"agent":"lead3","toolsets":["agents"],"projects":["*"],"standingOrder":"open"})");
  auto [eg, empty] = mint(R"({"agent":"lead4","toolsets":["agents"],"projects":["*"]})");
  const std::string spawn = R"({"command":["true"]})";

  auto refused = as(never, "POST", "/api/terminals", spawn);
  EXPECT_EQ(refused.status, 403);
  // The body is compared whole because the agent is meant to act on code and action. A never entry
  // is final, so the sentence offers no way to ask.
  EXPECT_EQ(refused.body,
            R"({"error":"POST /api/terminals is 'shell:run', which is on this agent's 'never' list; no approval lifts )"
            R"(it","code":"standing_order_never","action":"shell:run"})");
  // GET on the same path is a read, and "read:*" in the alone list covers it.
  EXPECT_EQ(as(never, "GET", "/api/terminals").status, 200);

  auto ask = as(deflt, "POST", "/api/terminals", spawn);
  EXPECT_EQ(ask.status, 403);
  EXPECT_EQ(error(ask),
            "POST /api/terminals is 'shell:run', which needs the owner's yes for this agent; ask rez-zuzaro for an "
            "approval and send it as X-Rez-Approval");
  // The default order puts shell:run on ask, so the refusal tells the agent how to get an
  // approval, where the never list gave a flat no.
  EXPECT_EQ(ask.json().find("code")->as_string(), "approval_required");
  auto approval = as(deflt, "POST", "/api/terminals", spawn, {{"X-Rez-Approval", "made-up"}});
  EXPECT_EQ(approval.json().find("code")->as_string(), "approval_invalid");
  // "made-up" does not have the form of an approval token, so the reason is the form and not
  // expiry or an earlier use.
  EXPECT_EQ(approval.json().find("reason")->as_string(), "malformed");
  // The header value holds bytes outside ASCII. It is treated as if no approval had been sent,
  // hence approval_required and not approval_invalid.
  auto not_ascii = as(deflt, "POST", "/api/terminals", spawn, {{"X-Rez-Approval", "caf\xc3\xa9"}});
  EXPECT_EQ(not_ascii.json().find("code")->as_string(), "approval_required");
  // An empty order still reads.
  EXPECT_EQ(as(empty, "GET", "/api/terminals").status, 200);
  // An empty order asks for whatever is not a read; it does not forbid it for good.
  EXPECT_EQ(as(empty, "POST", "/api/terminals", spawn).json().find("code")->as_string(), "approval_required");

  auto opened = as(open, "POST", "/api/terminals", spawn);
  ASSERT_EQ(opened.status, 200) << opened.body;
  // XDG_DATA_HOME must be set by this point, since a path cannot be built from a null pointer.
  const auto log = testing::read_lines(std::filesystem::path(getenv("XDG_DATA_HOME")) / "terminal-actions.jsonl");
  bool origin = false;
  // The log may hold other lines, so one match anywhere is enough. The origin names the agent and
  // says that a grant was behind the spawn.
  for (const auto& line : log) origin = origin || line.find(R"x("origin":"seat:lead3 (grant)")x") != std::string::npos;
  EXPECT_TRUE(origin);
  // The last use is recorded.
  EXPECT_GT(agent_grants::find_grant(og.find("id")->as_string())->last_seen_at, 0);
}

// Whether the ring holds a row of the scope whose message is exactly this.
bool logged_agent_grants_routes(std::string_view scope, const std::string& message) {
  for (const auto& e : logs::ring_snapshot())
    if (e.scope == scope && e.message == message) return true;
  return false;
}

// Adds two real projects, p1 and p2, so that requests allowed by the gate find something to work
// on and lists have an entry to leave out.
class GrantChecks : public GrantRoutes {
 protected:
  void SetUp() override {
    // The base must run first: it points the config directory at the temporary one before the
    // first project is created.
    GrantRoutes::SetUp();
    for (const char* id : {"p1", "p2"})
      ASSERT_EQ(plane.call("POST", "/api/projects", std::string(R"({"id":")") + id + R"(","title":"T"})").status, 200);
  }
  // Gives the empty string when the answer has no code, as a handler's success or plain refusal
  // does.
  static std::string code(const Plane_agent_grants_routes::Answer& a) {
    const json::Value v = a.json();
    const json::Value* c = v.find("code");
    return c && c->is_string() ? c->as_string() : "";
  }
};

// G1 = git, p1, no order: a core read passes, a route of another tool set
// does not; writes ask, and an approval opens the one request it names once.
TEST_F(GrantChecks, ApprovalsOpenOneAskedRequestOnce) {
  // No standing order is given, so reads pass and writes need an approval.
  auto [g, token] = mint(R"({"agent":"a1","toolsets":["git"],"projects":["p1"]})");
  const std::string id = g.find("id")->as_string();
  // tasks is reached although the grant asked for git alone, because core comes with every tool
  // set list.
  EXPECT_EQ(as(token, "GET", "/api/projects/p1/tasks").status, 200);
  auto vault = as(token, "GET", "/api/vault");
  EXPECT_EQ(vault.status, 403);
  EXPECT_EQ(vault.body, R"({"error":"GET /api/vault is outside this agent's tool sets (core, git); the owner can mint )"
                        R"(it a wider grant","code":"outside_toolsets"})");

  const std::string body = R"({"title":"x"})";
  auto asked = as(token, "POST", "/api/projects/p1/c/tasks", body);
  EXPECT_EQ(asked.status, 403);
  EXPECT_EQ(asked.body,
            R"({"error":"POST /api/projects/:id/c/:col is 'edit:workdir', which needs the owner's yes for this agent; )"
            R"(ask rez-zuzaro for an approval and send it as X-Rez-Approval","code":"approval_required",)"
            R"("action":"edit:workdir"})");

  // Emptied so that the rows looked for below can come from this part of the test alone.
  logs::clear_ring();
  // The method is sent in lower case and note is a field the body does not define. Both are
  // accepted, and the log row shows POST.
  auto made = plane.call("POST", "/api/agent-grants/" + id + "/approvals",
                         R"({"method":"post","path":"/api/projects/p1/c/tasks","bodySha256":")" +
                             agent_grants::sha256_hex(body) + R"(","note":"one task"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto v = made.json();
  const std::string approval = v.find("token")->as_string();
  EXPECT_TRUE(rez::testing::matches(approval, R"(^kivx1\.\d+\.[0-9a-f]{24}\.[0-9a-f]{64}$)")) << approval;
  std::int64_t expires = 0;
  ASSERT_TRUE(v.find("expiresAt")->get_i64(expires));
  // No ttlSecs was sent, so this pins the default of 120 seconds; the 5 allow for a slow run.
  EXPECT_NEAR(static_cast<double>(expires), static_cast<double>(::time(nullptr) + 120), 5);
  EXPECT_EQ(v.find("header")->as_string(), "X-Rez-Approval");
  EXPECT_TRUE(logged_agent_grants_routes("agent-grants", "approval made for agent 'a1' (grant " + id + "): POST /api/projects/p1/c/tasks"));

  // Method, path and body are those the approval was made for, so the write goes through and is
  // logged with its kind.
  auto passed = as(token, "POST", "/api/projects/p1/c/tasks", body, {{"X-Rez-Approval", approval}});
  EXPECT_EQ(passed.status, 200) << passed.body;
  EXPECT_TRUE(logged_agent_grants_routes("agent-grants", "agent 'a1' (grant " + id +
                                         ") made an approved request: POST /api/projects/p1/c/tasks (edit:workdir)"));
  // Identical to the request before it; the one difference is that the approval has been spent.
  auto again = as(token, "POST", "/api/projects/p1/c/tasks", body, {{"X-Rez-Approval", approval}});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(code(again), "approval_invalid");
  EXPECT_EQ(again.json().find("reason")->as_string(), "used");
  EXPECT_EQ(error(again), "POST /api/projects/:id/c/:col is 'edit:workdir' and needs the owner's yes: this approval "
                          "was already used; an approval opens one request, once");
  // No log row carries the approval.
  for (const auto& e : logs::ring_snapshot()) EXPECT_EQ(e.message.find(approval), std::string::npos) << e.message;

  // An approval names its body, and its query.
  auto fresh = plane.call("POST", "/api/agent-grants/" + id + "/approvals",
                          R"({"method":"POST","path":"/api/projects/p1/c/tasks","bodySha256":")" +
                              agent_grants::sha256_hex(body) + R"("})");
  const std::string other = fresh.json().find("token")->as_string();
  // Another title gives another digest than the one in the approval.
  auto mismatch = as(token, "POST", "/api/projects/p1/c/tasks", R"({"title":"y"})", {{"X-Rez-Approval", other}});
  EXPECT_EQ(mismatch.json().find("reason")->as_string(), "mismatch");
  // The body is right here and the added query alone makes it a mismatch.
  EXPECT_EQ(as(token, "POST", "/api/projects/p1/c/tasks?x=1", body, {{"X-Rez-Approval", other}}).json().find("reason")->as_string(),
            "mismatch");
  // Still passes: the two mismatched tries did not spend the approval. If a mismatch used it up,
  // this line would fail with "used".
  EXPECT_EQ(as(token, "POST", "/api/projects/p1/c/tasks", body, {{"X-Rez-Approval", other}}).status, 200);
}

// The checks run in the order method, path, action, then digest and ttl, so each body is valid up
// to the check it is meant to fail.
TEST_F(GrantChecks, ApprovalRefusals) {
  auto [g, token] = mint(R"({"agent":"a1","toolsets":["git"],"projects":["p1"]})");
  const std::string url = "/api/agent-grants/" + g.find("id")->as_string() + "/approvals";
  // "/api" lacks the slash after it, and 0 and 901 lie just outside the range of 1 to 900. In the
  // first 409 the path has a query, which the sentence leaves out because the lookup works without
  // it. The path that no route fits is called unmapped even though its action is a real kind.
  struct Case {
    std::string body;
    int status;
    std::string sentence;
  } cases[] = {
      {R"({"method":"TRACE","path":"/api/x"})", 400, "method must be GET, POST, PUT, PATCH or DELETE"},
      {R"({"method":"GET","path":"/api/x y"})", 400, "path must be the request target, starting with /api/"},
      {R"({"method":"GET","path":"/api"})", 400, "path must be the request target, starting with /api/"},
      {R"({"method":"GET","path":"/api/x","ttlSecs":901})", 400, "ttlSecs must be between 1 and 900 seconds"},
      {R"({"method":"GET","path":"/api/x","ttlSecs":0})", 400, "ttlSecs must be between 1 and 900 seconds"},
      {R"({"method":"GET","path":"/api/x","bodySha256":"ABC"})", 400, "bodySha256 must be 64 lowercase hex characters"},
      {R"({"method":"POST","path":"/api/projects/p1/c/tasks?x=1","action":"read:project"})", 409,
       "POST /api/projects/p1/c/tasks is not 'read:project' (it is edit:workdir); no approval is made for it"},
      {R"({"method":"POST","path":"/api/nothing/here","action":"edit:workdir"})", 409,
       "POST /api/nothing/here is not 'edit:workdir' (it is unmapped); no approval is made for it"},
  };
  for (const auto& c : cases) expect_refusal(plane.call("POST", url, c.body), c.status, c.sentence);
  // The matching action lets the approval be made; without bodySha256 it is made for an empty
  // body.
  EXPECT_EQ(plane.call("POST", url, R"({"method":"POST","path":"/api/projects/p1/c/tasks","action":"edit:workdir"})").status,
            200);
  // Agents never make approvals, not even for themselves.
  EXPECT_EQ(as(token, "POST", url, R"({"method":"GET","path":"/api/x"})").status, 403);
  ASSERT_EQ(plane.call("DELETE", "/api/agent-grants/" + g.find("id")->as_string()).status, 200);
  // A revoked grant answers 404 on this route, not the 409 that the standing-order route gives.
  expect_refusal(plane.call("POST", url, R"({"method":"GET","path":"/api/x"})"), 404,
                 "no live agent grant: " + g.find("id")->as_string());
}

// One route can be of different kinds depending on its query or body, and the order is applied to
// the kind of the request at hand.
TEST_F(GrantChecks, DefaultOrdersReadTheStricterKinds) {
  auto [g3, t3] = mint(R"({"agent":"a3","toolsets":["sessions"],"projects":["*"],"standingOrder":"default"})");
  // force=yes turns removing a worktree into delete:data, which the default order lists under
  // never.
  auto never = as(t3, "DELETE", "/api/projects/p1/git/worktree?force=yes");
  EXPECT_EQ(never.status, 403);
  EXPECT_EQ(never.body, R"({"error":"DELETE /api/projects/:id/git/worktree is 'delete:data', which is on this agent's )"
                        R"('never' list; no approval lifts it","code":"standing_order_never","action":"delete:data"})");
  auto through = as(t3, "DELETE", "/api/projects/p1/git/worktree?force=no");
  EXPECT_NE(code(through), "standing_order_never") << through.body;
  // The handler may still fail for reasons of its own, so the test asks just that the gate did not
  // refuse.
  EXPECT_NE(through.status, 403) << through.body;

  auto [g4, t4] = mint(R"({"agent":"a4","toolsets":["build"],"projects":["*"],"standingOrder":"default"})");
  // The body decides here: a tab of kind terminal counts as shell:run, which the default order
  // asks about, while the doc tab below is let through.
  auto terminal = as(t4, "POST", "/api/projects/p1/center-tabs", R"({"kind":"terminal"})");
  EXPECT_EQ(code(terminal), "approval_required") << terminal.body;
  EXPECT_EQ(terminal.json().find("action")->as_string(), "shell:run");
  auto doc = as(t4, "POST", "/api/projects/p1/center-tabs", R"({"kind":"doc"})");
  EXPECT_NE(doc.status, 403) << doc.body;
}

// Sets an order on a grant minted without one, then tries bad bodies and ended grants.
TEST_F(GrantChecks, TheOwnerChangesAStandingOrder) {
  auto [g, token] = mint(R"({"agent":"a1","toolsets":["git"],"projects":["p1"]})");
  const std::string id = g.find("id")->as_string();
  const std::string url = "/api/agent-grants/" + id + "/standing-order";
  // The body is a JSON string, so the quotes inside the raw literal are part of what is sent.
  auto set = plane.call("PUT", url, R"("default")");
  ASSERT_EQ(set.status, 200) << set.body;
  const auto order = *set.json().find("grant")->find("standingOrder");
  // The sizes of the default lists. A change to the default order must change these three numbers
  // with it.
  EXPECT_EQ(order.find("alone")->as_array().size(), 19u);
  EXPECT_EQ(order.find("ask")->as_array().size(), 14u);
  EXPECT_EQ(order.find("never")->as_array().size(), 5u);
  // The token was minted before the change and works with the new order at once; under the empty
  // order this write would have asked.
  EXPECT_EQ(as(token, "POST", "/api/projects/p1/c/tasks", R"({"title":"x"})").status, 200);

  std::string many = R"({"alone":[)";
  // Makes 501 different entries, "k:0" to "k:500", one more than a list may hold.
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "\"k:" + std::to_string(i) + "\"";
  many += R"(],"ask":[],"never":[]})";
  // The first two fail on a missing list and on an entry that is no string, 7 is neither word nor
  // object, and the long list has the right shape and is refused by the store. The zzz case has a
  // valid body, so its 404 is about the id.
  struct Case {
    std::string target, body;
    int status;
    std::string sentence;
  } cases[] = {
      {url, R"({"alone":[]})", 400, "alone, ask and never are all required, each a list of strings (use [] for none)"},
      {url, R"({"alone":[1],"ask":[],"never":[]})", 400,
       "alone, ask and never are all required, each a list of strings (use [] for none)"},
      {url, "7", 400, "send the lists {alone, ask, never}, or one of default, open, none"},
      {url, R"("always")", 400, "standingOrder 'always': use default, open, none or the lists {alone, ask, never}"},
      {url, many, 400, "standing order 'alone' has more than 500 entries"},
      {"/api/agent-grants/zzz/standing-order", R"("open")", 404, "no such agent grant: zzz"},
  };
  for (const auto& c : cases) expect_refusal(plane.call("PUT", c.target, c.body), c.status, c.sentence);
  ASSERT_EQ(plane.call("DELETE", "/api/agent-grants/" + id).status, 200);
  // The grant is still in the store after the revocation, so the refusal is 409 and not 404.
  expect_refusal(plane.call("PUT", url, R"("open")"), 409, "agent grant " + id + " is revoked or expired");
  // The path is registered for PUT alone.
  EXPECT_EQ(plane.call("GET", url).status, 405);
}

// Covers the four outcomes of a renewal: a grant of the wrong type, an unknown id, a seat grant
// not yet due and one that is.
TEST_F(GrantChecks, OnlyASeatGrantIsRenewed) {
  auto [g, token] = mint(R"({"agent":"a1","toolsets":["git"],"projects":["p1"]})");
  const std::string id = g.find("id")->as_string();
  expect_refusal(plane.call("POST", "/api/agent-grants/" + id + "/renew"), 409,
                 "agent grant " + id +
                     " is not a seat grant: only a worker's grant is renewed, an agent's own is the owner's to mint again");
  expect_refusal(plane.call("POST", "/api/agent-grants/zzz/renew"), 404, "no such agent grant: zzz");

  // A fresh seat grant is not due: nothing is written or logged.
  auto fresh = agent_grants::mint("w1", {"git"}, {"p1"}, 86'400, {}, json::Object{{"seat", "w1"}});
  ASSERT_TRUE(fresh);
  const auto file = config.path() / "rez-platform" / "agent-grants.json";
  // The file's text is kept so that the comparison after the call shows that nothing was written,
  // not even with equal content in another form.
  const std::string before = testing::read_file(file);
  logs::clear_ring();
  auto kept = plane.call("POST", "/api/agent-grants/" + fresh->grant.id + "/renew");
  ASSERT_EQ(kept.status, 200) << kept.body;
  // The answer is 200 with renewed false, so a worker can call this at any time without treating
  // "not yet" as an error.
  EXPECT_EQ(*kept.json().find("renewed"), json::Value(false));
  EXPECT_EQ(testing::read_file(file), before);
  for (const auto& e : logs::ring_snapshot()) EXPECT_EQ(e.message.find("renewed to"), std::string::npos);

  // One near its end moves to a day from now.
  auto due = agent_grants::mint("w2", {"git"}, {"p1"}, 600, {}, json::Object{{"seat", "w2"}});
  ASSERT_TRUE(due);
  auto renewed = plane.call("POST", "/api/agent-grants/" + due->grant.id + "/renew");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(*renewed.json().find("renewed"), json::Value(true));
  std::int64_t end = 0;
  ASSERT_TRUE(renewed.json().find("grant")->find("expiresAt")->get_i64(end));
  // A lower bound, since the renewal happens at or after the creation: if the clock ticks between
  // the two, end is a second or more later.
  EXPECT_GE(end, due->grant.created_at + 86'400);
  EXPECT_TRUE(logged_agent_grants_routes("agent-grants", "seat grant " + due->grant.id + " of 'w2' renewed to " + std::to_string(end)));
}

// Decisions on machine routes are journalled; reads and other routes are not.
TEST_F(GrantChecks, MachineDecisionsAreJournalled) {
  // The two orders give one allowed and one asked decision on the same route.
  auto [og, open] = mint(R"({"agent":"m1","toolsets":["machines"],"projects":["*"],"standingOrder":"open"})");
  auto [dg, deflt] = mint(R"({"agent":"m2","toolsets":["machines"],"projects":["*"],"standingOrder":"default"})");
  const std::string exec = "/api/machines/mch_0123456789ab/exec";
  // The status is not looked at, because what is tested is the gate's decision and not what the
  // machine did. The query is there to show that the journalled route leaves it out.
  as(open, "POST", exec + "?tty=1", R"({"command":"ls"})");
  EXPECT_EQ(code(as(deflt, "POST", exec, R"({"command":"rm"})")), "approval_required");
  // A read, which must add no line: four requests are made and three lines are expected.
  as(open, "GET", "/api/machines");
  // Setting limits counts as two kinds, which the journal joins with a comma in one line.
  as(open, "PATCH", "/api/machines/mch_0123456789ab", R"({"limits":{"cpu":2}})");
  const auto lines = testing::read_lines(config.path() / "rez-platform" / "machines" / "gate-journal.jsonl");
  // ASSERT, because the loop below indexes want by line and a fourth line would run past its end.
  ASSERT_EQ(lines.size(), 3u);
  // In the order of the requests. The last entry expects command as JSON null: the key is present
  // even where the request has no command.
  struct Want {
    std::string agent, decision, action, route;
    json::Value command;
  } want[] = {
      {"m1", "allowed", "machine:exec", "POST " + exec, "ls"},
      {"m2", "asked", "machine:exec", "POST " + exec, "rm"},
      {"m1", "allowed", "machine:edit,machine:limits", "PATCH /api/machines/mch_0123456789ab", nullptr},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto v = json::parse(lines[i]);
    ASSERT_TRUE(v) << lines[i];
    EXPECT_EQ(v->find("agent")->as_string(), want[i].agent);
    EXPECT_EQ(v->find("decision")->as_string(), want[i].decision);
    EXPECT_EQ(v->find("action")->as_string(), want[i].action);
    EXPECT_EQ(v->find("route")->as_string(), want[i].route);
    EXPECT_EQ(v->find("machine")->as_string(), "mch_0123456789ab");
    EXPECT_EQ(*v->find("command"), want[i].command);
  }
}

// Checks the trimming through the route first, then on the two functions behind it with answers no
// route would easily give.
TEST_F(GrantChecks, ProjectListsAreTrimmedToTheGrantsProjects) {
  auto [g, token] = mint(R"({"agent":"a1","toolsets":["git"],"projects":["p1"]})");
  auto ids = [](const Plane_agent_grants_routes::Answer& a) {
    std::vector<std::string> out;
    const json::Value v = a.json();
    for (const auto& p : v.find("projects")->as_array()) out.push_back(p.find("id")->as_string());
    return out;
  };
  auto mine = as(token, "GET", "/api/projects");
  ASSERT_EQ(mine.status, 200) << mine.body;
  // The grant does not get a refusal for asking about every project; the answer is cut down to p1
  // instead. The owner and a grant for "*" see both.
  EXPECT_EQ(ids(mine), std::vector<std::string>{"p1"});
  auto all = plane.call("GET", "/api/projects");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"p1", "p2"}));
  auto [s, star] = mint(R"({"agent":"a2","toolsets":["git"],"projects":["*"]})");
  EXPECT_EQ(ids(as(star, "GET", "/api/projects")), (std::vector<std::string>{"p1", "p2"}));

  // The filter itself: objects with a covered id stay, in order.
  agent_grants::AgentGrant held;
  held.projects = {"p1"};
  auto list = json::parse(R"([{"id":"p1"},{"id":"p2"},"x",{"id":3},{"id":"p1","n":2}])");
  // Dropped are p2, the bare string and the object whose id is a number. A second p1 stays with
  // its extra field, so entries are filtered and neither merged nor rewritten.
  EXPECT_EQ(json::write(json::Value(agent_grants::project_list_filter(list->as_array(), held))),
            R"([{"id":"p1"},{"id":"p1","n":2}])");
  gate::Agent seat{"g", "a"};
  // trim_to is the list of projects that trim_answer keeps; it is set by hand here because no gate
  // has run.
  seat.trim_to = std::vector<std::string>{"p1"};
  auto trimmed = agent_grants::trim_answer(seat, http::Response::json_text(200, R"({"projects":[{"id":"p1"},{"id":"p2"},"x"],"plans":[{"id":"p2"}],"n":1})"));
  // Both lists are trimmed, plans down to an empty one that keeps its key, and n is left alone.
  EXPECT_EQ(trimmed.body, R"({"projects":[{"id":"p1"}],"plans":[],"n":1})");
  auto missing = agent_grants::trim_answer(seat, http::Response::json_text(404, R"({"projects":[{"id":"p2"}]})"));
  // An answer with status 404 goes through untouched, p2 included.
  EXPECT_EQ(missing.body, R"({"projects":[{"id":"p2"}]})");
  // The top level is an array and not an object, so there is no named list to trim and the body
  // stays as it is.
  EXPECT_EQ(agent_grants::trim_answer(seat, http::Response::json_text(200, "[1]")).body, "[1]");
}

}  // namespace
}  // namespace rez
