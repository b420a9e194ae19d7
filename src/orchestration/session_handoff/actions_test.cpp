// Resume and fork of a person's tab through the real control plane in this
// process, and the reads of what each agent terminal can do. The tabs run
// the fake agent of the seats' testdata (no agent program runs here); the
// window is a recording stand-in for the window's own emitter.
#include <signal.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <tuple>

#include <fstream>

#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "seats/seats/fake_agent.hpp"
#include "seats/seats/seats.hpp"
#include "orchestration/session_handoff/actions.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "project/config/store.hpp"
#include "control/daemon/tab_bridge.hpp"
#include "terminals/pty/pty.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;

struct Sent {
  std::string event;
  json::Value payload;
};

std::string at_path(const json::Value& v, std::string_view path) {
  const json::Value* at = &v;
  std::string_view rest = path;
  while (at && !rest.empty()) {
    const auto dot = rest.find('.');
    at = at->is_object() ? at->find(rest.substr(0, dot)) : nullptr;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return at ? (at->is_string() ? at->as_string() : json::write(*at)) : "(none)";
}

struct Tabs {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  rez::testing::ScopedEnv path{"PATH", fa::path_with(bin)};
  rez::testing::ScopedEnv home{"HOME", (w.path() / "home").string()};
  std::mutex mu;
  std::vector<Sent> sent;
  bool window_takes = true;
  std::optional<rez::control_plane::InProcess> plane;
  std::vector<std::string> terminals;

  Tabs() {
    fs::create_directories(w.path() / "home");
    rez::tab_bridge::set_window_emitter([this](const std::string& event, const json::Value& payload) {
      std::lock_guard lk(mu);
      sent.push_back({event, payload});
      return window_takes;
    });
    plane.emplace();
    EXPECT_EQ(plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  ~Tabs() {
    for (const auto& t : terminals) rez::pty::close_terminal(t);
    rez::tab_bridge::set_window_emitter({});
  }
  // A person's tab of p1 running the fake agent, on `conv` when named.
  void open(const std::string& terminal, const std::string& tab, std::optional<std::string> conv,
            std::optional<std::string> label = std::nullopt) {
    rez::pty::SpawnSpec spec;
    spec.program = (bin / "claude").string();
    spec.tab_id = tab;
    spec.project_id = "p1";
    spec.profile = "claude";
    spec.cwd = (plane->root() / "p1").string();
    spec.agent = rez::pty::AgentRef{"claude", std::move(conv)};
    spec.label = std::move(label);
    ASSERT_TRUE(rez::pty::spawn_terminal(terminal, spec, false).has_value());
    terminals.push_back(terminal);
  }
  std::vector<Sent> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  bool running(const std::string& terminal) {
    auto t = rez::pty::terminal_info(terminal);
    return t && !t->exit_code;
  }
  // Kills the terminal's program and waits until the terminal has ended.
  bool end(const std::string& terminal) {
    auto t = rez::pty::terminal_info(terminal);
    if (!t || t->pid == 0 || ::kill(static_cast<pid_t>(t->pid), SIGKILL) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running(terminal) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !running(terminal) && rez::pty::terminal_info(terminal).has_value();
  }
};

TEST(SessionActions, WhatEachAgentTerminalCanDo) {
  Tabs t;
  t.open("sa-t1", "t1", "conv-1", "Builder");
  t.open("sa-t2", "t2", std::nullopt);
  auto all = t.plane->call("GET", "/api/session-actions");
  ASSERT_EQ(all.status, 200u) << all.body;
  std::map<std::string, json::Value> by_tab;
  const auto listed = all.json();
  for (const auto& row : listed.find("tabs")->as_array()) by_tab[at_path(row, "tabId")] = row;
  ASSERT_EQ(by_tab.size(), 2u) << all.body;
  const auto& t1 = by_tab["t1"];
  EXPECT_EQ(at_path(t1, "family"), "claude");
  EXPECT_EQ(at_path(t1, "profile"), "claude");
  EXPECT_EQ(at_path(t1, "sessionId"), "conv-1");
  EXPECT_EQ(at_path(t1, "why"), "null");
  EXPECT_EQ(at_path(t1, "live"), "true");
  EXPECT_EQ(at_path(t1, "seat"), "null");
  EXPECT_EQ(at_path(t1, "actions"), R"({"resume":{"ok":true,"reason":null},"fork":{"ok":true,"reason":null},)"
                                    R"("fork-summary":{"ok":true,"reason":null}})");
  EXPECT_TRUE(at_path(t1, "commands.resume").starts_with("claude")) << all.body;
  EXPECT_TRUE(at_path(t1, "commands.resume").ends_with(" --resume conv-1")) << all.body;
  EXPECT_TRUE(at_path(t1, "commands.fork").ends_with(" --resume conv-1 --fork-session")) << all.body;
  const auto& t2 = by_tab["t2"];
  EXPECT_EQ(at_path(t2, "sessionId"), "null");
  EXPECT_EQ(at_path(t2, "why"),
            "no claude conversation is known for this tab: nothing has been said in it yet, or it was opened in "
            "another folder");
  for (const char* a : {"resume", "fork", "fork-summary"}) {
    EXPECT_EQ(at_path(t2, std::string("actions.") + a + ".ok"), "false") << a;
    EXPECT_EQ(at_path(t2, std::string("actions.") + a + ".reason"),
              "no claude conversation is known for this tab: nothing has been said in it yet, or it was opened in another folder")
        << a;
  }
  EXPECT_EQ(at_path(t2, "commands.resume"), "null");

  // Narrowed by tab and project.
  struct Narrow {
    std::string query;
    std::size_t rows;
  } narrow[] = {{"?tab=t2", 1}, {"?project=p1", 2}, {"?project=p2", 0}, {"?tab=t9", 0}};
  for (const auto& n : narrow)
    EXPECT_EQ(t.plane->call("GET", "/api/session-actions" + n.query).json().find("tabs")->as_array().size(), n.rows)
        << n.query;

  // One target, by its conversation or its tab.
  auto one = t.plane->call("GET", "/api/session-actions/one?target=conv-1");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(at_path(one.json(), "tabId"), "t1");
  EXPECT_EQ(at_path(t.plane->call("GET", "/api/session-actions/one?target=t2&project=p1").json(), "tabId"), "t2");
  struct Miss {
    std::string query;
    unsigned status;
    std::string body;
  } misses[] = {
      {"", 400, R"({"error":"target is a seat name, a tab id, a terminal id or a session id"})"},
      {"?target=%20", 400, R"({"error":"target is a seat name, a tab id, a terminal id or a session id"})"},
      {"?target=nobody", 404,
       R"x({"error":"nothing is called 'nobody': a seat, a tab of a project, a terminal or a session id (rez sessions lists them)"})x"},
  };
  for (const auto& m : misses) {
    auto got = t.plane->call("GET", "/api/session-actions/one" + m.query);
    EXPECT_EQ(got.status, m.status) << m.query;
    EXPECT_EQ(got.body, m.body) << m.query;
  }
}

TEST(SessionActions, ForkOpensABranchBesideTheTabAndResumeTakesTheTabOver) {
  Tabs t;
  t.open("sa-t1", "t1", "conv-1", "Builder");
  t.open("sa-t2", "t2", std::nullopt);

  // A fork: a new tab beside t1 on a branch of conv-1; t1 goes on.
  auto fork = t.plane->call("POST", "/api/session-actions/fork", R"({"target":"conv-1"})");
  ASSERT_EQ(fork.status, 200u) << fork.body;
  auto f = fork.json();
  EXPECT_EQ(at_path(f, "delivered"), "true");
  EXPECT_EQ(at_path(f, "action"), "fork");
  EXPECT_EQ(at_path(f, "tabId"), "t1");  // the source tab
  EXPECT_EQ(at_path(f, "family"), "claude");
  EXPECT_EQ(at_path(f, "ended"), "(none)");
  EXPECT_TRUE(at_path(f, "command").ends_with(" --resume conv-1 --fork-session")) << fork.body;
  auto sent = t.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "center-tab://open");
  EXPECT_EQ(at_path(sent[0].payload, "projectId"), "p1");
  EXPECT_EQ(at_path(sent[0].payload, "spec.kind"), "terminal");
  EXPECT_EQ(at_path(sent[0].payload, "spec.profile"), "claude");
  EXPECT_EQ(at_path(sent[0].payload, "spec.label"), "Builder (fork)");
  EXPECT_EQ(at_path(sent[0].payload, "spec.resumeSessionId"), "conv-1");
  EXPECT_EQ(at_path(sent[0].payload, "spec.forkSession"), "true");
  EXPECT_EQ(at_path(sent[0].payload, "spec.after"), "t1");
  EXPECT_EQ(at_path(sent[0].payload, "spec.focus"), "true");
  EXPECT_NE(at_path(sent[0].payload, "requestId"), "(none)");
  EXPECT_TRUE(t.running("sa-t1"));

  // The body's label, its first 80 characters trimmed; a window that does
  // not take the event is no error.
  t.window_takes = false;
  auto labelled = t.plane->call("POST", "/api/session-actions/fork",
                                R"({"target":"t1","label":"   )" + std::string(90, 'x') + R"("})");
  ASSERT_EQ(labelled.status, 200u) << labelled.body;
  EXPECT_EQ(at_path(labelled.json(), "delivered"), "false");
  sent = t.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(at_path(sent[0].payload, "spec.label"), std::string(77, 'x'));
  t.window_takes = true;

  // The body is an object: no target is an empty one, which the route
  // refuses; an array or a mistyped key never reaches it.
  const std::tuple<const char*, unsigned, const char*> bodies[] = {
      {"{}", 400u, "target is a seat name, a tab id, a terminal id or a session id"},
      // A key of the flattened part names its null as the unit value.
      {R"({"target":null})", 422u, "invalid type: unit value, expected a string"},
      {R"(["t2"])", 422u, "expected struct DoBody"},
      {R"({"target":"t2","waitSecs":"5"})", 422u, "invalid type: string \"5\", expected u64"},
  };
  for (const auto& [body, status, says] : bodies) {
    auto r = t.plane->call("POST", "/api/session-actions/fork", body);
    EXPECT_EQ(r.status, status) << body << " " << r.body;
    EXPECT_NE(r.body.find(says), std::string::npos) << body << " " << r.body;
  }
  EXPECT_TRUE(t.take().empty());

  // No conversation yet: nothing to resume or fork.
  for (const char* action : {"resume", "fork"}) {
    auto none = t.plane->call("POST", std::string("/api/session-actions/") + action, R"({"target":"t2"})");
    EXPECT_EQ(none.status, 409u) << action;
    EXPECT_EQ(none.body,
              R"({"error":"no claude conversation is known for this tab: nothing has been said in it yet, or it was opened in another folder"})");
  }
  EXPECT_TRUE(t.take().empty());

  // A resume ends the live terminal first, then the window restarts the tab
  // on the same conversation.
  auto resume = t.plane->call("POST", "/api/session-actions/resume", R"({"target":"conv-1"})");
  ASSERT_EQ(resume.status, 200u) << resume.body;
  auto r = resume.json();
  EXPECT_EQ(at_path(r, "ended"), "true");
  EXPECT_EQ(at_path(r, "delivered"), "true");
  EXPECT_EQ(at_path(r, "action"), "resume");
  EXPECT_EQ(at_path(r, "sessionId"), "conv-1");
  EXPECT_EQ(at_path(r, "tabId"), "t1");
  EXPECT_TRUE(at_path(r, "command").ends_with(" --resume conv-1")) << resume.body;
  EXPECT_FALSE(t.running("sa-t1"));
  sent = t.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "center-tab://resume");
  EXPECT_EQ(json::write(sent[0].payload), R"({"projectId":"p1","tabId":"t1","sessionId":"conv-1","profile":"claude"})");
}

// Resuming a live seat ends it as a stop the supervisor is told of (so it
// does not resume the seat in a terminal of its own beside the window's),
// takes it out of the registry, and the window opens the conversation.
TEST(SessionActions, ResumingALiveSeatStopsItUnderTheSupervisor) {
  Tabs t;
  rez::testing::ScopedEnv record{"REZ_SEAT_SUPERVISOR", (t.w.path() / "seat-supervisor.json").string()};
  rez::pty::SpawnSpec spec;
  spec.program = (t.bin / "claude").string();
  spec.project_id = "p1";
  spec.profile = "claude";
  spec.cwd = (t.plane->root() / "p1").string();
  spec.agent = rez::pty::AgentRef{"claude", std::string("conv-s")};
  spec.seat = rez::seat_record::SeatMeta{.name = "orc-def", .for_agent = "boss"};
  ASSERT_TRUE(rez::pty::spawn_terminal("seat-orc-def", spec, false).has_value());
  t.terminals.push_back("seat-orc-def");
  rez::seats::SeatEntry seat;
  seat.name = "orc-def";
  seat.terminal_id = "seat-orc-def";
  seat.agent = "claude";
  seat.cwd = *spec.cwd;
  seat.project = "p1";
  seat.session_id = "conv-s";
  rez::seats::register_seat(seat);
  rez::seat_supervisor::StartFacts facts;
  facts.name = "orc-def";
  facts.project = "p1";
  facts.profile = "claude";
  facts.kind = "claude";
  facts.session_id = "conv-s";
  rez::seat_supervisor::register_seat(facts);
  ASSERT_EQ(rez::seat_supervisor::record("orc-def")->state, "running");

  auto one = t.plane->call("GET", "/api/session-actions/one?target=orc-def");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(at_path(one.json(), "seat"), "orc-def");
  EXPECT_EQ(at_path(one.json(), "actions.resume"), R"({"ok":true,"reason":null})") << one.body;

  // The agent the seat works for is the seat as far as a resume goes; a
  // worker of the seat's orchestration may fork it with a summary, but a
  // resume would open the conversation in a tab with the owner's rights.
  rez::testing::write_file(t.w / "orch-jobs.json",
                           R"([{"orch":"wf-1","agent":"orc-def"},{"orch":"wf-1","agent":"orc-abc"}])");
  rez::testing::ScopedEnv jobs{"REZ_ORCH_JOBS", (t.w / "orch-jobs.json").string()};
  const auto grant_of = [&](const std::string& agent) {
    auto minted = t.plane->call("POST", "/api/agent-grants",
                                R"({"agent":")" + agent +
                                    R"(","toolsets":["agents"],"projects":["p1"],"standingOrder":"open"})");
    EXPECT_EQ(minted.status, 200u) << minted.body;
    return minted.json().find("token")->as_string();
  };
  struct AsAgent {
    std::string agent, action;
    unsigned status;
    std::string error;
  } as_agent[] = {
      {"boss", "resume", 409,
       "that session is you: resuming it would end this process. Fork it with a summary to branch off, or ask the "
       "owner"},
      {"orw-abc", "resume", 409,
       "this is a seat an agent started and its owner holds it: fork it, or stop it and start it again with "
       "rez_agent_start"},
      {"orw-abc", "fork", 403,
       "an agent forks with a summary (summary: true): that starts a seat under your own grant, while a plain fork "
       "opens a terminal with the owner's rights"},
  };
  for (const auto& c : as_agent) {
    auto got = t.plane->call_with_token("POST", "/api/session-actions/" + c.action, R"({"target":"orc-def"})",
                                        grant_of(c.agent), {});
    EXPECT_EQ(got.status, c.status) << c.agent << " " << c.action << ": " << got.body;
    EXPECT_EQ(at_path(got.json(), "error"), c.error) << c.agent << " " << c.action;
  }
  EXPECT_TRUE(t.running("seat-orc-def"));
  EXPECT_TRUE(t.take().empty());

  auto resume = t.plane->call("POST", "/api/session-actions/resume", R"({"target":"orc-def"})");
  ASSERT_EQ(resume.status, 200u) << resume.body;
  const auto r = resume.json();
  EXPECT_EQ(at_path(r, "ended"), "true");
  EXPECT_EQ(at_path(r, "sessionId"), "conv-s");
  EXPECT_EQ(at_path(r, "tabId"), "null");
  EXPECT_FALSE(t.running("seat-orc-def"));
  EXPECT_FALSE(rez::seats::is_registered("orc-def"));
  EXPECT_EQ(rez::seat_supervisor::record("orc-def")->state, "stopped");
  // The seat's own tab is closed with the record of its run, then the
  // conversation opens in a tab of its own.
  auto sent = t.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, "center-tab://close");
  EXPECT_EQ(at_path(sent[0].payload, "seat"), "orc-def");
  EXPECT_EQ(at_path(sent[0].payload, "endedBy"), "closed:resume");
  EXPECT_EQ(sent[1].event, "center-tab://open");
  EXPECT_EQ(at_path(sent[1].payload, "projectId"), "p1");
  EXPECT_EQ(at_path(sent[1].payload, "spec.resumeSessionId"), "conv-s");
  EXPECT_EQ(at_path(sent[1].payload, "spec.forkSession"), "false");
  EXPECT_EQ(at_path(sent[1].payload, "spec.after"), "null");
}

