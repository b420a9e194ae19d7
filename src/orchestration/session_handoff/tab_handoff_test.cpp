// A person's tab handed off through the real control plane in this process:
// a tab's session, and a lead held by a tab (no seat of the registry) with
// its lease written by hand. The tab's agent and the fresh seat's are the
// fake agent of the seats' testdata first on PATH (no agent program runs
// here); the window is a recording stand-in for the window's own emitter.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "orchestration/session_handoff_fresh/lead_watch.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "base/clock/clock.hpp"
#include "base/time/time.hpp"
#include "app/control_plane/in_process.hpp"
#include "control/daemon/tab_bridge.hpp"
#include "terminals/pty/pty.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Heard {
  std::mutex mu;
  std::vector<json::Value> opened;
};

std::string text_at_tab_handoff(const json::Value& v, std::string_view path) {
  const json::Value* at = &v;
  std::string_view rest = path;
  while (at && !rest.empty()) {
    const auto dot = rest.find('.');
    at = at->is_object() ? at->find(rest.substr(0, dot)) : nullptr;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return at ? (at->is_string() ? at->as_string() : json::write(*at)) : "(none)";
}

// A person's tab of p1 in the window, running the fake agent as `agent`
// (on conversation `conv` when one is named).
bool open_tab(const fs::path& bin, const fs::path& project, const std::string& terminal, const std::string& tab,
              const std::string& agent, std::optional<std::string> conv,
              std::optional<std::string> label = std::nullopt) {
  rez::pty::SpawnSpec spec;
  spec.program = (bin / "claude").string();
  spec.tab_id = tab;
  spec.project_id = "p1";
  spec.cwd = project.string();
  spec.env["REZ_AGENT"] = agent;
  spec.agent = rez::pty::AgentRef{"claude", std::move(conv)};
  spec.label = std::move(label);
  return rez::pty::spawn_terminal(terminal, spec, false).has_value();
}

// Closes the tab's terminal and lets go of the window at the end of a test.
struct ClosingTab {
  std::string id;
  ~ClosingTab() {
    rez::pty::close_terminal(id);
    rez::tab_bridge::set_window_emitter({});
  }
};

TEST(TabHandoff, APersonsTabIsHandedToAFreshSeatAndStaysOpen) {
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  rez::testing::ScopedEnv path("PATH", fa::path_with(bin));
  rez::testing::ScopedEnv home("HOME", (w.path() / "home").string());
  fs::create_directories(w.path() / "home");
  Heard heard;
  rez::tab_bridge::set_window_emitter([&](const std::string& event, const json::Value& payload) {
    std::lock_guard lk(heard.mu);
    if (event == "center-tab://open") heard.opened.push_back(payload);
    return true;
  });
  rez::control_plane::InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  // The window's tab t9 of p1 runs an agent (no seat of the registry).
  const std::string tab_terminal = "tab-handoff-t9";
  ASSERT_TRUE(open_tab(bin, plane.root() / "p1", tab_terminal, "t9", "tab9", std::nullopt));
  ClosingTab closing{tab_terminal};

  // Nothing holds these: 404, nothing started.
  for (const char* body : {"", R"({"tab":"t9","project":"p2"})", R"({"tab":"t8"})"}) {
    auto none = plane.call("POST", "/api/agent-sessions/conv-9/continue", body);
    EXPECT_EQ(none.status, 404u) << body;
    EXPECT_EQ(none.body, "no live terminal holds session 'conv-9'") << body;
  }
  auto a = plane.call("POST", "/api/agent-sessions/conv-9/continue", R"({"tab":"t9","project":"p1","waitSecs":5})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"ok":true,"started":true,"from":"tab-t9","next":"GET /api/ai/handoff lists it under recent when the fresh session runs"})");

  // The fresh seat runs and the catalog has the hand-off; the tab's own
  // terminal is left running.
  const fs::path catalog = plane.root() / ".rez-catalog" / "handoffs.jsonl";
  json::Value entry;
  const auto until = std::chrono::steady_clock::now() + 30s * rez::testing::kTimeScale;
  while (std::chrono::steady_clock::now() < until && entry.is_null()) {
    if (fs::exists(catalog))
      for (const auto& line : rez::testing::read_lines(catalog))
        if (auto v = json::parse(line); v && v->find("to")) entry = std::move(*v);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(text_at_tab_handoff(entry, "from.seat"), "tab-t9");
  EXPECT_EQ(text_at_tab_handoff(entry, "from.session"), "conv-9");
  EXPECT_EQ(text_at_tab_handoff(entry, "from.closed"), "false");
  EXPECT_EQ(text_at_tab_handoff(entry, "to.seat"), "tab-t9-c2");
  EXPECT_EQ(text_at_tab_handoff(entry, "project"), "p1");
  auto t = rez::pty::terminal_info(tab_terminal);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->exit_code);
  {
    std::lock_guard lk(heard.mu);
    ASSERT_FALSE(heard.opened.empty());
    EXPECT_EQ(text_at_tab_handoff(heard.opened.back(), "spec.agent"), "tab-t9-c2");
    EXPECT_EQ(text_at_tab_handoff(heard.opened.back(), "spec.label"), "tab-t9 (continued)");
    EXPECT_EQ(text_at_tab_handoff(heard.opened.back(), "spec.focus"), "true");
  }
  // The same session again: handed off already.
  auto again = plane.call("POST", "/api/agent-sessions/conv-9/continue", R"({"tab":"t9","project":"p1"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"'conv-9' was handed off already"})");
  EXPECT_EQ(plane.call("DELETE", "/api/agents/tab-t9-c2").status, 200u);
}

using fa::hex_of;

// Polls `read` until `ok` holds of it or the scaled limit passes.
json::Value wait_for_tab_handoff(const std::function<json::Value()>& read, const std::function<bool(const json::Value&)>& ok,
                     std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit * rez::testing::kTimeScale;
  json::Value v = read();
  while (!ok(v) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    v = read();
  }
  return v;
}

TEST(TabLead, ALeadHeldByAPersonsTabIsRetiredPassedOnAndEndedOnceItsSuccessorRuns) {
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  rez::testing::ScopedEnv path("PATH", fa::path_with(bin));
  rez::testing::ScopedEnv home("HOME", (w.path() / "home").string());
  fs::create_directories(w.path() / "home");
  std::mutex mu;
  std::vector<json::Value> opened;
  rez::tab_bridge::set_window_emitter([&](const std::string& event, const json::Value& payload) {
    std::lock_guard lk(mu);
    if (event == "center-tab://open") opened.push_back(payload);
    return true;
  });
  rez::control_plane::InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const fs::path project = plane.root() / "p1";
  // The window's tab t7 of p1 runs the lead's agent on conversation conv-7.
  const std::string terminal = "tab-lead-t7";
  ASSERT_TRUE(open_tab(bin, project, terminal, "t7", "tab7", "conv-7", "lead of p1"));
  ClosingTab closing{terminal};
  rez::testing::write_file(project / ".rez/lead.json",
                           R"({"holder":{"tab":"t7"},"since":")" + rez::time::now_rfc3339() + R"("})");
  rez::testing::write_file(project / ".rez/handoffs/lead.md",
                           "# Lead\n\n## Goal\n\nShip.\n\n## Original request\n\nShip it.\n\n## Done\n\nMost.\n\n"
                           "## Ledger\n\nNothing in flight.\n");

  // The tab says it is ready: its terminal is the lead's, not "not running".
  auto a = plane.call_with("POST", "/api/projects/p1/lead/ready", R"({"handoff":".rez/handoffs/lead.md"})",
                           {{"x-rez-tab", "t7"}});
  ASSERT_EQ(a.status, 200u) << a.body;

  const json::Value lease = wait_for_tab_handoff(
      [&] {
        auto l = json::parse(rez::testing::read_file(project / ".rez/lead.json"));
        return l ? *l : json::Value();
      },
      [](const json::Value& l) { return text_at_tab_handoff(l, "holder.seat") == "tab-t7-c2" && text_at_tab_handoff(l, "holder.session") != "(none)"; },
      30s);
  ASSERT_EQ(text_at_tab_handoff(lease, "holder.seat"), "tab-t7-c2") << json::write(lease);
  auto retired = json::parse(rez::testing::read_file(project / ".rez/retired.json"));
  ASSERT_TRUE(retired && retired->find("retired") && !retired->find("retired")->as_array().empty());
  const json::Value last = retired->find("retired")->as_array().back();
  EXPECT_EQ(text_at_tab_handoff(last, "who.tab"), "t7");
  EXPECT_EQ(text_at_tab_handoff(last, "who.terminal"), terminal);
  EXPECT_EQ(text_at_tab_handoff(last, "successor"), "tab-t7-c2");
  // The tab was told and relabelled; the new lead was told it leads.
  const auto told = wait_for_tab_handoff(
      [&] { return json::Value(fa::hex(fa::bytes(w.path() / "home", "tab7"))); },
      [](const json::Value& h) {
        return h.as_string().find(hex_of("REZ: this session is retired: the lead of project p1 is "
                                                       "now tab-t7-c2")) != std::string::npos;
      },
      10s);
  EXPECT_NE(told.as_string().find(hex_of("REZ: this session is retired")), std::string::npos);
  auto t = rez::pty::terminal_info(terminal);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->label.ends_with(" (retired → tab-t7-c2)")) << t->label;
  EXPECT_FALSE(t->exit_code);
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(text_at_tab_handoff(opened.back(), "spec.agent"), "tab-t7-c2");
  }

  // The new lead runs with its session in the lease, but its start of this
  // holding is not recorded yet: the retired tab is not ended.
  rez::seat_grants::Who current;
  current.seat = "tab-t7-c2";
  EXPECT_TRUE(rez::session_handoff_fresh::end_retired_leads(plane.root(), "p1", current).empty());
  {
    auto i = rez::pty::terminal_info(terminal);
    ASSERT_TRUE(i);
    EXPECT_FALSE(i->exit_code);
  }
  // Once the watch has read its start, the retired tab's terminal ends
  // (with a record of its run); asked again, nothing more.
  rez::session_handoff_fresh::LeadLook look;
  look.percent = 20;
  look.busy = true;
  look.idle_now = true;
  const auto base = rez::session_handoff_fresh::lead_baseline(plane.root(), "p1", current,
                                                              look, 0, rez::clock::now_unix_ms());
  ASSERT_TRUE(base.baseline);
  const auto ended = rez::session_handoff_fresh::end_retired_leads(plane.root(), "p1", current);
  EXPECT_EQ(ended, std::vector<std::string>{"tab-t7"});
  const json::Value gone = wait_for_tab_handoff(
      [&] {
        auto i = rez::pty::terminal_info(terminal);
        return json::Value(!i || i->exit_code.has_value());
      },
      [](const json::Value& v) { return v.as_bool(); }, 10s);
  EXPECT_TRUE(gone.as_bool());
  EXPECT_TRUE(rez::session_handoff_fresh::end_retired_leads(plane.root(), "p1", current).empty());
  EXPECT_EQ(plane.call("DELETE", "/api/agents/tab-t7-c2").status, 200u);
}

