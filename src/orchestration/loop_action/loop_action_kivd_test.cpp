// The loop action on the real program: an automation of project p1 run by
// hand with its task as a parameter starts that task's loop, whose first
// stage seat is started with the fake agent program on PATH.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "seats/seats/fake_agent.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

TEST(LoopActionOnKivd, AnAutomationStartsTheTaskLoopOfItsParameter) {
  rez::testing::TempDir w;
  const fs::path bin = rez::fake_agent::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", rez::fake_agent::path_with(bin)}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  const auto made = kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})", "ui");
  ASSERT_EQ(made ? made->status : 0u, 200u) << (made ? made->body : "");
  rez::testing::write_file(s.home.root() / "p1/tasks/t1.md",
                           "---\nid: t1\ntitle: Fix the login\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n");

  const kf::Answer a = s.call(
      "POST", "/api/automations",
      R"({"name":"Loop it","scope":{"project":"p1"},"trigger":{"kind":"manual"},"params":[{"name":"task","type":"text"}],)"
      R"("action":{"kind":"loop","template":"task","task":"{{task}}"}})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const std::string id = kf::str(kf::member(a.json(), "automation"), "id");
  const kf::Answer run = s.call("POST", "/api/automations/" + id + "/run", R"({"params":{"task":"t1"}})");
  ASSERT_EQ(run.status, 200u) << run.body;
  const std::string run_id = kf::str(kf::member(run.json(), "run"), "id");

  // The run waits on the loop it started and links to it.
  const json::Value got = s.poll(
      "/api/automations/runs/" + run_id,
      [](const json::Value& v) {
        const json::Value& links = kf::member(kf::member(v, "run"), "links");
        return links.is_array() && !links.as_array().empty();
      },
      std::chrono::seconds(30));
  const json::Value& r = kf::member(got, "run");
  ASSERT_TRUE(kf::member(r, "links").is_array()) << json::write(got);
  const json::Value& link = kf::member(r, "links").as_array().at(0);
  EXPECT_EQ(kf::str(link, "kind"), "loop") << json::write(r);
  EXPECT_EQ(kf::str(link, "ref"), "t1");
  EXPECT_EQ(kf::str(link, "label"), "Fix the login");
  const std::string status = kf::str(r, "status");
  EXPECT_TRUE(status == "running" || status == "waiting") << json::write(r);

  const kf::Answer loop = s.call("GET", "/api/projects/p1/loops/t1");
  ASSERT_EQ(loop.status, 200u) << loop.body;
  EXPECT_NE(loop.body.find("\"running\""), std::string::npos) << loop.body;
  EXPECT_NE(loop.body.find("automation:" + id), std::string::npos) << "the loop names the automation that began it";

  // The loop's first stage has its seat, which never holds the machine token.
  const json::Value launched = rez::fake_agent::wait_start(s.home.dir / "home", "loop-t1-research");
  ASSERT_TRUE(launched.is_object()) << "no stage seat started";
  const std::string token = kf::str(kf::member(launched, "env"), "REZ_API_TOKEN");
  EXPECT_FALSE(token.empty() || token == kf::kToken) << token;

  // That seat was started by the automation: its grant says so, and it can
  // neither make an automation nor switch one on.
  const std::string grants = rez::testing::read_file(s.home.config() / "rez-platform/agent-grants.json");
  EXPECT_NE(grants.find("\"origin\": \"automation:" + id + "\""), std::string::npos) << grants;
  const kf::Answer proposed = kf::call_as(
      s.port, token, "POST", "/api/automations",
      R"({"name":"Again","scope":{"project":"p1"},"trigger":{"kind":"manual"},"action":{"kind":"loop","template":"task","task":"t1"}})");
  EXPECT_EQ(proposed.status, 403u) << proposed.body;
  const std::string code = kf::str(proposed.json(), "code");
  EXPECT_TRUE(code == "automation_origin" || code == "outside_toolsets") << proposed.body;
  const kf::Answer widened = kf::call_as(s.port, token, "POST", "/api/automations/" + id + "/enable", R"({"enabled":true})");
  EXPECT_EQ(widened.status, 403u) << widened.body;
  EXPECT_EQ(kf::member(s.call("GET", "/api/automations").json(), "automations").as_array().size(), 1u)
      << "nothing was made";

  // Cancelling the run stops the loop.
  const kf::Answer cancel = s.call("POST", "/api/automations/" + id + "/cancel", "");
  EXPECT_EQ(cancel.status, 200u) << cancel.body;
  const json::Value stopped = s.poll(
      "/api/projects/p1/loops/t1", [](const json::Value& v) { return json::write(v).find("\"stopped\"") != std::string::npos; },
      std::chrono::seconds(30));
  EXPECT_NE(json::write(stopped).find("\"stopped\""), std::string::npos) << json::write(stopped);
}
