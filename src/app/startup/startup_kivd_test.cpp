// The start-up's background work on the real program: the Brainstorm-tab
// records of a workspace from before question items are lifted at start
// with their info entry, the agent-state loop runs its own body, and the
// loops and jobs of subsystems not built yet say what they wait for.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

TEST(StartupOverHttp, TheQuestionsSweepLiftsAtStartAndWaitingRowsSaySo) {
  kf::Home home;
  // A workspace of the version before question items, with one project
  // whose Brainstorm tab holds a record.
  rez::testing::write_file(home.root() / "workspace.json", R"({"version":20})");
  rez::testing::write_file(home.root() / "p1" / "project.json", R"({"meta":{"id":"p1","title":"P1"}})");
  rez::testing::write_file(home.root() / "p1" / "brainstorm.json",
                           R"({"next":2,"questions":[{"id":"b1","title":"Who uses it?","round":"users-workflows",)"
                           R"("status":"open","createdAt":"2026-01-01T00:00:00Z"}]})");
  kf::Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  const auto port = kf::port_of(*info);
  auto health = kf::wait_healthy(port);
  ASSERT_TRUE(health) << k.err();

  std::map<std::string, json::Value> rows;
  for (const auto& row : health->find("loops")->as_array()) rows[row.find("name")->as_string()] = row;
  const auto detail = [&](const std::string& name) { return kf::str(rows[name], "detail"); };
  const std::map<std::string, std::string> waiting = {};
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    if (name == "remote-listener") continue;
    if (auto it = waiting.find(name); it != waiting.end())
      EXPECT_EQ(detail(name), it->second);
    else
      EXPECT_EQ(row.find("detail"), nullptr) << "only a row that waits for its subsystem says so";
  }
  EXPECT_EQ(kf::str(rows["n8n-register"], "state"), "done");
  EXPECT_EQ(kf::str(rows["automations"], "state"), "running");
  EXPECT_EQ(kf::str(rows["agent-state"], "state"), "running");
  EXPECT_EQ(kf::str(rows["ssh-live"], "state"), "running");
  EXPECT_EQ(kf::str(rows["pipeline-watcher"], "state"), "running");
  EXPECT_EQ(kf::str(rows["secrets-sync"], "state"), "running");
  EXPECT_EQ(kf::str(rows["questions-sweep"], "state"), "done");

  // The record became a brainstorming question, and the sweep said so.
  auto listed = kf::call(port, "GET", "/api/projects/p1/questions?status=all", "", "ui");
  ASSERT_TRUE(listed);
  const json::Value qs = kf::member(listed->json(), "questions");
  ASSERT_EQ(qs.as_array().size(), 1u) << listed->body;
  EXPECT_EQ(kf::str(qs.as_array()[0], "type"), "brainstorming");
  auto logged = kf::call(port, "GET", "/api/logs?scope=questions", "", "ui");
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->status, 200u) << logged->body;
  std::vector<std::string> said;
  const json::Value log = logged->json();
  for (const auto& e : kf::member(log, "entries").as_array())
    said.push_back(kf::str(e, "level") + " " + kf::str(e, "message"));
  EXPECT_EQ(said, std::vector<std::string>{"info v21: lifted 1 Brainstorm-tab record(s) into question items"});

  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err();
}
