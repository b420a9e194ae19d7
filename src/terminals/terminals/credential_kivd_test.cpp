// A terminal's own credential on the real program: a program in a terminal
// calls the service with it (curl), its window claim counts as the command
// line, it dies with the service's run, and the terminals' processes end
// when kivd stops.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using namespace std::chrono_literals;

namespace {

std::string str_credential(const json::Value* v) { return v && v->is_string() ? v->as_string() : "<" + (v ? json::write(*v) : std::string("none")) + ">"; }

std::string trimmed(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

// The file's text once it ends in a new line, waiting at most `limit`.
std::string wait_line(const std::filesystem::path& p, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) {
      auto t = rez::testing::read_file(p);
      if (!t.empty() && t.back() == '\n') return trimmed(t);
    }
    std::this_thread::sleep_for(30ms);
  }
  return "<nothing in " + p.string() + ">";
}

// The newest line of the action log for a run of `rule`. The terminal's own
// open is logged after its program has started, so it may come after the
// lines its program causes.
json::Value newest_action(const kf::Home& home, const std::string& rule = "true") {
  const auto lines = rez::testing::read_lines(home.dir / "home/.local/share/terminal-actions.jsonl");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = json::parse(*it).value_or(json::Value(nullptr));
    if (const auto* r = v.find("rule"); r && r->is_string() && r->as_string() == rule) return v;
  }
  return json::Value(nullptr);
}

}  // namespace

TEST(TerminalCredentialOnKivd, AProgramInATerminalCallsTheServiceAndEndsWithIt) {
  kf::Served s(std::map<std::string, std::string>{{"MACHINE_TOKEN", kf::kToken}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  rez::testing::TempDir w;
  const auto at = [&](const char* name) { return "'" + (w / name).string() + "'"; };
  // Sleeps of this run only: other runs may be going on.
  const std::string bg = "sleep " + std::to_string(30000 + getpid() % 10000);
  const std::string fg = "sleep " + std::to_string(20000 + getpid() % 10000);
  const std::string script =
      "curl -s -o " + at("list.json") + " -w '%{http_code}\\n' -H \"x-rez-token: $REZ_API_TOKEN\" \"$REZ_API/terminals\" > " +
      at("list.code") +
      "; curl -s -o " + at("run.json") +
      " -w '%{http_code}\\n' -H \"x-rez-token: $REZ_API_TOKEN\" -H 'x-rez-client: ui' -H 'content-type: application/json'"
      " -d '{\"command\":[\"true\"]}' \"$REZ_API/terminals\" > " +
      at("run.code") + "; echo \"$REZ_API_TOKEN\" > " + at("token") + "; nohup " + bg + " >/dev/null 2>&1 & " + fg;
  json::Object body;
  body.push_back("command", json::Value(json::Array{json::Value("sh"), json::Value("-c"), json::Value(script)}));
  body.push_back("keepOpen", true);
  auto opened = s.call("POST", "/api/terminals", json::write(json::Value(std::move(body))));
  ASSERT_EQ(opened.status, 200u) << opened.body;

  EXPECT_EQ(wait_line(w / "list.code"), "200") << rez::testing::read_file(w / "list.json");
  EXPECT_EQ(wait_line(w / "run.code"), "200") << rez::testing::read_file(w / "run.json");
  const std::string old_credential = wait_line(w / "token");
  ASSERT_EQ(old_credential.size(), 64u) << old_credential;
  auto newest = newest_action(s.home);
  EXPECT_EQ(str_credential(newest.find("action")), "run") << json::write(newest);
  EXPECT_EQ(str_credential(newest.find("rule")), "true") << json::write(newest);
  EXPECT_EQ(str_credential(newest.find("origin")), "person:cli") << "the terminal's claim to be the window counts as the command line";

  // The same open by the window itself, with the machine token.
  auto mine = kf::call(s.port, "POST", "/api/terminals", R"({"command":["true"]})", "ui");
  ASSERT_TRUE(mine && mine->status == 200u) << (mine ? mine->body : "no answer");
  newest = newest_action(s.home);
  EXPECT_EQ(str_credential(newest.find("origin")), "person:ui") << json::write(newest);

  for (int i = 0; i < 100 && rez::testing::processes_running(bg) == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(rez::testing::processes_running(bg), 1);
  ASSERT_EQ(rez::testing::processes_running(fg), 1);

  // kivd stops: the terminal's programs end with it, the one that ignores
  // the hang-up too.
  s.stop();
  EXPECT_EQ(rez::testing::processes_running(fg), 0);
  EXPECT_EQ(rez::testing::processes_running(bg), 0) << "a program that ignores SIGHUP outlived the service";

  // The next run draws a new credential: the old one is refused.
  std::filesystem::remove(s.home.data() / "kivd.json");
  kf::Child again(s.home, {"--data-dir", s.home.data().string(), "--root", s.home.root().string(), "--port", "0"},
                  {{"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(s.home.data());
  ASSERT_TRUE(info) << again.err();
  const auto port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port)) << again.err();
  auto refused = kf::request(port, "GET", "/api/terminals", "127.0.0.1", {{"x-rez-token", old_credential}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u) << refused->body;
  EXPECT_EQ(kf::call(port, "GET", "/api/terminals")->status, 200u);
  kf::settle();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err().substr(0, 2000);
}
