// Agent mail with real seats on the real program. The agent programs cannot
// run here: the fake agent of the seats' testdata stands in for claude,
// first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agents/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

const std::string A = "/api/projects/p1/agent-mail";

struct Plane {
  rez::testing::TempDir w;
  std::filesystem::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}}};
  Plane() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  kf::Answer as(const std::string& who, const std::string& method, const std::string& target,
                const std::string& body = "") const {
    kf::Fields h{{"x-rez-token", kf::kToken}};
    if (!who.empty()) h.emplace_back("x-rez-agent", who);
    auto a = kf::request(s.port, method, target, "127.0.0.1", h, body);
    return a ? std::move(*a) : kf::Answer{};
  }
  json::Value lease() const {
    return json::parse(rez::testing::read_file(s.home.root() / "p1/.rez/lead.json")).value_or(json::Value());
  }
};

}  // namespace

TEST(AgentMailWithSeats, ALiveSeatHoldsTheLeadUntilItEnds) {
  Plane p;
  ASSERT_EQ(p.as("w1", "POST", A + "/inbox", R"({"as":"lead","s":0})").status, 200u);  // w1 takes the free lease
  auto started = p.as("", "POST", "/api/agents", R"({"name":"boss","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  auto b = p.as("boss", "POST", A + "/inbox", R"({"as":"lead","s":0})");
  ASSERT_EQ(b.status, 200u) << b.body;  // w1 is no seat at all: its lease was gone
  auto lease = p.lease();
  EXPECT_EQ(json::write(*lease.find("holder")), R"({"seat":"boss"})");
  const auto since = lease.find("since")->as_string();
  EXPECT_EQ(json::write(*lease.find("previous")->as_array()[0].find("holder")), R"({"seat":"w1"})");

  auto w1 = p.as("w1", "POST", A + "/inbox", R"({"as":"lead","s":0})");
  EXPECT_EQ(w1.status, 409u);
  EXPECT_EQ(w1.json().find("error")->as_string(), "not_lead");
  EXPECT_EQ(w1.json().find("since")->as_string(), since);

  ASSERT_EQ(p.s.call("DELETE", "/api/agents/boss").status, 200u);
  auto taken = p.as("w1", "POST", A + "/inbox", R"({"as":"lead","s":0})");
  ASSERT_EQ(taken.status, 200u) << taken.body;
  lease = p.lease();
  EXPECT_EQ(json::write(*lease.find("holder")), R"({"seat":"w1"})");
  const auto& prev = lease.find("previous")->as_array()[0];
  EXPECT_EQ(json::write(*prev.find("holder")), R"({"seat":"boss"})");
  EXPECT_EQ(prev.find("since")->as_string(), since);
  EXPECT_EQ(prev.find("how")->as_string(), "gone");
}

TEST(AgentMailWithSeats, ASeatStartedByAnAgentIsItsWorker) {
  Plane p;
  auto started = p.as("coord", "POST", "/api/agents", R"({"name":"w5","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(started.status, 200u) << started.body;
  // The start answers who the worker reports to and its state; the mail keeps the record.
  EXPECT_EQ(json::write(*started.json().find("worker")), R"({"coordinator":"coord","state":"running"})");
  EXPECT_TRUE(started.json().find("workerError")->is_null());

  auto list = p.as("", "GET", A).json();
  const auto& w5 = list.find("workers")->as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& [k, _] : w5.as_object()) keys.push_back(k);
  // A Claude seat's worker record carries the session it started.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "coordinator", "cwd", "startedAt", "sessionId", "state"}));
  EXPECT_EQ(w5.find("sessionId")->as_string(), started.json().find("sessionId")->as_string());

  auto me = p.as("w5", "GET", A + "/me");
  ASSERT_EQ(me.status, 200u) << me.body;
  const auto md = me.json().find("markdown")->as_string();
  const std::string head = "# Where you are\n\nYou are worker `w5`, started by `coord`. Your working directory is `" +
                           w5.find("cwd")->as_string() + "`.\n\n`coord` cannot see this terminal,";
  EXPECT_EQ(md.rfind(head, 0), 0u) << md;
  EXPECT_EQ(p.as("w5", "POST", A + "/ask", R"({"question":"q"})").json().find("message")->find("to")->as_string(),
            "coord");
  auto done = p.as("w5", "POST", A + "/done", R"({"outcome":"succeeded","summary":" built it ","files":["a.c",""]})");
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_FALSE(done.json().find("already")->as_bool());
  list = p.as("", "GET", A).json();
  EXPECT_EQ(list.find("workers")->as_array().at(0).find("state")->as_string(), "succeeded");
  EXPECT_TRUE(list.find("workers")->as_array().at(0).find("finishedAt"));

  // The person's own start reports to lead.
  auto own = p.as("", "POST", "/api/agents", R"({"name":"w6","profile":"claude","projectId":"p1"})");
  ASSERT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(own.json().find("worker")->find("coordinator")->as_string(), "lead");
  (void)p.s.call("DELETE", "/api/agents/w5");
  (void)p.s.call("DELETE", "/api/agents/w6");
}