// A tab whose terminal has ended is still listed and resumed in its tab;
// a tab the system runs no terminal for is described from its project and
// profile; a plain shell is no agent session.
TEST(SessionActions, EndedTerminalsTabsWithoutOneAndPlainShells) {
  Tabs t;
  t.open("sa-t1", "t1", "conv-1", "Builder");
  ASSERT_TRUE(t.end("sa-t1"));
  auto listed = t.plane->call("GET", "/api/session-actions?tab=t1");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const auto listing = listed.json();
  const auto& rows = listing.find("tabs")->as_array();
  ASSERT_EQ(rows.size(), 1u) << listed.body;
  EXPECT_EQ(at_path(rows[0], "live"), "false");
  EXPECT_EQ(at_path(rows[0], "sessionId"), "conv-1");
  EXPECT_EQ(at_path(rows[0], "actions.resume.ok"), "true") << listed.body;

  auto resume = t.plane->call("POST", "/api/session-actions/resume", R"({"target":"t1"})");
  ASSERT_EQ(resume.status, 200u) << resume.body;
  EXPECT_EQ(at_path(resume.json(), "ended"), "false");
  auto sent = t.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write(sent[0].payload), R"({"projectId":"p1","tabId":"t1","sessionId":"conv-1","profile":"claude"})");

  // No terminal at all: the project and the profile describe the tab.
  auto one = t.plane->call("GET", "/api/session-actions/one?target=t9&project=p1&profile=claude");
  ASSERT_EQ(one.status, 200u) << one.body;
  const auto row = one.json();
  EXPECT_EQ(at_path(row, "tabId"), "t9");
  EXPECT_EQ(at_path(row, "family"), "claude");
  EXPECT_EQ(at_path(row, "live"), "false");
  EXPECT_EQ(at_path(row, "cwd"), (t.plane->root() / "p1").string());

  // A plain shell in a tab of its own.
  rez::pty::SpawnSpec shell;
  shell.program = "/bin/sh";
  shell.tab_id = "sh1";
  shell.project_id = "p1";
  shell.cwd = (t.plane->root() / "p1").string();
  ASSERT_TRUE(rez::pty::spawn_terminal("sa-sh1", shell, false).has_value());
  t.terminals.push_back("sa-sh1");

  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"GET", "/api/session-actions/one?target=t9&project=ghost&profile=claude", "", 404, "no such project: ghost"},
      {"GET", "/api/session-actions/one?target=t9&project=p1", "", 404,
       "nothing is called 't9': a seat, a tab of a project, a terminal or a session id (rez sessions lists them)"},
      {"POST", "/api/session-actions/resume", R"({"target":"t9","project":"p1","profile":"claude"})", 409,
       "no claude conversation is known for this tab: nothing has been said in it yet, or it was opened in another folder"},
      {"GET", "/api/session-actions/one?target=sh1", "", 409, "tab 'sh1' does not run a coding agent"},
      {"POST", "/api/session-actions/fork", R"({"target":"sa-sh1"})", 409,
       "terminal 'sa-sh1' does not run a coding agent"},
  };
  for (const auto& c : cases) {
    auto got = t.plane->call(c.method, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.target << " " << c.body << ": " << got.body;
    EXPECT_EQ(at_path(got.json(), "error"), c.error) << c.target << " " << c.body;
  }
  EXPECT_TRUE(t.take().empty());
}

