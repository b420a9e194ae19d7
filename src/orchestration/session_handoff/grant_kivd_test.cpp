// Hand-offs of seats under agent grants on the real program: the fresh
// seat is never wider than the work it takes over. The agents are the fake
// agent of the seats' testdata first on PATH (no agent program runs here).
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Granted_grant {
  rez::handoff_testing::OnKivd k;
  const kf::Served& s = k.s;
  fs::path home() const { return k.home(); }
  kf::Answer as(const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "") const {
    auto a = kf::request(s.port, method, target, "127.0.0.1", {{"x-rez-token", token}}, body);
    return a ? *a : kf::Answer{};
  }
  // The catalog's hand-off into `seat`, waiting for it.
  json::Value handed_into(const std::string& seat) const {
    const auto until = std::chrono::steady_clock::now() + 30s * rez::testing::kTimeScale;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& v : k.catalog_entries())
        if (kf::str(*v.find("to"), "seat") == seat) return v;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  // The grant the program of `seat` holds, as the grant sees itself.
  json::Value grant_of(const std::string& seat) const {
    auto started = fa::wait_start(home(), seat);
    const std::string token = kf::str(*started.find("env"), "REZ_API_TOKEN");
    EXPECT_TRUE(token.starts_with("rzag_")) << seat << " holds " << token.substr(0, 8);
    auto self = as(token, "GET", "/api/agent-grants/self");
    EXPECT_EQ(self.status, 200u) << self.body;
    return self.json();
  }
};

std::string member_grant(const json::Value& v, std::string_view k) {
  const json::Value* m = v.is_object() ? v.find(k) : nullptr;
  return m ? json::write(*m) : "<none>";
}

TEST(GrantedSeatHandoff, TheFreshSeatNarrowsFromTheSameGrantAndNeverGetsTheOwnersAccess) {
  Granted_grant t;
  auto minted = t.s.call("POST", "/api/agent-grants",
                         R"({"agent":"lead1","toolsets":["agents","knowledge"],"projects":["p1"],"ttlSecs":3600,)"
                         R"("standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string gid = kf::str(*minted.json().find("grant"), "id");
  const std::string token = kf::str(minted.json(), "token");

  // A seat the agent started, with fewer tool sets than its grant, handed
  // off by the owner: the fresh seat narrows from the agent's grant with the
  // old seat's tool sets, and the agent's old seat is closed.
  auto w2 = t.as(token, "POST", "/api/agents",
                 R"({"name":"w2","profile":"claude","projectId":"p1","grantToolsets":["core","knowledge"]})");
  ASSERT_EQ(w2.status, 200u) << w2.body;
  auto h = t.s.call("POST", "/api/agents/w2/handoff", R"({"waitSecs":5})");
  ASSERT_EQ(h.status, 200u) << h.body;
  auto e = t.handed_into("w2-c2");
  ASSERT_FALSE(e.is_null());
  EXPECT_EQ(member_grant(*e.find("from"), "closed"), "true");
  auto g = t.grant_of("w2-c2");
  EXPECT_EQ(kf::str(g, "seat"), "w2-c2") << json::write(g);
  EXPECT_EQ(member_grant(g, "toolsets"), R"(["core","knowledge"])");
  EXPECT_EQ(member_grant(g, "projects"), R"(["p1"])");

  // The owner's own seat handed off by the agent, under its grant: the
  // fresh seat narrows from the asking agent's grant.
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"w3","profile":"claude","projectId":"p1"})").status, 200u);
  auto asked = t.as(token, "POST", "/api/agents/w3/handoff", R"({"waitSecs":5})");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  ASSERT_FALSE(t.handed_into("w3-c2").is_null());
  auto g3 = t.grant_of("w3-c2");
  EXPECT_EQ(kf::str(g3, "seat"), "w3-c2") << json::write(g3);
  EXPECT_EQ(kf::str(g3, "agent"), "lead1");
}

}  // namespace
