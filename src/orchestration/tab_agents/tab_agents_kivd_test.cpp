// The tab-agent routes on the real program. The agent daemon is the maker's
// separate program and cannot run here: where the test needs one, a python3
// loopback stub (testdata/daemon-stub.py) answers its calls and logs them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kRules =
    "\nRules: work inside your tab's records; do not load other tabs' content \"for\ncontext\". Ask `rez_where_am_i` "
    "for the rail, `rez_tab_agents` for who is\nlive, `rez_agent_message` to talk to one, `rez_handoff` when your "
    "stage is\ndone. Your tool set is narrowed to this seat \xE2\x80\x94 `rez_toolsets` says what\nelse exists and "
    "that a human widens a role.\n";

const char* kPlanLayout =
    R"({"overlay":{"views":{"add":[{"id":"plan","label":"Plan","widgets":[{"id":"w1","component":"agent-panel",)"
    R"("props":{"role":"planner","task":"Plan the release"}}]}]}}})";

std::vector<std::string> view_ids(const json::Value& roster) {
  std::vector<std::string> out;
  const auto* agents = roster.is_object() ? roster.find("agents") : nullptr;
  if (agents && agents->is_array())
    for (const auto& a : agents->as_array()) out.push_back(a.find("viewId")->as_string());
  return out;
}

// The daemon stub in `agents`, answering from `answers` after `delay`
// seconds; killed with the test.
struct DaemonStub_tab_agents {
  pid_t pid = -1;
  DaemonStub_tab_agents(const fs::path& agents, const fs::path& answers, const fs::path& log, const char* delay = "0") {
    const fs::path stub = rez::testing::source_dir() / "src/orchestration/tab_agents/testdata/daemon-stub.py";
    pid = ::fork();
    if (pid == 0) {
      ::execlp("python3", "python3", stub.c_str(), agents.c_str(), answers.c_str(), log.c_str(), delay, nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(agents / ".zuzaro" / "daemon.json"); ++i) std::this_thread::sleep_for(25ms);
  }
  ~DaemonStub_tab_agents() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  DaemonStub_tab_agents(const DaemonStub_tab_agents&) = delete;
  DaemonStub_tab_agents& operator=(const DaemonStub_tab_agents&) = delete;
};

std::string markdown(const kf::Answer& a) {
  auto v = a.json();
  const auto* m = v.is_object() ? v.find("markdown") : nullptr;
  return m && m->is_string() ? m->as_string() : "<" + a.body + ">";
}

}  // namespace

TEST(TabAgentsOnKivd, TheRosterAndTheBriefOfAProjectsViews) {
  rez::testing::TempDir w;
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_AGENTS_ROOT", (w / "agents").string()}}};  // no daemon
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto put = s.call("PUT", "/api/projects/p1/layout", kPlanLayout);
  ASSERT_EQ(put.status, 200u) << put.body;

  const auto began = std::chrono::steady_clock::now();
  auto roster = s.call("GET", "/api/projects/p1/tab-agents");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s * rez::testing::kTimeScale);
  ASSERT_EQ(roster.status, 200u) << roster.body;
  auto doc = roster.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : doc.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "host", "agents", "repo"}));
  EXPECT_EQ(doc.find("host")->as_string(), "daemon");
  // The project type's own dock views come first; the project's own view
  // follows them and the built-in knowledge views come last.
  auto ids = view_ids(doc);
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ids.end() - 3, ids.end()),
            (std::vector<std::string>{"plan", "kg-search", "kg-code-map"}));
  for (const auto& a : doc.find("agents")->as_array()) {
    EXPECT_EQ(a.find("status")->as_string(), "stopped");
    EXPECT_FALSE(a.find("running")->as_bool());
  }
  const auto& rows = doc.find("agents")->as_array();
  const auto& plan = rows[rows.size() - 3];
  EXPECT_EQ(plan.find("role")->as_string(), "planner");
  EXPECT_EQ(plan.find("task")->as_string(), "Plan the release");
  EXPECT_EQ(plan.find("pendingHandoffs")->as_uint(), 0u);
  EXPECT_TRUE(doc.find("repo")->find("state")->is_string());

  auto ctx = s.call("GET", "/api/projects/p1/tab-agents/plan/context");
  ASSERT_EQ(ctx.status, 200u) << ctx.body;
  const std::string md = markdown(ctx);
  EXPECT_TRUE(md.starts_with("# Where you are\n\nProject: P1 (p1) \xE2\x80\x94 ")) << md;
  EXPECT_NE(md.find("Objective: Plan the release."), std::string::npos) << md;
  EXPECT_NE(md.find("Process: no process document"), std::string::npos) << md;
  EXPECT_TRUE(md.ends_with(kRules)) << md;
  EXPECT_EQ(markdown(s.call("GET", "/api/projects/p1/tab-agents/plan/context")), md);  // nothing changed, same text

  const std::string search = markdown(s.call("GET", "/api/projects/p1/tab-agents/kg-search/context"));
  EXPECT_NE(search.find("\n## Project brief\n\nStage: not started.\nOpen tasks (\xE2\x89\xA4" "5): none.\nCode engine: unknown.\n"),
            std::string::npos)
      << search;

  auto none = s.call("GET", "/api/projects/p1/tab-agents/zzz/context");
  EXPECT_EQ(none.status, 404u);
  EXPECT_NE(none.body.find("no such view 'zzz' in this project's layout"), std::string::npos) << none.body;
  EXPECT_EQ(s.call("GET", "/api/projects/nope/tab-agents").status, 404u);
}

