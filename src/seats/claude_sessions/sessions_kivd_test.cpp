// The agent-session routes on the real program, over a Claude Code folder
// the test writes before kivd starts: the list and its query, one session's
// detail, a rescan, the resume's refusals, and many clients at once while a
// transcript grows and another is deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

std::string line_sessions(const std::string& type, const std::string& rest) {
  return R"({"type":")" + type + R"(",)" + rest + "}\n";
}

struct Sessions {
  rez::testing::TempDir w;
  fs::path claude = w.path() / "claude";
  fs::path codex = w.path() / "codex";
  int written = write();
  kf::Served s{{{"REZ_CLAUDE_PROJECTS_DIR", claude.string()},
                {"REZ_CODEX_SESSIONS_DIR", codex.string()},
                {"REZ_STORE_IDS", "counter"}}};

  int write() {
    fs::create_directories(claude / "x");
    fs::create_directories(codex / "2026" / "01" / "02");
    rez::testing::write_file(
        codex / "2026" / "01" / "02" / "rollout-2026-01-02T10-00-00-cx1.jsonl",
        R"({"timestamp":"2026-01-02T10:00:00Z","type":"session_meta","payload":{"id":"cx1","cwd":"/nowhere"}})" "\n"
        R"({"timestamp":"2026-01-02T10:00:01Z","type":"event_msg","payload":{"type":"user_message","message":"hi"}})" "\n");
    return 1;
  }
  fs::path p1() const { return s.home.root() / "p1"; }
  // s1 in p1 with a custom title and two prompts; s2 without a prompt; s3
  // in a folder no project has.
  void transcripts() const {
    const std::string cwd = p1().string();
    rez::testing::write_file(
        claude / "x" / "s1.jsonl",
        line_sessions("user", R"("sessionId":"s1","cwd":")" + cwd +
                                  R"(","timestamp":"2026-01-02T10:00:00Z","message":{"content":"the login button"})") +
            line_sessions("custom-title", R"("title":"Login fix")") +
            line_sessions("assistant", R"("timestamp":"2026-01-02T10:00:05Z","message":{"model":"m","content":[{"type":"text","text":"looking"},{"type":"tool_use","name":"Read"}]})") +
            line_sessions("user", R"("timestamp":"2026-01-02T10:01:00Z","message":{"content":"and the logout"})"));
    rez::testing::write_file(claude / "x" / "s2.jsonl",
                             line_sessions("system", R"("sessionId":"s2","timestamp":"2026-01-01T00:00:00Z","subtype":"x")"));
    rez::testing::write_file(
        claude / "x" / "s3.jsonl",
        line_sessions("user", R"("sessionId":"s3","cwd":"/nowhere","timestamp":"2026-01-03T00:00:00Z","message":{"content":"hello there"})"));
  }
  Sessions() {
    auto made = kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1 App"})", "ui");
    EXPECT_TRUE(made && made->status / 100 == 2) << (made ? made->body : "no answer");
    transcripts();
  }
  kf::Answer ui(const std::string& method, const std::string& target, const std::string& body = "") const {
    auto a = kf::call(s.port, method, target, body, "ui");
    return a ? *a : kf::Answer{};
  }
};

std::string ids_sessions(const kf::Answer& a) {
  std::string out;
  const json::Value v = a.json();
  const json::Value& list = kf::member(v, "sessions");
  if (!list.is_array()) return "<" + a.body + ">";
  for (const auto& r : list.as_array()) out += (out.empty() ? "" : ",") + kf::str(r, "id");
  return out;
}