// A conversation written a moment ago is known by its title: the session
// index is built again before the target is resolved, not answered from a
// listing made under ten seconds before.
TEST(SessionActions, TheIndexIsBuiltAgainBeforeATargetIsResolved) {
  Tabs t;
  const fs::path projects = t.w.path() / "claude-projects";
  fs::create_directories(projects);
  rez::testing::ScopedEnv dir{"REZ_CLAUDE_PROJECTS_DIR", projects.string()};
  rez::claude_sessions::forget_listing();
  t.open("sa-t1", "t1", "conv-1");
  (void)rez::claude_sessions::list_sessions();  // a listing without it, kept
  rez::testing::write_file(projects / "-p1" / "conv-1.jsonl",
                           R"({"type":"custom-title","customTitle":"Parser work","sessionId":"conv-1"})"
                           "\n");
  auto fork = t.plane->call("POST", "/api/session-actions/fork", R"({"target":"conv-1"})");
  ASSERT_EQ(fork.status, 200u) << fork.body;
  auto sent = t.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(at_path(sent[0].payload, "spec.label"), "Parser work (fork)");
  rez::claude_sessions::forget_listing();
}

// A conversation no terminal holds is a target by its id, found in the
// session history even when the kept listing is older than its transcript;
// it answers only while the folder it ran in is there.
TEST(SessionActions, AConversationTheHistoryKnowsIsATarget) {
  Tabs t;
  const fs::path projects = t.w.path() / "claude-projects";
  fs::create_directories(projects);
  rez::testing::ScopedEnv dir{"REZ_CLAUDE_PROJECTS_DIR", projects.string()};
  rez::claude_sessions::forget_listing();
  (void)rez::claude_sessions::list_sessions();  // a listing without it, kept
  const fs::path repo = t.plane->root() / "p1" / "repo";
  fs::create_directories(repo);
  const std::string sid = "5f0c2a9e-1b7d-4c3e-9a2f-0d1e2f3a4b5c";
  rez::testing::write_file(projects / "-p1-repo" / (sid + ".jsonl"),
                           R"({"type":"user","sessionId":")" + sid + R"(","cwd":")" + repo.string() +
                               R"(","timestamp":"2026-01-02T10:00:00Z","message":{"role":"user","content":"hello there"}})"
                               "\n");
  auto one = t.plane->call("GET", "/api/session-actions/one?target=" + sid);
  ASSERT_EQ(one.status, 200u) << one.body;
  const json::Value v = one.json();
  EXPECT_EQ(at_path(v, "sessionId"), sid);
  EXPECT_EQ(at_path(v, "family"), "claude");
  EXPECT_EQ(at_path(v, "tabId"), "null");
  EXPECT_EQ(at_path(v, "live"), "false");
  EXPECT_EQ(at_path(v, "seat"), "null");
  EXPECT_EQ(at_path(v, "cwd"), repo.string());
  // No approval settings: the skip level's interactive profile.
  EXPECT_EQ(at_path(v, "profile"), "claude-interactive-yolo");
  EXPECT_EQ(at_path(v, "actions.resume.ok"), "true") << one.body;
  EXPECT_TRUE(at_path(v, "commands.resume").ends_with(" --resume " + sid)) << one.body;
  // The person's approval settings in the workspace document: the
  // program's own mode, else the default mode.
  const std::pair<const char*, const char*> levels[] = {
      {R"({"permission":"auto"})", "claude-interactive-auto"},
      {R"({"permission":"skip","perAgent":{"claude":"ask"}})", "claude-interactive"},
      {R"({"permission":"ask","perAgent":{"codex":"ask","claude":"skip"}})", "claude-interactive-yolo"},
  };
  for (const auto& [agents, profile] : levels) {
    auto doc = *t.plane->call("GET", "/api/config").json().find("config");
    doc.as_object().find("terminal")->as_object().set("agents", *rez::json::parse(agents));
    rez::testing::write_file(rez::config::workspace_files(t.plane->root()), rez::json::write(doc));
    auto again = t.plane->call("GET", "/api/session-actions/one?target=" + sid);
    ASSERT_EQ(again.status, 200u) << again.body;
    EXPECT_EQ(at_path(again.json(), "profile"), profile) << agents;
  }

  fs::remove_all(repo);
  auto gone = t.plane->call("GET", "/api/session-actions/one?target=" + sid);
  EXPECT_EQ(gone.status, 409u) << gone.body;
  EXPECT_EQ(gone.body, R"({"error":"the folder this session ran in is not there any more"})");
  rez::claude_sessions::forget_listing();
}

