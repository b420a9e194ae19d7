// An agent held to some projects on the real program, and a seat it starts
// (the fake agent stands in for claude and holds the seat's own narrowed
// grant): the application list shows only the applications their projects
// belong to, and neither can make a project join an application none of
// its projects is part of.
#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;

namespace {

std::vector<std::string> application_ids(const kf::Answer& a) {
  std::vector<std::string> out;
  const json::Value v = a.json();
  const json::Value& list = kf::member(v, "applications");
  if (list.is_array())
    for (const auto& app : list.as_array()) out.push_back(kf::str(app, "id"));
  return out;
}

TEST(ApplicationsOnKivd, AHeldGrantSeesAndJoinsOnlyTheApplicationsOfItsProjects) {
  rez::testing::TempDir w;
  const auto bin = fa::install(w.path());
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  auto owner = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return kf::call_as(s.port, kf::kToken, method, target, body, "ui");
  };
  // app holds c as a nested member; other is an application of its own;
  // lone is part of none.
  for (const char* id : {"app", "c", "other", "lone"})
    ASSERT_EQ(owner("POST", "/api/projects", std::string(R"({"id":")") + id + R"(","title":")" + id + R"("})").status,
              200u)
        << id;
  ASSERT_EQ(owner("PUT", "/api/projects/c/parent", R"({"parentId":"app"})").status, 200u);
  for (const char* id : {"app", "other"})
    ASSERT_EQ(owner("PUT", std::string("/api/projects/") + id + "/application", R"({"enabled":true})").status, 200u)
        << id;
  auto all = owner("GET", "/api/applications");
  ASSERT_EQ(all.status, 200u) << all.body;
  EXPECT_EQ(application_ids(all), (std::vector<std::string>{"app", "other"}));

  auto minted = s.call("POST", "/api/agent-grants",
                       R"({"agent":"lead1","toolsets":["agents","knowledge"],"projects":["c"],"ttlSecs":3600,)"
                       R"("standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string agent_token = kf::str(minted.json(), "token");
  auto as = [&](const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "") {
    auto a = kf::request(s.port, method, target, "127.0.0.1", {{"x-rez-token", token}}, body);
    return a ? *a : kf::Answer{};
  };
  // A seat the agent starts in c holds a grant of its own, narrowed from
  // the agent's: projects ["c"].
  auto seat = as(agent_token, "POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"c"})");
  ASSERT_EQ(seat.status, 200u) << seat.body;
  EXPECT_EQ(json::write(kf::member(kf::member(seat.json(), "grant"), "projects")), R"(["c"])") << seat.body;
  const json::Value started = fa::wait_start(s.home.dir / "home", "w1");
  ASSERT_FALSE(started.is_null()) << "the seat's program did not start";
  const std::string seat_token = kf::str(kf::member(started, "env"), "REZ_API_TOKEN");
  ASSERT_NE(seat_token, agent_token);
  EXPECT_EQ(kf::str(as(seat_token, "GET", "/api/agent-grants/self").json(), "seat"), "w1");

  for (const auto& [who, token] :
       std::vector<std::pair<std::string, std::string>>{{"the agent", agent_token}, {"its seat", seat_token}}) {
    auto held = [&](const std::string& method, const std::string& target, const std::string& body = "") {
      return as(token, method, target, body);
    };
    auto seen = held("GET", "/api/applications");
    ASSERT_EQ(seen.status, 200u) << seen.body;
    EXPECT_EQ(application_ids(seen), (std::vector<std::string>{"app"})) << who << ": " << seen.body;

    // A project outside the grant, and a project of the grant sent to an
    // application that holds none of the grant's projects: both refused, and
    // neither mark changes.
    struct Refused {
      std::string project, body, error;
    } refused[] = {
        {"lone", R"({"memberOf":"app"})", ""},
        {"c", R"({"memberOf":"other"})",
         "this agent is held to the projects c; application 'other' has none of them, so it cannot join it from here "
         "(ask the owner, or mint a wider grant)"},
    };
    for (const auto& r : refused) {
      auto a = held("PUT", "/api/projects/" + r.project + "/application", r.body);
      EXPECT_EQ(a.status, 403u) << who << ", " << r.project << ": " << a.body;
      if (!r.error.empty()) {
        EXPECT_EQ(kf::str(a.json(), "error"), r.error) << a.body;
      }
      auto view = owner("GET", "/api/projects/" + r.project + "/application");
      ASSERT_EQ(view.status, 200u) << view.body;
      const json::Value v = view.json();
      const json::Value& membership = kf::member(v, "membership");
      const std::string app = r.project == "c" ? "app" : "<none>";
      EXPECT_EQ(membership.is_null() ? "<none>" : kf::str(membership, "applicationId"), app) << view.body;
    }
    auto after = owner("GET", "/api/applications");
    EXPECT_EQ(application_ids(after), (std::vector<std::string>{"app", "other"})) << who << ": " << after.body;
  }
  EXPECT_EQ(s.call("DELETE", "/api/agents/w1").status, 200u);
}

}  // namespace
