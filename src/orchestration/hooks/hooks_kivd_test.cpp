// The hook channel on the real program: the hooks folder kivd writes at
// start, the real Node script and its shell twin (run by node, dash and
// curl) posting events, the saved tables across a restart, and the scripts'
// answers while the service is down.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::hooks {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

constexpr const char* kS_hooks = "11111111-2222-3333-4444-555555555555";
constexpr const char* kDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"REZ read-only-stop: REZ did not answer, and this seat is read-only, so shell and write tools are refused until REZ answers again. Read and search still work."}})";

fs::path hooks_dir_of(const kf::Home& h) { return h.config() / "rez-zevireru/agent-hooks"; }

unsigned mode_of_hooks(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// One run of a hook script with the payload on its standard input.
std::string run_script(const std::string& program, const fs::path& script, const std::string& payload,
                       std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                       const std::string& more = "") {
  launch::Command c;
  c.program = program;
  c.args = {script.string()};
  if (!more.empty()) c.args.push_back(more);
  for (const char* v : {"REZ_SIDECALL", "REZ_GUARD_ACCESS", "REZ_TAB_ID", "REZ_AGENT", "REZ_API_TOKEN"})
    c.env.emplace_back(v, std::nullopt);
  for (auto& e : env) c.env.push_back(std::move(e));
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(30);
  auto r = launch::run(std::move(c), limits, payload);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return "";
  EXPECT_TRUE(r->status.success()) << r->err;
  return r->out;
}

std::string event_hooks(const std::string& name, const std::string& extra = "") {
  return R"({"hook_event_name":")" + name + R"(","cwd":"/tmp/x/","session_id":")" + kS_hooks + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// kivd on an existing home, stopped with Ctrl-C when the value goes.
struct Again {
  kf::Child k;
  std::uint16_t port = 0;
  explicit Again(const kf::Home& home)
      : k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kf::kToken}}) {
    auto info = kf::wait_info(home.data());
    if (info) port = kf::port_of(*info);
    EXPECT_TRUE(kf::wait_healthy(port).has_value());
  }
  ~Again() {
    kf::settle();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
  }
  json::Value events(const std::string& since) const {
    auto a = kf::request(port, "GET", "/api/hooks/events?since=" + since, "127.0.0.1", {{"x-rez-token", kf::kToken}});
    return a ? a->json() : json::Value();
  }
};

TEST(HooksKivd, HooksFolderAtStart) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path h = hooks_dir_of(s.home);
  const std::string text = rez::testing::read_file(h / "endpoint.json");
  EXPECT_TRUE(rez::testing::finds(text, R"(^\{\n  "port": )" + std::to_string(s.port) +
                                  R"(,\n  "token": "[0-9a-f]{64}"\n\}\n?$)"))
      << text;
  EXPECT_EQ(mode_of_hooks(h), 0700u);
  EXPECT_EQ(mode_of_hooks(h / "endpoint.json"), 0600u);
  EXPECT_EQ(mode_of_hooks(h / "rez-claude-hook.mjs"), 0644u);
  EXPECT_EQ(mode_of_hooks(h / "rez-claude-hook.sh"), 0755u);
  EXPECT_EQ(rez::testing::read_file(h / "rez-claude-hook.sh").rfind("#!/bin/sh\n", 0), 0u);

  // A second kivd on the same data folder is refused and leaves the file alone.
  kf::Child second(s.home, {"--data-dir", s.home.data().string(), "--root", s.home.root().string(), "--port", "0"},
                   {{"MACHINE_TOKEN", kf::kToken}});
  EXPECT_NE(second.wait(), 0);
  EXPECT_EQ(rez::testing::read_file(h / "endpoint.json"), text);
  // The token opens the route for this run only.
  const auto token = json::parse(text)->find("token")->as_string();
  auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1", {{"x-rez-hook-token", token}}, "{}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->body, "{}");
  s.stop();
  Again again(s.home);
  const std::string next = rez::testing::read_file(h / "endpoint.json");
  EXPECT_NE(json::parse(next)->find("token")->as_string(), token);
  a = kf::request(again.port, "POST", "/api/hooks/claude", "127.0.0.1", {{"x-rez-hook-token", token}}, "{}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401u);
}