// An Antigravity tab's conversation is the only one of its folder touched
// since the tab opened (250 ms of slack), from the session history.
TEST(SessionActions, AnAntigravityTabsConversationComesFromTheHistory) {
  Tabs t;
  const fs::path agy = t.w.path() / "agy";
  rez::testing::ScopedEnv dir{"REZ_ANTIGRAVITY_DIR", agy.string()};
  rez::pty::SpawnSpec spec;
  spec.program = (t.bin / "claude").string();
  spec.tab_id = "ag1";
  spec.project_id = "p1";
  spec.profile = "agy";
  spec.cwd = (t.plane->root() / "p1").string();
  spec.agent = rez::pty::AgentRef{"antigravity", std::nullopt};
  ASSERT_TRUE(rez::pty::spawn_terminal("sa-ag1", spec, false).has_value());
  t.terminals.push_back("sa-ag1");
  const std::int64_t opened = rez::pty::terminal_info("sa-ag1")->started_at;
  auto conversation = [&](const std::string& id, std::int64_t at, const std::string& folder) {
    rez::testing::write_file(agy / "conversations" / (id + ".pb"), "x");
    const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(at));
    fs::last_write_time(agy / "conversations" / (id + ".pb"), std::chrono::file_clock::from_sys(sys));
    std::ofstream(agy / "history.jsonl", std::ios::app)
        << R"({"conversationId":")" << id << R"(","display":"hi","workspace":")" << folder
        << R"(","timestamp":)" << at << "}\n";
  };
  auto why = [&] {
    rez::claude_sessions::forget_listing();
    auto one = t.plane->call("GET", "/api/session-actions/one?target=ag1");
    EXPECT_EQ(one.status, 200u) << one.body;
    return std::pair{at_path(one.json(), "sessionId"), at_path(one.json(), "why")};
  };
  conversation("c-old", opened - 300, *spec.cwd);
  conversation("c-elsewhere", opened + 50, (t.w.path() / "elsewhere").string());
  EXPECT_EQ(why(), (std::pair<std::string, std::string>{
                       "null", "no Antigravity conversation has been started in this tab's folder since the tab opened"}));
  conversation("c-new", opened - 100, *spec.cwd);
  EXPECT_EQ(why(), (std::pair<std::string, std::string>{"c-new", "null"}));
  conversation("c-newer", opened + 1000, *spec.cwd);
  EXPECT_EQ(why(), (std::pair<std::string, std::string>{
                       "null", "2 Antigravity conversations were touched in this folder since the tab opened, so REZ "
                               "cannot tell which is this tab's: resume one from the Sessions list"}));
  rez::claude_sessions::forget_listing();
}