TEST(AgentSessionRoutes, ListDetailRescanAndResumeRefusals) {
  Sessions t;
  auto all = t.ui("GET", "/api/agent-sessions");
  ASSERT_EQ(all.status, 200u) << all.body;
  const json::Value v = all.json();
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessions", "scannedAt", "roots"}));
  EXPECT_EQ(ids_sessions(all), "s3,s1,cx1");
  const json::Value& s1 = kf::member(v, "sessions").as_array()[1];
  EXPECT_EQ(kf::str(kf::member(v, "sessions").as_array()[2], "resumeCommand"), "codex resume cx1");
  EXPECT_EQ(kf::str(s1, "title"), "Login fix");
  EXPECT_EQ(kf::str(s1, "titleSource"), "custom");
  EXPECT_EQ(kf::str(s1, "projectId"), "p1");
  EXPECT_EQ(kf::str(s1, "resumeCommand"), "claude --resume s1");
  EXPECT_EQ(s1.find("live"), nullptr);

  EXPECT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions?includeEmpty=YES")), "s3,s1,cx1,s2");
  EXPECT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions?includeEmpty=on")), "s3,s1,cx1");
  EXPECT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions?agent=claude")), "s3,s1");
  EXPECT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions?scope=project")), "");
  EXPECT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions?scope=project&projectId=p1")), "s1");
  EXPECT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions?q=LOGIN")), "s1");
  auto none = t.ui("GET", "/api/agent-sessions?limit=0");
  EXPECT_EQ(ids_sessions(none), "");
  EXPECT_TRUE(kf::member(none.json(), "roots").is_array() && !kf::member(none.json(), "roots").as_array().empty())
      << none.body;
  EXPECT_EQ(t.ui("GET", "/api/agent-sessions?limit=-1").status, 400u);

  auto d = t.ui("GET", "/api/agent-sessions/s1");
  ASSERT_EQ(d.status, 200u) << d.body;
  const json::Value dv = d.json();
  EXPECT_EQ(kf::str(dv, "projectId"), "p1");
  EXPECT_TRUE(kf::member(dv, "worktree").is_null()) << d.body;
  EXPECT_TRUE(kf::member(dv, "live").is_null()) << d.body;
  EXPECT_EQ(kf::str(dv, "resumeCommand"), "claude --resume s1");
  EXPECT_EQ(kf::str(dv, "firstPromptFull"), "the login button");
  for (const char* k : {"latestTurns", "models", "tools", "subagents"}) EXPECT_NE(dv.find(k), nullptr) << k;
  EXPECT_EQ(kf::num(kf::member(dv, "tools"), "Read"), 1);
  auto nope = t.ui("GET", "/api/agent-sessions/nope");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"),
            "no local session 'nope' — it may have been deleted, or is outside " + t.claude.string());

  auto re = t.ui("POST", "/api/agent-sessions/rescan");
  ASSERT_EQ(re.status, 200u) << re.body;
  keys.clear();
  for (const auto& [k, _] : re.json().as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"scanned", "cached", "ms"}));
  EXPECT_EQ(kf::num(re.json(), "cached"), 4) << re.body;  // nothing changed since the list

  auto r404 = t.ui("POST", "/api/agent-sessions/nope/resume");
  EXPECT_EQ(r404.status, 404u);
  EXPECT_EQ(kf::str(r404.json(), "error"),
            "no local Claude session 'nope' — it may have been deleted, or is outside " + t.claude.string());
  auto r3 = t.ui("POST", "/api/agent-sessions/s3/resume", "{}");
  EXPECT_EQ(r3.status, 400u);
  EXPECT_EQ(kf::str(r3.json(), "error"),
            "no projectId given, and this session's cwd does not belong to any known project");
  auto bash = t.ui("POST", "/api/agent-sessions/s1/resume", R"({"profile":"bash"})");
  EXPECT_EQ(bash.status, 400u);
  EXPECT_EQ(kf::str(bash.json(), "error"), "profile 'bash' is not a Claude profile");
  // A body that names a key twice counts as no body: the project comes from
  // the session again, so the refusal is the same as with none.
  auto twice = t.ui("POST", "/api/agent-sessions/s3/resume", R"({"fork":true,"fork":false})");
  EXPECT_EQ(kf::str(twice.json(), "error"),
            "no projectId given, and this session's cwd does not belong to any known project");
}

