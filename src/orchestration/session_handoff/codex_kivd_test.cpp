// A Codex seat handed off on the real program: its original request comes
// from the rollout Codex wrote in the seat's folder, which the test writes
// into a sessions folder of its own. The agent is the fake agent of the
// seats' testdata first on PATH under the name codex (no agent program
// runs here).
#include <thread>

#include <gtest/gtest.h>

#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "base/testing/time_scale.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CodexSeatHandoff, TheOriginalRequestComesFromTheSeatsRollout) {
  rez::testing::TempDir w;
  const fs::path sessions = w.path() / "codex-sessions";
  rez::handoff_testing::OnKivd k{{{"REZ_CODEX_SESSIONS_DIR", sessions.string()}}};
  const auto& s = k.s;
  auto a = s.call("POST", "/api/agents", R"({"name":"cx","profile":"codex","projectId":"p1"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value agent = s.call("GET", "/api/agents/cx").json();
  ASSERT_TRUE(agent.find("agent"));
  const std::string cwd = kf::str(*agent.find("agent"), "cwd");
  ASSERT_TRUE(fs::is_directory(cwd)) << cwd;
  // Codex's rollout of this session, and an older one of another folder.
  const fs::path day = sessions / "2026" / "12" / "20";
  fs::create_directories(day);
  rez::testing::write_file(day / "rollout-2026-12-20T09-00-00-0199a1b2-c3d4-7e5f-8a9b-00000000000a.jsonl",
                           R"({"type":"session_meta","payload":{"cwd":"/elsewhere"}})" "\n"
                           R"({"type":"event_msg","payload":{"type":"user_message","message":"not this"}})" "\n");
  const fs::path rollout = day / "rollout-2026-12-20T10-00-00-0199a1b2-c3d4-7e5f-8a9b-00000000000b.jsonl";
  rez::testing::write_file(rollout, R"({"type":"session_meta","payload":{"cwd":")" + cwd + R"("}})" "\n"
                                    R"({"type":"event_msg","payload":{"type":"user_message","message":"rename the flag"}})" "\n");

  auto h = s.call("POST", "/api/agents/cx/handoff", R"({"waitSecs":5})");
  ASSERT_EQ(h.status, 200u) << h.body;
  // The agent writes nothing: the system's document carries the request
  // and the rollout; the fresh seat is told the request.
  json::Value entry;
  const auto until = std::chrono::steady_clock::now() + 30s * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < until && entry.is_null()) {
    if (auto e = k.catalog_entries(); !e.empty()) entry = e.back();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(kf::str(entry, "writtenBy"), "rez");
  const std::string doc = rez::testing::read_file(kf::str(entry, "handoff"));
  EXPECT_NE(doc.find("## Original request\n\n```text\nrename the flag\n```\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("## Record\n\nThe first thing this Codex session was asked:\n\nrename the flag\n\nIts rollout is at " +
                     rollout.string() + ".\n"),
            std::string::npos)
      << doc;
  EXPECT_TRUE(k.read("cx-c2", "The original request, as it was first given:\n\n```text\nrename the flag\n```", 15s));
}

// The watch measures a Codex seat whose session nobody reported by the
// rollout in its folder: at 60% of the window, over the threshold of 50,
// the seat is asked for its hand-off.
TEST(CodexSeatHandoff, TheWatchReadsTheContextOfTheSeatsRollout) {
  rez::testing::TempDir w;
  const fs::path sessions = w.path() / "codex-sessions";
  rez::handoff_testing::OnKivd k{{{"REZ_HANDOFF_POLL_MS", "500"}, {"REZ_CODEX_SESSIONS_DIR", sessions.string()}}};
  const auto& s = k.s;
  ASSERT_EQ(s.call("PUT", "/api/ai/handoff", R"({"settings":{"people":"auto","waitSecs":10}})").status, 200u);
  auto a = s.call("POST", "/api/agents", R"({"name":"cw","profile":"codex","projectId":"p1"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value agent = s.call("GET", "/api/agents/cw").json();
  ASSERT_TRUE(agent.find("agent"));
  const std::string cwd = kf::str(*agent.find("agent"), "cwd");
  fs::create_directories(sessions / "2026" / "12" / "20");
  rez::testing::write_file(
      sessions / "2026" / "12" / "20" / "rollout-2026-12-20T10-00-00-0199a1b2-c3d4-7e5f-8a9b-00000000000c.jsonl",
      R"({"type":"session_meta","payload":{"cwd":")" + cwd + R"("}})" "\n"
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":120000},"model_context_window":400000}}})" "\n");
  EXPECT_TRUE(k.read("cw", "REZ: time to hand this work to a fresh session (your context is at 60%)", 15s));
}

}  // namespace
