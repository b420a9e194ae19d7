// A past session handed to a new agent on the real program. The past
// sessions are transcripts the test writes into a Claude Code folder of its
// own before kivd starts; the new agent is the fake agent of the seats'
// testdata first on PATH (no agent program runs here).
#include <thread>

#include <gtest/gtest.h>

#include "agents/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace fa = rez::fake_agent;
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
  fs::path bin = fa::install(w.path());
  int written = write();
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"REZ_CLAUDE_PROJECTS_DIR", claude.string()}}};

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
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
    auto meta = s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})");
    EXPECT_EQ(meta.status, 200u) << meta.body;
  }
  fs::path home() const { return s.home.dir / "home"; }
  // What the seat's agent read, as text.
  std::string typed(const std::string& name) const {
    const std::string h = fa::hex(fa::bytes(home(), name));
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  }
  bool read(const std::string& name, std::string_view text) const {
    const auto until = std::chrono::steady_clock::now() + 15s * rez::testing::kTimeScale;
    while (std::chrono::steady_clock::now() < until) {
      if (typed(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

std::string member(const json::Value& v, std::string_view k) {
  const json::Value* m = v.find(k);
  return m ? json::write(*m) : "(none)";
}

TEST(PastSessionHandoff, StartsANewAgentFromTheBriefAndRefusesWhatItCannotPlace) {
  Past p;
  const std::string route = "/api/agent-sessions/" + std::string(kInProject) + "/handoff";

  // Refusals first: nothing starts.
  auto unknown = p.s.call("POST", "/api/agent-sessions/nope/handoff", "{}");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"no local session 'nope' — rez_agent_sessions lists them"})");
  auto nowhere = p.s.call("POST", "/api/agent-sessions/" + std::string(kElsewhere) + "/handoff", "{}");
  EXPECT_EQ(nowhere.status, 400u);
  EXPECT_EQ(nowhere.body,
            R"({"error":"this session's folder is not one of your projects — pass projectId to say where the new agent works"})");
  auto bad = p.s.call("POST", route, R"({"timeoutMs":"soon"})");
  EXPECT_GE(bad.status, 400u);
  EXPECT_LT(bad.status, 500u);
  EXPECT_FALSE(fs::exists(p.home() / "fake-agent.log"));

  // The session's folder is in p1: a generated name, the brief as the first
  // prompt, the person's note after it.
  auto a = p.s.call("POST", route, R"({"name":"   ","instructions":"  mind the été case  "})");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = a.json();
  EXPECT_EQ(kf::str(v, "name"), "hand-0a1b2c3d") << a.body;
  const json::Value* h = v.find("handoff");
  ASSERT_TRUE(h) << a.body;
  EXPECT_EQ(member(*h, "fromSession"), "\"" + std::string(kInProject) + "\"");
  EXPECT_EQ(member(*h, "files"), "1");
  EXPECT_EQ(member(*h, "prompts"), "2");
  EXPECT_TRUE(p.read("hand-0a1b2c3d", "From the person handing this off: mind the été case"))
      << p.typed("hand-0a1b2c3d");
  const std::string brief = p.typed("hand-0a1b2c3d");
  EXPECT_NE(brief.find("Another agent worked on this earlier and stopped."), std::string::npos);
  EXPECT_NE(brief.find("- parse.cpp"), std::string::npos);  // relative to the folder it worked in
  EXPECT_GT(kf::num(*h, "briefChars"), 500);

  // Again: the generated name is taken by a live seat, so "-2"; a project
  // given for a session of no project is taken as it is.
  auto again = p.s.call("POST", route, "{}");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(kf::str(again.json(), "name"), "hand-0a1b2c3d-2");
  auto placed = p.s.call("POST", "/api/agent-sessions/" + std::string(kElsewhere) + "/handoff",
                         R"({"projectId":"p1","name":"picked"})");
  ASSERT_EQ(placed.status, 200u) << placed.body;
  EXPECT_EQ(kf::str(placed.json(), "name"), "picked");
  // The start's own refusal passes through: the name is live now.
  auto twice = p.s.call("POST", "/api/agent-sessions/" + std::string(kElsewhere) + "/handoff",
                        R"({"projectId":"p1","name":"picked"})");
  EXPECT_GE(twice.status, 400u) << twice.body;
  EXPECT_NE(twice.body.find("\"error\""), std::string::npos) << twice.body;
}

}  // namespace
