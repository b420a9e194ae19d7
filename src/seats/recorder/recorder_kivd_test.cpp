// The recorder on the real program: a Claude Code session whose transcript
// the test writes (the agent programs cannot run here) ends through the real
// hook route, and seats run the fake agent of the seats' testdata, first on
// PATH.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace rt = rez::testing;
using namespace std::chrono_literals;

namespace {

struct Recorded {
  rt::TempDir w;
  fs::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"CLAUDE_CONFIG_DIR", (w / "cc").string()}}};
  Recorded() {
    EXPECT_TRUE(s.healthy) << s.k.err();
    EXPECT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  fs::path home() const { return s.home.dir / "home"; }
  // The first record file in p1 whose name starts with `prefix`, waiting at most `limit`.
  std::optional<fs::path> record(const std::string& prefix, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit * rt::kTimeScale;
    for (;;) {
      std::error_code ec;
      const fs::path h = s.home.root() / "p1/.rez/history";
      if (fs::exists(h, ec))
        for (const auto& e : fs::recursive_directory_iterator(h, ec))
          if (e.path().filename().string().starts_with(prefix) && e.path().extension() == ".md") return e.path();
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  kf::Answer hook(const std::string& body) const {
    const auto ep = json::parse(rt::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
    auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1",
                         {{"x-rez-hook-token", ep->find("token")->as_string()}}, body);
    return a ? *a : kf::Answer{};
  }
};

std::string header_value(const std::string& text, const std::string& key) {
  auto g = rt::group(text, "\n" + key + ": ([^\n]*)\n");
  return g ? *g : "<none>";
}

}  // namespace

TEST(RecorderOnKivd, ASessionThatEndsLeavesItsRecordOnce) {
  Recorded t;
  const std::string repo = (t.s.home.root() / "p1/repo").string();
  const std::string sid = "0c1d2e3f-aaaa-bbbb-cccc-000000000001";
  rt::write_file(t.w / "cc/projects/x" / (sid + ".jsonl"),
                 R"({"type":"user","sessionId":")" + sid + R"(","cwd":")" + repo +
                     R"(","timestamp":"2026-01-01T10:00:00Z","message":{"content":"add the login form"}})" "\n"
                     R"({"type":"assistant","timestamp":"2026-01-01T10:00:05Z","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":")" +
                     repo + R"(/src/a.ts"}}]}})" "\n"
                     R"({"type":"user","timestamp":"2026-01-01T10:00:09Z","message":{"content":"thanks"}})" "\n");
  const std::string end = R"({"hook_event_name":"SessionEnd","session_id":")" + sid + R"(","cwd":")" + repo + "\"}";
  ASSERT_EQ(t.hook(end).status, 200u);
  auto file = t.record("work-claude-" + sid, 5s);
  ASSERT_TRUE(file) << t.s.k.err();
  const std::string text = rt::read_file(*file);
  EXPECT_EQ(header_value(text, "cli"), "\"claude\"");
  EXPECT_EQ(header_value(text, "session"), "\"" + sid + "\"");
  EXPECT_TRUE(rt::matches(header_value(text, "stamp"), R"("[0-9]+:[0-9]+")")) << text;
  EXPECT_EQ(header_value(text, "outcome"), "\"partial\"");
  EXPECT_NE(header_value(text, "touched").find("\"file:src/a.ts\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n---\nStarted with: "), std::string::npos) << text;

  const auto mtime = fs::last_write_time(*file);
  ASSERT_EQ(t.hook(end).status, 200u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(fs::last_write_time(*file), mtime);
}

TEST(RecorderOnKivd, SeatsThatEndLeaveTheirRecords) {
  Recorded t;
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"w1","profile":"claude","projectId":"p1"})").status, 200u);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(t.s.call("DELETE", "/api/agents/w1").status, 200u);
  auto w1 = t.record("work-rez-seat-w1-", 6s);
  ASSERT_TRUE(w1) << t.s.k.err();
  const std::string text = rt::read_file(*w1);
  EXPECT_EQ(header_value(text, "seat"), "\"w1\"");
  EXPECT_EQ(header_value(text, "endedBy"), "\"closed:stop\"");
  EXPECT_TRUE(rt::matches(header_value(text, "durationMs"), "[0-9]+")) << text;
  EXPECT_TRUE(rt::finds(text, "\nEnded: closed by stop, after [0-9]+ s\\.\n$")) << text;

  // A seat whose agent was killed is ended by the window.
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"w6","profile":"claude","projectId":"p1"})").status, 200u);
  const auto start = fa::wait_start(t.home(), "w6");
  const auto* pid = start.find("pid");
  ASSERT_TRUE(pid && pid->is_integer());
  ASSERT_EQ(::kill(static_cast<pid_t>(pid->as_uint()), SIGKILL), 0);
  kf::Answer a;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(50ms)) {
    a = t.s.call("POST", "/api/work-records/seat-end", R"({"seat":"w6","projectId":"p1"})");
    if (a.status != 409) break;
  }
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto v = a.json();
  EXPECT_TRUE(v.find("queued")->as_bool());
  EXPECT_TRUE(v.find("session")->is_null());
  EXPECT_EQ(v.find("endedBy")->as_string(), "exited");
  EXPECT_TRUE(rt::finds(v.find("recordId")->as_string(), "^work-rez-seat-w6-")) << a.body;
  EXPECT_TRUE(t.record(v.find("recordId")->as_string(), 6s)) << t.s.k.err();

  EXPECT_EQ(t.s.call("POST", "/api/work-records/seat-end", R"({"seat":"ghost"})").status, 404u);
  ASSERT_EQ(t.s.call("POST", "/api/agents", R"({"name":"w2","profile":"claude","projectId":"p1"})").status, 200u);
  auto live = t.s.call("POST", "/api/work-records/seat-end", R"({"seat":"w2"})");
  EXPECT_EQ(live.status, 409u);
  EXPECT_EQ(live.json().find("error")->find("message")->as_string(),
            "seat 'w2' is running: its record is written when it ends");
}