TEST(HooksKivd, ScriptsReportEventsThatOutliveARestart) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path h = hooks_dir_of(s.home);
  const fs::path mjs = h / "rez-claude-hook.mjs", sh = h / "rez-claude-hook.sh";
  const std::string prompt = event_hooks("UserPromptSubmit", R"("prompt":"  fix   the\tbuild ")");
  std::string out = run_script("node", mjs, prompt, {{"REZ_TAB_ID", "t1"}});
  EXPECT_EQ(out, "{}\n");
  EXPECT_EQ(run_script("node", mjs, event_hooks("Stop"), {{"REZ_TAB_ID", "t1"}}), "{}\n");
  EXPECT_EQ(run_script("sh", sh, event_hooks("Stop"), {{"REZ_TAB_ID", "t1"}}), "{}\n");
  // A side call feeds nothing.
  EXPECT_EQ(run_script("node", mjs, event_hooks("StopFailure"), {{"REZ_SIDECALL", "1"}}), "{}\n");
  EXPECT_EQ(run_script("sh", sh, event_hooks("StopFailure"), {{"REZ_SIDECALL", "1"}}), "{}\n");

  auto a = s.call("GET", "/api/hooks/events?since=0");
  ASSERT_EQ(a.status, 200u) << a.body;
  auto v = a.json();
  EXPECT_EQ(v.find("seq")->as_uint(), 1u) << a.body;
  ASSERT_EQ(v.find("events")->as_array().size(), 1u);
  auto ev = v.find("events")->as_array()[0];
  ev.as_object().erase("at");
  EXPECT_EQ(json::write(ev), R"({"seq":1,"kind":"done","cwd":"/tmp/x/","sessionId":")" + std::string(kS_hooks) +
                                 R"(","tabId":"t1","title":"fix the build"})");
  EXPECT_EQ(s.call("GET", "/api/hooks/events?since=1").body, R"({"seq":1,"events":[]})");

  // Saved within a second, owner-only.
  json::Value saved;
  for (int i = 0; i < 100; ++i) {
    if (auto p = json::parse(rez::testing::read_file(h / "last-status.json"))) {
      saved = std::move(*p);
      const auto* entries = saved.find("entries");
      if (entries && !entries->as_array().empty() && *entries->as_array()[0].find("status") == json::Value("done"))
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.find("version")->as_uint(), 2u);
  const auto& entry = saved.find("entries")->as_array().at(0);
  EXPECT_EQ(entry.find("cwd")->as_string(), "/tmp/x");
  EXPECT_EQ(entry.find("title")->as_string(), "fix the build");
  EXPECT_EQ(entry.find("tab_id")->as_string(), "t1");
  EXPECT_EQ(saved.find("tab_sessions")->as_array().at(0).find("tabId")->as_string(), "t1");
  EXPECT_EQ(mode_of_hooks(h / "last-status.json"), 0600u);

  s.stop();
  Again again(s.home);
  EXPECT_EQ(json::write(again.events("0")), R"({"seq":0,"events":[]})");
  EXPECT_EQ(run_script("node", mjs, event_hooks("Stop")), "{}\n");
  EXPECT_EQ(json::write(again.events("0")), R"({"seq":0,"events":[]})");  // the reloaded entry was done
}

TEST(HooksKivd, TheInstalledCommandReportsToTheService) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  const fs::path repo = s.home.root() / "p1" / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  rez::testing::write_file(s.home.root() / "p1" / "project.json",
                           R"({"meta":{"id":"p1","title":"P1","repo":")" + repo.string() + R"("}})");
  auto a = s.call("POST", "/api/projects/p1/claude-hooks");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  const fs::path file = repo / ".claude/settings.json";
  const std::string text = rez::testing::read_file(file);
  auto settings = json::parse(text);
  ASSERT_TRUE(settings) << text;
  std::vector<std::string> names;
  for (const auto& [k, v] : settings->find("hooks")->as_object()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse",
                                             "PostToolUse", "PostToolUseFailure", "PermissionRequest", "Notification",
                                             "Stop", "StopFailure", "SubagentStart", "SubagentStop", "PostCompact",
                                             "PreCompact"}));
  auto node = launch::run(launch::Command{"sh", {"-c", "command -v node"}}, {});
  ASSERT_TRUE(node);
  std::string node_path = node->out.substr(0, node->out.find('\n'));
  const std::string command = "\"" + node_path + "\" \"" + (hooks_dir_of(s.home) / "rez-claude-hook.mjs").string() + "\"";
  EXPECT_EQ(json::write(settings->find("hooks")->find("Stop")->as_array()[0]),
            R"({"hooks":[{"type":"command","command":)" + json::quote(command) +
                R"(,"timeout":300,"_rezManaged":true}]})");
  EXPECT_EQ(settings->find("hooks")->find("PreToolUse")->as_array()[0].find("matcher")->as_string(), "*");

  struct stat before {};
  ::stat(file.c_str(), &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.call("POST", "/api/projects/p1/claude-hooks").status, 200u);
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(rez::testing::read_file(file), text);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // The command itself, as Claude Code runs it.
  EXPECT_EQ(run_script("sh", "-c", event_hooks("Stop"), {}, command), "{}\n");
  auto v = s.call("GET", "/api/hooks/events?since=0").json();
  ASSERT_EQ(v.find("events")->as_array().size(), 1u);
  EXPECT_EQ(v.find("events")->as_array()[0].find("kind")->as_string(), "done");

  a = s.call("POST", "/api/projects/nope/claude-hooks");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, R"({"error":"no such project: nope"})");
}

TEST(HooksKivd, ScriptsWhileTheServiceIsDown) {
  fs::path h;
  {
    kf::Served s;
    ASSERT_TRUE(s.healthy) << s.k.err();
    h = hooks_dir_of(s.home);
    s.stop();
    const std::string bash = R"({"hook_event_name" : "PreToolUse","tool_name":"Bash"})";
    const std::string read = R"({"hook_event_name":"PreToolUse","tool_name":"Read"})";
    struct Case {
      std::string payload;
      std::string access;
      std::string answer;
    } cases[] = {
        {bash, "read-only", kDeny},
        {read, "read-only", "{}"},
        {bash, "", "{}"},
        {R"({"hook_event_name":"PreToolUse","tool_name":"mcp__rez__rez_worktree_add"})", "read-only", kDeny},
        {R"({"hook_event_name":"PreToolUse","tool_name":"mcp__other__tool"})", "read-only", "{}"},
        {R"({"hook_event_name":"PreToolUseX","tool_name":"Bash"})", "read-only", "{}"},
        {"", "read-only", "{}"},
    };
    for (const auto& c : cases)
      for (const auto& [program, script] :
           {std::pair<std::string, fs::path>{"node", h / "rez-claude-hook.mjs"}, {"sh", h / "rez-claude-hook.sh"}}) {
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        if (!c.access.empty()) env.emplace_back("REZ_GUARD_ACCESS", c.access);
        EXPECT_EQ(run_script(program, script, c.payload, env), c.answer + "\n") << program << " " << c.payload;
      }
  }
}

}  // namespace
}  // namespace rez::hooks