// Asked by hand, a tab that holds the lead is drained and passes the lead:
// it is not handed off as a plain session.
TEST(TabLead, ATabThatLeadsIsHandedOffAsTheLead) {
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  rez::testing::ScopedEnv path("PATH", fa::path_with(bin));
  rez::testing::ScopedEnv home("HOME", (w.path() / "home").string());
  fs::create_directories(w.path() / "home");
  rez::tab_bridge::set_window_emitter([](const std::string&, const json::Value&) { return true; });
  rez::control_plane::InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const fs::path project = plane.root() / "p1";
  const std::string terminal = "tab-lead-t6";
  ASSERT_TRUE(open_tab(bin, project, terminal, "t6", "tab6", "conv-6"));
  ClosingTab closing{terminal};
  rez::testing::write_file(project / ".rez/lead.json",
                           R"({"holder":{"tab":"t6"},"since":")" + rez::time::now_rfc3339() + R"("})");
  auto a = plane.call("POST", "/api/agent-sessions/conv-6/continue", R"({"tab":"t6","project":"p1","waitSecs":5})");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_NE(a.body.find(R"("lead":true)"), std::string::npos) << a.body;
  const json::Value lease = wait_for_tab_handoff(
      [&] {
        auto l = json::parse(rez::testing::read_file(project / ".rez/lead.json"));
        return l ? *l : json::Value();
      },
      [](const json::Value& l) { return text_at_tab_handoff(l, "holder.seat") == "tab-t6-c2"; }, 40s);
  EXPECT_EQ(text_at_tab_handoff(lease, "holder.seat"), "tab-t6-c2") << json::write(lease);
  EXPECT_NE(fa::hex(fa::bytes(w.path() / "home", "tab6"))
                .find(hex_of("REZ: you are the lead of project p1: start your lead hand-off now")),
            std::string::npos);
  // The successor's start has finished before it is ended, so no start is
  // still at work when the test goes.
  (void)wait_for_tab_handoff([&] { return json::Value(static_cast<int>(plane.call("GET", "/api/agents/tab-t6-c2").status)); },
                 [](const json::Value& status) { return status == json::Value(200); }, 40s);
  (void)plane.call("DELETE", "/api/agents/tab-t6-c2");
}

}  // namespace