TEST(TabAgentsOnKivd, TheDaemonsOrchestrationsBecomeHiddenRows) {
  rez::testing::TempDir w;
  const fs::path agents = w / "agents";
  fs::create_directories(agents);
  std::ofstream(w / "answers.json") << R"({
    "orch_list":{"ok":true,"result":{"orchestrations":[{"id":"orc_0123456789ab","title":"Release"},{"id":"orc_00000000000f"},{"title":"no id"}]}},
    "orch_get":{"ok":true,"result":{"orchestration":{"title":"Release","status":"running","nodes":{"done":2,"failed":1,"note":"x"},"goal":"  ship  "}}}})";
  DaemonStub_tab_agents stub(agents, w / "answers.json", w / "log");

  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_AGENTS_ROOT", agents.string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto doc = s.call("GET", "/api/projects/p1/tab-agents").json();
  // Orchestration rows come last, one per listed id, none for an entry
  // without one.
  auto ids = view_ids(doc);
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ids.end() - 4, ids.end()),
            (std::vector<std::string>{"kg-search", "kg-code-map", "orch:orc_0123456789ab", "orch:orc_00000000000f"}));
  const auto& rows = doc.find("agents")->as_array();
  const auto& release = rows[rows.size() - 2];
  EXPECT_EQ(release.find("viewLabel")->as_string(), "Orchestrator \xC2\xB7 Release");
  EXPECT_EQ(rows.back().find("viewLabel")->as_string(), "Orchestrator \xC2\xB7 orc_00000000000f");
  EXPECT_TRUE(release.find("hidden")->as_bool());

  const std::string md = markdown(s.call("GET", "/api/projects/p1/tab-agents/orch:orc_0123456789ab/context"));
  EXPECT_NE(md.find("\n## Your orchestration\n\nId: `orc_0123456789ab`"), std::string::npos) << md;
  EXPECT_NE(md.find("Title: Release. Status: running. Nodes: 3.\nGoal: ship\n"), std::string::npos) << md;
  // The orchestrator's own row is no neighbour of the other tabs.
  const std::string search = markdown(s.call("GET", "/api/projects/p1/tab-agents/kg-search/context"));
  EXPECT_EQ(search.find("Orchestrator"), std::string::npos) << search;
}

// A daemon that takes the call and never answers holds the roster and an
// orchestrator's brief for their 1.5 s read bound, not for the client's
// 20 s: the roster comes back without the daemon's rows, the brief says
// the orchestration could not be read.
TEST(TabAgentsOnKivd, ASilentDaemonHoldsTheRosterAndTheBriefOnlyForTheirBound) {
  rez::testing::TempDir w;
  const fs::path agents = w / "agents";
  fs::create_directories(agents);
  std::ofstream(w / "answers.json") << R"({
    "orch_list":{"ok":true,"result":{"orchestrations":[{"id":"orc_0123456789ab","title":"Release"}]}},
    "orch_get":{"ok":true,"result":{"orchestration":{"title":"Release"}}}})";
  DaemonStub_tab_agents stub(agents, w / "answers.json", w / "log", "60");
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_AGENTS_ROOT", agents.string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);

  struct Read {
    std::string target;
    std::function<void(const kf::Answer&)> check;
  } reads[] = {
      {"/api/projects/p1/tab-agents",
       [](const kf::Answer& a) {
         auto ids = view_ids(a.json());
         ASSERT_GE(ids.size(), 2u) << a.body;
         EXPECT_EQ(std::vector<std::string>(ids.end() - 2, ids.end()),
                   (std::vector<std::string>{"kg-search", "kg-code-map"}));
       }},
      {"/api/projects/p1/tab-agents/orch:orc_0123456789ab/context",
       [](const kf::Answer& a) {
         const std::string md = markdown(a);
         EXPECT_NE(md.find("\n## Your orchestration\n\nId: `orc_0123456789ab`"), std::string::npos) << md;
         EXPECT_NE(md.find("It could not be read just now: read it yourself with `rez_orch_get`.\n"),
                   std::string::npos)
             << md;
       }},
  };
  for (const auto& r : reads) {
    const auto began = std::chrono::steady_clock::now();
    auto a = s.call("GET", r.target);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(a.status, 200u) << r.target << ": " << a.body;
    // Held for the bound: the daemon was there and was waited on.
    EXPECT_GE(took, 1400ms) << r.target;
    EXPECT_LT(took, 1500ms + 2s * rez::testing::kTimeScale) << r.target;
    r.check(a);
  }
}