// A session begun after a listing opens by id, though the listing itself
// is answered again from memory for 10 s (a miss scans again once the kept
// listing is a second old).
TEST(AgentSessionRoutes, ASessionBegunAfterAListingOpensByItsId) {
  Sessions t;
  ASSERT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions")), "s3,s1,cx1");
  rez::testing::write_file(
      t.claude / "x" / "s4.jsonl",
      line_sessions("user", R"("sessionId":"s4","cwd":")" + t.p1().string() +
                                R"(","timestamp":"2026-01-04T00:00:00Z","message":{"content":"a new start"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions")), "s3,s1,cx1") << "the listing is still the kept one";
  auto d = t.ui("GET", "/api/agent-sessions/s4");
  ASSERT_EQ(d.status, 200u) << d.body;
  EXPECT_EQ(kf::str(d.json(), "firstPromptFull"), "a new start");
  EXPECT_EQ(kf::str(d.json(), "projectId"), "p1");
  EXPECT_EQ(t.ui("GET", "/api/agent-sessions/nope").status, 404u);
}

// An Antigravity conversation opens with the person's prompts from the
// program's prompt log; its replies are in a protobuf file kivd never opens.
TEST(AgentSessionRoutes, AnAntigravityConversationsDetailHoldsItsPrompts) {
  rez::testing::TempDir w;
  const fs::path agy = w.path() / "agy";
  rez::testing::write_file(agy / "conversations" / "ag1.pb", std::string("\x0a\x03" "abc"));
  rez::testing::write_file(
      agy / "history.jsonl",
      R"({"conversationId":"ag1","display":"plan the sign-up page","timestamp":1767348000000})" "\n"
      R"({"conversationId":"ag1","display":"now add tests","timestamp":1767348060000})" "\n");
  kf::Served s{{{"REZ_ANTIGRAVITY_DIR", agy.string()}, {"REZ_CLAUDE_PROJECTS_DIR", (w.path() / "none").string()}}};
  auto a = kf::call(s.port, "GET", "/api/agent-sessions/ag1", "", "ui");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200u) << a->body;
  const json::Value v = a->json();
  EXPECT_EQ(kf::str(v, "agent"), "antigravity");
  EXPECT_EQ(kf::str(v, "firstPromptFull"), "plan the sign-up page");
  EXPECT_EQ(json::write(kf::member(v, "latestTurns")),
            R"([{"role":"user","text":"plan the sign-up page","tools":[],"timestamp":"2026-01-02T10:00:00.000Z"},)"
            R"({"role":"user","text":"now add tests","tools":[],"timestamp":"2026-01-02T10:01:00.000Z"}])");
  EXPECT_EQ(kf::str(v, "resumeCommand"), "agy --conversation ag1");
}

TEST(AgentSessionRoutes, ManyClientsWhileTranscriptsChangeGetWholeAnswers) {
  Sessions t;
  using namespace std::chrono;
  const auto until = steady_clock::now() + milliseconds(static_cast<long>(3000 * rez::testing::kTimeScale));
  std::atomic<int> bad{0}, answered{0};
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    std::ofstream f(t.claude / "x" / "s1.jsonl", std::ios::app);
    for (int i = 0; !stop; ++i) {
      f << line_sessions("user", R"("timestamp":"2026-01-04T00:00:00Z","message":{"content":"more )" +
                                     std::to_string(i) + R"("})");
      f.flush();
      if (i == 20) fs::remove(t.claude / "x" / "s3.jsonl");
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; steady_clock::now() < until; ++i) {
        const char* targets[] = {"/api/agent-sessions?includeEmpty=1", "/api/agent-sessions/s1",
                                 "/api/agent-sessions/rescan"};
        const std::string target = targets[(c + i) % 3];
        auto a = kf::call(t.s.port, target.ends_with("rescan") ? "POST" : "GET", target, "", "ui");
        if (!a || a->status != 200 || !a->json().is_object()) {
          ++bad;
          ADD_FAILURE() << target << " " << (a ? std::to_string(a->status) + " " + a->body : "no answer");
          return;
        }
        ++answered;
      }
    });
  for (auto& c : clients) c.join();
  stop = true;
  grower.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(answered.load(), 8);
  // After the deletion and a rescan the list no longer has s3.
  t.ui("POST", "/api/agent-sessions/rescan");
  EXPECT_EQ(ids_sessions(t.ui("GET", "/api/agent-sessions?agent=claude")), "s1");
}

// A resume that passes its own checks goes to the tab bridge, whose answer
// it gives as it is; another program's session names its own command.
TEST(AgentSessionRoutes, ResumeReachesTheTabBridgeOrNamesTheOtherProgramsCommand) {
  Sessions t;
  // Claude Code names its sessions by UUID, and the tab bridge takes no
  // other id: the sessions resumed here are s1 and s3 under such names.
  const std::string u1 = "5f0c2a9e-0d7b-4c1a-8e3f-1a2b3c4d5e6f", u3 = "c3a1b2d4-e5f6-4a7b-9c8d-0e1f2a3b4c5d";
  rez::testing::write_file(
      t.claude / "x" / (u1 + ".jsonl"),
      line_sessions("user", R"("sessionId":")" + u1 + R"(","cwd":")" + t.p1().string() +
                                R"(","timestamp":"2026-01-02T10:00:00Z","message":{"content":"the login button"})"));
  rez::testing::write_file(
      t.claude / "x" / (u3 + ".jsonl"),
      line_sessions(
          "user", R"("sessionId":")" + u3 +
                      R"(","cwd":"/nowhere","timestamp":"2026-01-03T00:00:00Z","message":{"content":"hello there"})"));
  auto codex = t.ui("POST", "/api/agent-sessions/cx1/resume");
  EXPECT_EQ(codex.status, 409u) << codex.body;
  EXPECT_EQ(kf::str(codex.json(), "error"),
            "resume is Claude-only here; run `codex resume cx1` in a terminal for this codex session");
  // The session, its project, its folder and the workspace's Claude Code
  // profile all pass, and so does the bridge's own check of the terminal
  // tab; the headless service has no window to open it in.
  for (const char* body : {"", "{}", R"({"fork":true})", "not json", R"({"projectId":"p1","worktree":"nope"})"}) {
    auto a = t.ui("POST", "/api/agent-sessions/" + u1 + "/resume", body);
    EXPECT_EQ(a.status, 409u) << body << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), "needs_desktop") << body;
  }
  // A project given for a session of no project, whose folder no longer
  // exists, resolves to the project's folder.
  auto placed = t.ui("POST", "/api/agent-sessions/" + u3 + "/resume", R"({"projectId":"p1"})");
  EXPECT_EQ(placed.status, 409u) << placed.body;
  auto nowhere = t.ui("POST", "/api/agent-sessions/" + u3 + "/resume", R"({"projectId":"ghost"})");
  EXPECT_EQ(nowhere.status, 400u) << nowhere.body;
  EXPECT_EQ(kf::str(nowhere.json(), "error"),
            "neither this session's own cwd nor project 'ghost' resolves to a real directory");
}

}  // namespace
