// A Codex seat handed off on the real program: its original request comes
// from the rollout Codex wrote in the seat's folder, which the test writes
// into a sessions folder of its own. The agent is the fake agent of the
// seats' testdata first on PATH under the name codex (no agent program
// runs here).
#include <thread>

#include <gtest/gtest.h>

#include "agents/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/testing/time_scale.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CodexSeatHandoff, TheOriginalRequestComesFromTheSeatsRollout) {
  rez::testing::TempDir w;
  const fs::path sessions = w.path() / "codex-sessions";
  const fs::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken},
                {"PATH", fa::path_with(bin)},
                {"REZ_CODEX_SESSIONS_DIR", sessions.string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto a = s.call("POST", "/api/agents", R"({"name":"cx","profile":"codex","projectId":"p1"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value agent = s.call("GET", "/api/agents/cx").json();
  ASSERT_TRUE(agent.find("agent"));
  const std::string cwd = kf::str(*agent.find("agent"), "cwd");
  ASSERT_TRUE(fs::is_directory(cwd)) << cwd;
  // Codex's rollout of this session, and an older one of another folder.
  const fs::path day = sessions / "2026" / "12" / "20";
  fs::create_directories(day);
  rez::testing::write_file(day / "rollout-a-other.jsonl",
                           R"({"type":"session_meta","payload":{"cwd":"/elsewhere"}})" "\n"
                           R"({"type":"event_msg","payload":{"type":"user_message","message":"not this"}})" "\n");
  const fs::path rollout = day / "rollout-b.jsonl";
  rez::testing::write_file(rollout, R"({"type":"session_meta","payload":{"cwd":")" + cwd + R"("}})" "\n"
                                    R"({"type":"event_msg","payload":{"type":"user_message","message":"rename the flag"}})" "\n");

  auto h = s.call("POST", "/api/agents/cx/handoff", R"({"waitSecs":5})");
  ASSERT_EQ(h.status, 200u) << h.body;
  // The agent writes nothing: the system's document carries the request
  // and the rollout; the fresh seat is told the request.
  json::Value entry;
  const fs::path catalog = s.home.root() / ".rez-catalog" / "handoffs.jsonl";
  const auto until = std::chrono::steady_clock::now() + 30s * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < until && entry.is_null()) {
    if (fs::exists(catalog))
      for (const auto& line : rez::testing::read_lines(catalog))
        if (auto v = json::parse(line); v && v->find("to")) entry = std::move(*v);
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
  const fs::path home = s.home.dir / "home";
  std::string fresh;
  const auto typed_until = std::chrono::steady_clock::now() + 15s * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < typed_until) {
    const std::string hex = fa::hex(fa::bytes(home, "cx-c2"));
    fresh.clear();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      fresh += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (fresh.find("rename the flag") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(fresh.find("rename the flag"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find("not this"), std::string::npos);
}

}  // namespace