// A view's own seat: the agent program cannot run here, so the seats' fake
// agent stands in for claude, first on PATH, and logs how it was started.
TEST(TabAgentsOnKivd, AViewsOwnSeatStartsFromTheViewsBrief) {
  rez::testing::TempDir w;
  const fs::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}, {"REZ_AGENTS_ROOT", (w / "agents").string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto put = s.call("PUT", "/api/projects/p1/layout",
                    R"({"overlay":{"views":{"add":[{"id":"plan","label":"Plan","widgets":[{"id":"w1","component":"agent-panel",)"
                    R"("props":{"role":"planner","task":"Plan the release"}}]},)"
                    R"({"id":"bare","label":"Bare","widgets":[{"id":"w2","component":"agent-panel"}]}]}}})");
  ASSERT_EQ(put.status, 200u) << put.body;

  auto started = s.call("POST", "/api/projects/p1/tab-agents/plan/start", R"({"timeoutMs":10000})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto answer = started.json();
  const std::string name = answer.find("name")->as_string();
  EXPECT_TRUE(rez::testing::matches(name, "^p1-plan-[0-9a-z]+$")) << name;
  const auto* row = answer.find("tabAgent");
  ASSERT_TRUE(row && row->is_object()) << started.body;
  EXPECT_EQ(row->find("viewId")->as_string(), "plan");
  EXPECT_EQ(row->find("name")->as_string(), name);
  EXPECT_TRUE(row->find("running")->as_bool());

  // The program learns its view, and its instructions open the session
  // with the view's brief.
  const auto start = fa::wait_start(s.home.dir / "home", name);
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start.find("env")->find("REZ_VIEW")->as_string(), "plan");
  const fs::path file = s.home.root() / "p1" / ".rez" / "agents" / (name + ".md");
  std::ifstream in(file);
  const std::string instructions((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(instructions.find("\n# This session\n\n# Where you are\n\nProject: P1 (p1) \xE2\x80\x94 "), std::string::npos)
      << file << ":\n" << instructions;
  EXPECT_NE(instructions.find("Objective: Plan the release."), std::string::npos) << instructions;

  // A second start meets the running seat: its status is the body itself.
  auto again = s.call("POST", "/api/projects/p1/tab-agents/plan/start", "{}");
  EXPECT_EQ(again.status, 409u);
  const auto doc = again.json();
  ASSERT_TRUE(doc.is_object()) << again.body;
  EXPECT_EQ(doc.find("error")->as_string(), "already_running");
  EXPECT_TRUE(doc.find("agent")->is_object()) << again.body;

  // A function view needs no layout entry: its seat is told to turn the
  // folder into a function (typed as its first task), and it has no row.
  auto fn = s.call("POST", "/api/projects/p1/tab-agents/function:My_Fn/start", R"({"timeoutMs":10000})");
  ASSERT_EQ(fn.status, 200u) << fn.body;
  const auto fn_answer = fn.json();
  EXPECT_TRUE(fn_answer.find("tabAgent")->is_null());
  EXPECT_TRUE(fn_answer.find("promptSent")->as_bool()) << fn.body;
  const std::string fn_name = fn_answer.find("name")->as_string();
  std::ifstream fn_in(s.home.root() / "p1" / ".rez" / "agents" / (fn_name + ".md"));
  const std::string fn_text((std::istreambuf_iterator<char>(fn_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(fn_text.find("Your tab: Function engineer (view `function:My_Fn`)"), std::string::npos) << fn_text;

  struct Case {
    std::string view;
    unsigned status;
    std::string said;
  } cases[] = {
      {"bare", 400, "set the agent-panel's `role` prop \xE2\x80\x94 PATCH /layout setWidgetProps"},
      {"zzz", 404, "no such view 'zzz' in this project's layout"},
  };
  for (const auto& c : cases) {
    auto a = s.call("POST", "/api/projects/p1/tab-agents/" + c.view + "/start", "{}");
    EXPECT_EQ(a.status, c.status) << c.view << ": " << a.body;
    EXPECT_NE(a.body.find(json::write(json::Value(c.said))), std::string::npos) << c.view << ": " << a.body;
  }
}

// An orchestration's own seat: the python3 stand-in for the agent daemon
// answers orch_get and orch_update and logs them; the fake agent stands in
// for claude.
TEST(TabAgentsOnKivd, OnlyTheOwnerStartsAnOrchestratorAndTheDaemonRecordsIt) {
  rez::testing::TempDir w;
  const fs::path agents = w / "agents";
  fs::create_directories(agents);
  const fs::path answers = w / "answers.json";
  auto answer = [&](const std::string& project) {
    std::ofstream(answers) << R"({"orch_get":{"ok":true,"result":{"orchestration":{"title":"R","project":")" << project
                           << R"("}}},"orch_update":{"ok":true,"result":{}}})";
  };
  answer("other");
  const fs::path stub = rez::testing::source_dir() / "src/orchestration/tab_agents/testdata/daemon-stub.py";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("python3", "python3", stub.c_str(), agents.c_str(), answers.c_str(), (w / "log").c_str(), nullptr);
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    void now() {
      if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
    ~Reap() { now(); }
  } reap{pid};
  for (int i = 0; i < 200 && !fs::exists(agents / ".zuzaro" / "daemon.json"); ++i) std::this_thread::sleep_for(25ms);
  const fs::path bin = fa::install(w.path());
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}, {"REZ_AGENTS_ROOT", agents.string()}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string route = "/api/projects/p1/tab-agents/orch:orc_0123456789ab/start";
  const std::string prefix = "the orchestration orc_0123456789ab could not take its orchestrator on: ";

  // An agent cannot make itself an orchestrator; the daemon is not asked.
  auto sent = kf::request(s.port, "POST", route, "127.0.0.1", {{"x-rez-token", kf::kToken}, {"x-rez-agent", "w9"}},
                          R"({"timeoutMs":10000})");
  ASSERT_TRUE(sent);
  const auto& refused = *sent;
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_NE(refused.body.find(prefix + "only the owner starts an orchestrator"), std::string::npos) << refused.body;
  // Another project's orchestration.
  auto other = s.call("POST", route, R"({"timeoutMs":10000})");
  EXPECT_EQ(other.status, 403u) << other.body;
  EXPECT_NE(other.body.find(prefix + "orc_0123456789ab is not an orchestration of project p1"), std::string::npos)
      << other.body;

  answer("p1");
  auto started = s.call("POST", route, R"({"timeoutMs":10000})");
  ASSERT_EQ(started.status, 200u) << started.body;
  const std::string name = started.json().find("name")->as_string();
  std::ifstream log(w / "log");
  std::vector<json::Value> calls;
  // The local executor's own beat (its ready nodes and dispatch states) is left out.
  for (std::string line; std::getline(log, line);)
    if (auto v = json::parse(line); v && kf::str(*v, "op") != "orch_ready" && kf::str(*v, "op") != "orch_dispatch_states")
      calls.push_back(std::move(*v));
  // The agent's start asked nothing; then orch_get twice and orch_update
  // before the seat started (its brief and roster row ask again after).
  ASSERT_GE(calls.size(), 3u);
  std::vector<std::string> ops;
  for (const auto& c : calls) ops.push_back(c.find("op")->as_string());
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 3),
            (std::vector<std::string>{"orch_get", "orch_get", "orch_update"}));
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "orch_update"), 1);
  EXPECT_EQ(json::write(*calls[2].find("args")->find("addMembers")),
            R"([{"name":")" + name + R"(","role":"orchestrator"}])");
  EXPECT_EQ(calls[2].find("auth")->as_string(), "Bearer stub-token");

  // With the daemon gone the start says so and starts nothing.
  reap.now();
  ASSERT_EQ(s.call("DELETE", "/api/agents/" + name).status, 200u);
  auto down = s.call("POST", route, "{}");
  EXPECT_EQ(down.status, 502u) << down.body;
  EXPECT_NE(down.body.find(prefix + "could not reach rez-zuzaro"), std::string::npos) << down.body;
}
