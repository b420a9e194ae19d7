// The sub-agent card route through the real control plane in this process;
// the parent transcript is found through the session index, in a private
// home's Claude Code folder the test writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"

namespace {

using rez::control_plane::InProcess;
namespace json = rez::json;
namespace fs = std::filesystem;

// Three requests cover the three outcomes: a card, an id refused with 400, and a safe id with
// nothing behind it, 404.
TEST(SubagentCardRoute, AnswersRefusesAndFindsNothing) {
  const fs::path x = rez::claude_sessions::projects_dir() / "x";
  // The folder bears the stem of S.jsonl, as subagents_dir derives it from the parent transcript.
  fs::create_directories(x / "S/subagents");
  rez::testing::write_file(x / "S.jsonl",
                           R"({"type":"user","sessionId":"S","cwd":"/tmp","message":{"role":"user","content":"go"}})"
                           "\n");
  rez::testing::write_file(
      x / "S/subagents/agent-a1.jsonl",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u1","name":"Read"},{"type":"tool_use","id":"u1","name":"Read"},{"type":"tool_use","name":"Glob"}]}})"
      "\n");
  rez::testing::write_file(x / "S/subagents/agent-a1.meta.json",
                           R"({"agentType":"Explore","model":"m1","description":"scan   repo"})");
  // Comes after the files are written and before the first request, so that finding S does not
  // rest on a listing made earlier.
  rez::claude_sessions::forget_listing();
  InProcess plane;
  auto a = plane.call("GET", "/api/agent-sessions/S/subagents/a1");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = a.json();
  EXPECT_EQ(json::write(*v.find("name")), R"("scan repo")");
  EXPECT_EQ(json::write(*v.find("status")), R"("running")");
  // Two of the three calls share the id u1, so they count once.
  EXPECT_EQ(json::write(*v.find("toolCount")), "2");
  // The dot fails is_safe_id, so the handler refuses before it looks up the session.
  auto bad = plane.call("GET", "/api/agent-sessions/S/subagents/a.b");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"a session id and an agent id are letters, digits, '-' and '_' only"})");
  // The session is found, but zz has neither a roster entry nor files, so build_card gives none.
  auto none = plane.call("GET", "/api/agent-sessions/S/subagents/zz");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"({"error":"no sub-agent 'zz' in session 'S' on this computer"})");
}

}  // namespace
