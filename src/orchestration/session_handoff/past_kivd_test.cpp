// A past session handed to a new agent on the real program. The past
// sessions are transcripts the test writes into a Claude Code folder of its
// own before kivd starts; the new agent is the fake agent of the seats'
// testdata first on PATH (no agent program runs here).
#include <gtest/gtest.h>

#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "base/json/write.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kInProject = "0A1B2C3D-4E5F-0000-0000-000000000001";
const char* kElsewhere = "ffff0000-0000-0000-0000-000000000002";

struct Past {
  rez::testing::TempDir w;
  fs::path repo = w.path() / "repo";
  fs::path claude = w.path() / "claude";
  int written = write();
  rez::handoff_testing::OnKivd k{{{"REZ_CLAUDE_PROJECTS_DIR", claude.string()}}};

  int write() {
    fs::create_directories(repo / "src");
    fs::create_directories(claude / "-repo");
    const std::string cwd = (repo / "src").string();
    rez::testing::write_file(
        claude / "-repo" / (std::string(kInProject) + ".jsonl"),
        R"({"type":"user","sessionId":")" + std::string(kInProject) + R"(","cwd":")" + cwd +
            R"(","message":{"role":"user","content":"fix the parser crash"}})" "\n"
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"Fixed in parse.cpp."},{"type":"tool_use","name":"Edit","input":{"file_path":")" +
            cwd + R"(/parse.cpp"}}]}})" "\n"
            R"({"type":"user","message":{"role":"user","content":"now the été test"}})" "\n");
    rez::testing::write_file(claude / "-repo" / (std::string(kElsewhere) + ".jsonl"),
                             R"({"type":"user","sessionId":")" + std::string(kElsewhere) +
                                 R"(","cwd":"/nowhere/else","message":{"role":"user","content":"hello"}})" "\n");
    return 1;
  }
  Past() {
    auto meta = k.s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})");
    EXPECT_EQ(meta.status, 200u) << meta.body;
  }
};

std::string member_past_kivd(const json::Value& v, std::string_view k) {
  const json::Value* m = v.find(k);
  return m ? json::write(*m) : "(none)";
}

TEST(PastSessionHandoff, StartsANewAgentFromTheBriefAndRefusesWhatItCannotPlace) {
  Past p;
  const auto& s = p.k.s;
  const std::string route = "/api/agent-sessions/" + std::string(kInProject) + "/handoff";

  // Refusals first: nothing starts.
  auto unknown = s.call("POST", "/api/agent-sessions/nope/handoff", "{}");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"no local session 'nope' — rez_agent_sessions lists them"})");
  auto nowhere = s.call("POST", "/api/agent-sessions/" + std::string(kElsewhere) + "/handoff", "{}");
  EXPECT_EQ(nowhere.status, 400u);
  EXPECT_EQ(nowhere.body,
            R"({"error":"this session's folder is not one of your projects — pass projectId to say where the new agent works"})");
  auto bad = s.call("POST", route, R"({"timeoutMs":"soon"})");
  EXPECT_GE(bad.status, 400u);
  EXPECT_LT(bad.status, 500u);
  EXPECT_FALSE(fs::exists(p.k.home() / "fake-agent.log"));

  // The session's folder is in p1: a generated name, the brief as the first
  // prompt, the person's note after it.
  auto a = s.call("POST", route, R"({"name":"   ","instructions":"  mind the été case  "})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = a.json();
  EXPECT_EQ(kf::str(v, "name"), "hand-0a1b2c3d") << a.body;
  const json::Value* h = v.find("handoff");
  ASSERT_TRUE(h) << a.body;
  EXPECT_EQ(member_past_kivd(*h, "fromSession"), "\"" + std::string(kInProject) + "\"");
  EXPECT_EQ(member_past_kivd(*h, "files"), "1");
  EXPECT_EQ(member_past_kivd(*h, "prompts"), "2");
  EXPECT_GT(kf::num(*h, "briefChars"), 500);
  EXPECT_TRUE(p.k.read("hand-0a1b2c3d", "From the person handing this off: mind the été case", 15s));
  EXPECT_TRUE(p.k.read("hand-0a1b2c3d", "Another agent worked on this earlier and stopped.", 1s));
  EXPECT_TRUE(p.k.read("hand-0a1b2c3d", "- parse.cpp", 1s));  // relative to the folder it worked in

  // Again: the generated name is taken by a live seat, so "-2"; a project
  // given for a session of no project is taken as it is.
  auto again = s.call("POST", route, "{}");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(kf::str(again.json(), "name"), "hand-0a1b2c3d-2");
  auto placed = s.call("POST", "/api/agent-sessions/" + std::string(kElsewhere) + "/handoff",
                       R"({"projectId":"p1","name":"picked"})");
  ASSERT_EQ(placed.status, 200u) << placed.body;
  EXPECT_EQ(kf::str(placed.json(), "name"), "picked");
  // The start's own refusal passes through: the name is live now.
  auto twice = s.call("POST", "/api/agent-sessions/" + std::string(kElsewhere) + "/handoff",
                      R"({"projectId":"p1","name":"picked"})");
  EXPECT_GE(twice.status, 400u) << twice.body;
  EXPECT_NE(twice.body.find("\"error\""), std::string::npos) << twice.body;
}

}  // namespace