// An agent acts on its own seat (by any name the seat answers to) and on
// the seats of its own orchestration, as the orchestration job list says.
TEST(SessionActions, AnAgentActsOnItsOwnSeatAndItsOrchestrationsSeats) {
  rez::testing::TempDir w;
  rez::testing::write_file(w / "orch-jobs.json",
                           R"([{"orch":"wf-1","agent":"orc-def","seat":"orc-def"},)"
                           R"({"orch":"wf-1","agent":"orc-abc"},{"orch":"wf-2","agent":"orc-xyz"},)"
                           R"({"orch":"wf-1","agent":"orc-def"}])");
  rez::testing::ScopedEnv jobs{"REZ_ORCH_JOBS", (w / "orch-jobs.json").string()};
  using rez::session_actions::SeatNames;
  const std::string person =
      "an agent may act on its own session and on a seat of its orchestration; this one is a person's terminal";
  const auto neither = [](const std::string& seat) {
    return "an agent may act on its own session and on a seat of its own orchestration; '" + seat + "' is neither";
  };
  struct Case {
    std::string agent;
    std::optional<SeatNames> seat;
    std::optional<std::string> refusal;
  } cases[] = {
      {"w1", std::nullopt, person},
      {"w1", SeatNames{"w1", {}}, std::nullopt},
      {"boss", SeatNames{"w1", {"boss"}}, std::nullopt},  // the agent it works for, or whose grant it holds
      {"w2", SeatNames{"w1", {"boss"}}, neither("w1")},
      {"orw-abc", SeatNames{"orc-def", {}}, std::nullopt},  // both in wf-1
      {"orw-xyz", SeatNames{"orc-def", {}}, neither("orc-def")},
      {"orw-nojob", SeatNames{"orc-def", {}}, neither("orc-def")},
      {"orw-abc", SeatNames{"w1", {}}, neither("w1")},  // not an orchestration's seat
      {"", SeatNames{"w1", {}}, neither("w1")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rez::session_actions::agent_scope_refusal(c.agent, c.seat), c.refusal)
        << c.agent << " on " << (c.seat ? c.seat->name : "(no seat)");
  EXPECT_EQ(rez::session_actions::workflow_of_seat("orc-xyz"), "wf-2");
  EXPECT_EQ(rez::session_actions::workflow_of_seat("w1"), std::nullopt);
  rez::testing::ScopedEnv gone{"REZ_ORCH_JOBS", (w / "missing.json").string()};
  EXPECT_EQ(rez::session_actions::workflow_of_seat("orc-def"), std::nullopt);
}

}  // namespace

// A tab row matches its own id exactly; a project or worktree the caller
// names must be the row's own, so a row without one does not match.
TEST(SessionActionTabs, TabMatches) {
  using rez::session_actions::TabRow;
  using O = std::optional<std::string>;
  const struct {
    TabRow row;
    const char* target;
    O project, worktree;
    bool want;
  } cases[] = {
      {{"t1", "p1", O{}}, "t1", O{}, O{}, true},   {{"t1", "p1", O{}}, "T1", O{}, O{}, false},
      {{O{}, "p1", O{}}, "t1", O{}, O{}, false},   {{"t1", O{}, O{}}, "t1", "p1", O{}, false},
      {{"t1", "p1", O{}}, "t1", "p2", O{}, false}, {{"t1", "p1", "w"}, "t1", "p1", "w", true},
      {{"t1", "p1", O{}}, "t1", "p1", "w", false}, {{"t1", "p1", "w"}, "t1", O{}, "v", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rez::session_actions::tab_matches(c.row, c.target, c.project, c.worktree), c.want)
        << c.target << " " << c.project.value_or("-") << " " << c.worktree.value_or("-");
}
