// A fork with a summary on the real program: the agents are the fake agent
// of the seats' testdata first on PATH (no agent program runs here), the
// window's listener a loopback stub (testdata/stub-window) that logs what
// it was sent.
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "orchestration/session_handoff/stub_window.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using kf::str;
using namespace std::chrono_literals;

struct Forks : rez::handoff_testing::OnKivd {
  rez::testing::StubWindow stub{w.path() / "window.log"};
  std::vector<json::Value> forks_within(std::size_t n, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
    for (;;) {
      std::vector<json::Value> out;
      for (auto& e : catalog_entries())
        if (e.find("fork") && e.find("fork")->is_bool() && e.find("fork")->as_bool()) out.push_back(std::move(e));
      if (out.size() >= n || std::chrono::steady_clock::now() >= until) return out;
      std::this_thread::sleep_for(100ms);
    }
  }
};

TEST(SessionForks, ABranchStartsFromASummaryAndTheSessionGoesOn) {
  Forks f;
  f.stub.open(f.s);
  f.start("builder");
  const auto& s = f.s;
  auto a = s.call("POST", "/api/session-actions/fork-summary", R"({"target":" builder ","waitSecs":1})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = a.json();
  EXPECT_EQ(str(v, "action"), "fork-summary");
  EXPECT_EQ(str(v, "from"), "builder");
  EXPECT_EQ(json::write(*v.find("mechanical")), "false");
  EXPECT_EQ(str(v, "next"), "GET /api/ai/handoff lists it under recent when the fresh session runs");
  // A second fork of the session while this one is made is refused.
  auto twice = s.call("POST", "/api/session-actions/fork-summary", R"({"target":"builder","mechanical":true})");
  EXPECT_EQ(twice.status, 409u);
  EXPECT_EQ(twice.body, R"({"error":"a fork of 'builder' is already being made"})");

  // The running session is asked for a summary (the fake agent writes none,
  // so after the wait of 5 s at least the system writes it).
  const std::string folder = (f.root() / "p1" / ".rez" / "handoffs").string() + "/";
  EXPECT_TRUE(f.read("builder",
                     "REZ: a copy of this work is being branched off into a fresh session. Write a summary of where "
                     "you are to " + folder,
                     10s));
  auto e = f.forks_within(1, 30s);
  ASSERT_EQ(e.size(), 1u) << s.k.err();
  EXPECT_EQ(str(*e[0].find("to"), "seat"), "builder-f2");
  EXPECT_EQ(str(e[0], "reason"), "fork");
  EXPECT_EQ(str(e[0], "writtenBy"), "rez");
  EXPECT_EQ(json::write(*e[0].find("from")->find("closed")), "false");
  EXPECT_TRUE(f.read("builder-f2", "You are a branch of the session 'builder', which is still running", 15s));
  const json::Value spec = f.stub.tab_spec("builder-f2", "builder (fork)", 5s);
  EXPECT_FALSE(spec.is_null());

  // The session it branched off still runs and can still be handed off;
  // a mechanical fork asks it nothing and is the next branch.
  EXPECT_EQ(s.call("GET", "/api/agents/builder").status, 200u);
  auto again = s.call("POST", "/api/session-actions/fork-summary", R"({"target":"builder","mechanical":true})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(json::write(*again.json().find("mechanical")), "true");
  auto e2 = f.forks_within(2, 30s);
  ASSERT_EQ(e2.size(), 2u) << s.k.err();
  EXPECT_EQ(str(*e2[1].find("to"), "seat"), "builder-f3");
  EXPECT_EQ(s.call("POST", "/api/agents/builder/handoff", R"({"waitSecs":5})").status, 200u);
}

TEST(SessionForks, WhatCannotBeForked) {
  Forks f;
  const auto& s = f.s;
  struct Case {
    std::string path, body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"restart", R"({"target":"x"})", 404, R"({"error":"the actions are resume, fork and fork-summary"})"},
      {"fork-summary", R"({"target":"   "})", 400,
       R"({"error":"target is a seat name, a tab id, a terminal id or a session id"})"},
      {"fork-summary", R"({"target":")" + std::string(129, 'a') + R"("})", 400,
       R"({"error":"target is a seat name, a tab id, a terminal id or a session id"})"},
      {"fork-summary", R"({"target":"nobody"})", 404,
       R"x({"error":"nothing is called 'nobody': a seat, a tab of a project, a terminal or a session id (rez sessions lists them)"})x"},
  };
  for (const auto& c : cases) {
    auto got = s.call("POST", "/api/session-actions/" + c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(got.body, c.answer) << c.path << " " << c.body;
  }
  EXPECT_GE(s.call("POST", "/api/session-actions/fork-summary", "{}").status, 400u);  // no target
  EXPECT_TRUE(f.catalog_entries().empty());
}

}  // namespace
