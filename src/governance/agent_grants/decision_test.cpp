// The decision for requests that carry a grant, on routes the control plane
// does not serve in this build: the router hands the decision the route's
// pattern, as here.
#include "governance/agent_grants/decision.hpp"

#include <gtest/gtest.h>

#include "governance/agent_grants/store.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace ag = agent_grants;

class GrantDecision : public ::testing::Test {
 protected:
  void SetUp() override { rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str()); }
  static std::string mint(std::vector<std::string> sets, const standing_order::StandingOrder& order) {
    auto m = ag::mint("lead1", sets, {"p1", "p2"}, 3600, order, {});
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? m->token : std::string();
  }
  // The refusal's "error" sentence, or "through" when the request passes.
  static std::string decide(const std::string& token, const std::string& pattern, const std::string& path,
                            const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = path;
    r.body = body;
    r.headers.add("Content-Length", std::to_string(body.size()));
    auto d = ag::authorize_request(gate::AgentGrantRequest{token, pattern}, r);
    if (std::holds_alternative<gate::Agent>(d)) return "through";
    auto v = json::parse(std::get<http::Response>(d).body);
    const json::Value* e = v ? v->find("error") : nullptr;
    return e && e->is_string() ? e->as_string() : std::get<http::Response>(d).body;
  }
  testing::TempDir dir;
};

constexpr const char* kPlans = "/api/plans";
constexpr const char* kImport = "/api/plans/import";
constexpr const char* kConvert = "/api/plans/:project/convert";

std::string outside(const std::string& id) { return "project '" + id + "' is outside this agent's projects (p1, p2)"; }

TEST_F(GrantDecision, PlanImportAndConversionAreHeldToTheGrantsProjects) {
  const std::string planner = mint({"planning"}, standing_order::open_order());
  struct Case {
    std::string pattern, path, body, want;
  } cases[] = {
      // The import: its own id and parent, else the id of the plan it reads.
      {kImport, kImport, R"({"id":"p1","parentId":"p2","content":"{\"plan\":{\"id\":\"p9\"}}"})", "through"},
      {kImport, kImport, R"({"id":"p9"})", outside("p9")},
      {kImport, kImport, R"({"id":"p1","parentId":"p9"})", outside("p9")},
      {kImport, kImport, R"({"content":"{\"plan\":{\"id\":\"p9\"}}"})", outside("p9")},
      {kImport, kImport, "{\"content\":\"\xEF\xBB\xBF{\\\"plan\\\":{\\\"id\\\":\\\"p9\\\"}}\"}", outside("p9")},
      {kImport, kImport, R"({"id":"","data":{"plan":{"id":"p9"}},"content":"{\"plan\":{\"id\":\"p1\"}}"})",
       outside("")},
      {kImport, kImport, R"({"data":{"plan":{"id":"p9"}},"content":"{\"plan\":{\"id\":\"p1\"}}"})", outside("p9")},
      {kImport, kImport, R"({"data":{"plan":{"id":"p2"}}})", "through"},
      {kImport, kImport, R"({"format":"csv","title":"T","content":"id,title\nx,y"})", "through"},
      // Inside the file's text only the plan's own id counts.
      {kImport, kImport, R"({"content":"{\"plan\":{\"id\":\"p1\"},\"items\":[{\"projectId\":\"p9\"}]}"})",
       "through"},
      // A new plan: its own id and its parent's.
      {kPlans, kPlans, R"({"id":"p1","parentId":"p2","title":"T"})", "through"},
      {kPlans, kPlans, R"({"id":"p9"})", outside("p9")},
      {kPlans, kPlans, R"({"id":"p2","parentId":"p9"})", outside("p9")},
      // The conversion: the plan in the path, the projects it makes or
      // fills, their parent, and the projects it adopts.
      {kConvert, "/api/plans/p1/convert", R"({"layout":"one","items":["i1"],"title":"New"})", "through"},
      {kConvert, "/api/plans/p9/convert", R"({"items":["i1"]})", outside("p9")},
      {kConvert, "/api/plans/p1/convert", R"({"existing":"p9","items":["i1"]})", outside("p9")},
      {kConvert, "/api/plans/p1/convert", R"({"parent":{"existing":"p9"},"projects":[{"id":"p2"}]})", outside("p9")},
      {kConvert, "/api/plans/p1/convert", R"({"projects":[{"id":"p2"},{"existing":"p9"}]})", outside("p9")},
      {kConvert, "/api/plans/p1/convert", R"({"projects":[{"id":"p2","existing":"p1"}],"adopt":["p2","p9"]})",
       outside("p9")},
      {kConvert, "/api/plans/p1/convert", R"({"projects":["p9"],"adopt":[7],"parent":"p9"})", "through"},
      {kConvert, "/api/plans/p1/convert", R"({"id":"p\u0039"})", outside("p9")},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(planner, c.pattern, c.path, c.body), c.want) << c.body;

  // The plan routes are reached by either planning tool set and by no other.
  const std::string plans = mint({"planning-plans"}, standing_order::open_order());
  const std::string agents = mint({"agents", "knowledge"}, standing_order::open_order());
  EXPECT_EQ(decide(plans, kImport, kImport, R"({"id":"p1"})"), "through");
  EXPECT_EQ(decide(plans, kConvert, "/api/plans/p1/convert", "{}"), "through");
  EXPECT_EQ(decide(plans, kPlans, kPlans, R"({"id":"p1"})"), "through");
  EXPECT_EQ(decide(agents, kPlans, kPlans, R"({"id":"p1"})"),
            "POST /api/plans is outside this agent's tool sets (core, agents, knowledge); the owner can mint it a "
            "wider grant");
  EXPECT_EQ(decide(agents, kImport, kImport, R"({"id":"p1"})"),
            "POST /api/plans/import is outside this agent's tool sets (core, agents, knowledge); the owner can mint it "
            "a wider grant");
  EXPECT_EQ(decide(agents, kConvert, "/api/plans/p1/convert", "{}"),
            "POST /api/plans/:project/convert is outside this agent's tool sets (core, agents, knowledge); the owner "
            "can mint it a wider grant");

  // Making projects is not among what the default order does alone.
  const std::string asks = mint({"planning"}, standing_order::default_order());
  for (auto [pattern, path] :
       {std::pair{kPlans, kPlans}, std::pair{kImport, kImport}, std::pair{kConvert, "/api/plans/p1/convert"}})
    EXPECT_EQ(decide(asks, pattern, path, R"({"id":"p1"})"),
              "POST " + std::string(pattern) +
                  " is 'project:create', which needs the owner's yes for this agent; ask rez-zuzaro for an approval "
                  "and send it as X-Rez-Approval");
}

}  // namespace
}  // namespace rez
