// Resume and fork of a person's tab through the real control plane in this
// process, and the reads of what each agent terminal can do. The tabs run
// the fake agent of the seats' testdata (no agent program runs here); the
// window is a recording stand-in for the window's own emitter.
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agents/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "service/daemon/tab_bridge.hpp"
#include "terminals/pty/pty.hpp"

namespace {

namespace fa = rez::fake_agent;
namespace json = rez::json;
namespace fs = std::filesystem;

// One call of the window emitter, kept so that a test can check the event name and payload
// afterwards.
struct Sent {
  std::string event;
  json::Value payload;
};

// Follows a dotted path such as `spec.kind` through nested objects and gives text to compare.
// Strings come back without quotes, other values as JSON, so a JSON null reads `null` while a
// missing key, or a step into something that is not an object, reads `(none)`. The tests rely on
// that difference.
std::string at_path(const json::Value& v, std::string_view path) {
  const json::Value* at = &v;
  std::string_view rest = path;
  while (at && !rest.empty()) {
    const auto dot = rest.find('.');
    // On the last step `dot` is npos, and `substr(0, npos)` yields the whole remaining key.
    at = at->is_object() ? at->find(rest.substr(0, dot)) : nullptr;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return at ? (at->is_string() ? at->as_string() : json::write(*at)) : "(none)";
}

// Member order matters: the folder comes before the paths and environment built from it, and
// `plane` after them, so the control plane starts under the changed PATH and HOME and is destroyed
// before they are restored.
struct Tabs {
  rez::testing::TempDir w;
  fs::path bin = fa::install(w.path());
  rez::testing::ScopedEnv path{"PATH", fa::path_with(bin)};
  rez::testing::ScopedEnv home{"HOME", (w.path() / "home").string()};
  // Guards `sent`, which the emitter fills and the test drains.
  std::mutex mu;
  std::vector<Sent> sent;
  // The answer the emitter gives; false plays a window that does not take the event.
  bool window_takes = true;
  std::optional<rez::control_plane::InProcess> plane;
  std::vector<std::string> terminals;

  Tabs() {
    fs::create_directories(w.path() / "home");
    rez::tab_bridge::set_window_emitter([this](const std::string& event, const json::Value& payload) {
      std::lock_guard lk(mu);
      // Recorded before answering, so an event the window declines is still seen by `take`.
      sent.push_back({event, payload});
      return window_takes;
    });
    // Held in an optional so that it starts only now, once the home folder exists and the emitter
    // is set.
    plane.emplace();
    EXPECT_EQ(plane->call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  }
  ~Tabs() {
    for (const auto& t : terminals) rez::pty::close_terminal(t);
    // The emitter captures `this`, so it is replaced before the members it writes to are
    // destroyed.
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
    // Without `conv` the terminal still has an agent, but one with no conversation, which is the
    // case `t2` stands for.
    spec.agent = rez::pty::AgentRef{"claude", std::move(conv)};
    spec.label = std::move(label);
    // A failed assertion leaves only `open`, not the calling test, and the terminal is then not
    // listed for closing.
    ASSERT_TRUE(rez::pty::spawn_terminal(terminal, spec, false).has_value());
    terminals.push_back(terminal);
  }
  std::vector<Sent> take() {
    std::lock_guard lk(mu);
    // Empties the list as it reads it, so each call returns just the events since the previous
    // one.
    return std::exchange(sent, {});
  }
  bool running(const std::string& terminal) {
    auto t = rez::pty::terminal_info(terminal);
    // A terminal that is unknown and one that has exited both count as not running.
    return t && !t->exit_code;
  }
};

// Sets a tab with a conversation beside one without, then checks the listing, its filters and the
// single lookup against both.
TEST(SessionActions, WhatEachAgentTerminalCanDo) {
  Tabs t;
  t.open("sa-t1", "t1", "conv-1", "Builder");
  t.open("sa-t2", "t2", std::nullopt);
  auto all = t.plane->call("GET", "/api/session-actions");
  ASSERT_EQ(all.status, 200u) << all.body;
  std::map<std::string, json::Value> by_tab;
  // Keyed by tab so the checks do not depend on the order of rows. Two rows of one tab would
  // collapse here; the `?project=p1` count of 2 below would show them.
  const auto listed = all.json();
  // `listed` is a named value because the loop walks an array inside it, which has to outlive the
  // loop's range expression.
  for (const auto& row : listed.find("tabs")->as_array()) by_tab[at_path(row, "tabId")] = row;
  ASSERT_EQ(by_tab.size(), 2u) << all.body;
  const auto& t1 = by_tab["t1"];
  EXPECT_EQ(at_path(t1, "family"), "claude");
  EXPECT_EQ(at_path(t1, "profile"), "claude");
  EXPECT_EQ(at_path(t1, "sessionId"), "conv-1");
  EXPECT_EQ(at_path(t1, "why"), "null");
  EXPECT_EQ(at_path(t1, "live"), "true");
  EXPECT_EQ(at_path(t1, "seat"), "null");
  EXPECT_EQ(at_path(t1, "actions"), R"(["resume","fork","fork-summary"])");
  // Only the start and end of the command are checked, leaving room for arguments in between.
  EXPECT_TRUE(at_path(t1, "commands.resume").starts_with("claude")) << all.body;
  EXPECT_TRUE(at_path(t1, "commands.resume").ends_with(" --resume conv-1")) << all.body;
  EXPECT_TRUE(at_path(t1, "commands.fork").ends_with(" --resume conv-1 --fork-session")) << all.body;
  const auto& t2 = by_tab["t2"];
  EXPECT_EQ(at_path(t2, "sessionId"), "null");
  EXPECT_EQ(at_path(t2, "why"), "nothing has been said in this session yet, so there is no conversation to resume or fork");
  EXPECT_EQ(at_path(t2, "actions"), "[]");
  EXPECT_EQ(at_path(t2, "commands.resume"), "null");

  // Narrowed by tab and project.
  struct Narrow {
    std::string query;
    // An unknown project or tab is expected to give an empty list, not an error.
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
  // Bodies are compared whole. `%20` decodes to one blank and must be answered like a missing
  // target. The last case uses the `x` raw-string delimiter because its text contains a
  // parenthesis followed by a quote.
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

// The steps share one pair of tabs and their order counts: the forks need `sa-t1` alive, and the
// resume at the end stops it.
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
  // The key has to be absent for a fork; a null would read `null` and fail.
  EXPECT_EQ(at_path(f, "ended"), "(none)");
  EXPECT_TRUE(at_path(f, "command").ends_with(" --resume conv-1 --fork-session")) << fork.body;
  auto sent = t.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "center-tab://open");
  EXPECT_EQ(at_path(sent[0].payload, "projectId"), "p1");
  EXPECT_EQ(at_path(sent[0].payload, "spec.kind"), "terminal");
  EXPECT_EQ(at_path(sent[0].payload, "spec.profile"), "claude");
  // With no label in the request, the expected one is built from the terminal's own label,
  // `Builder`.
  EXPECT_EQ(at_path(sent[0].payload, "spec.label"), "Builder (fork)");
  EXPECT_EQ(at_path(sent[0].payload, "spec.resumeSessionId"), "conv-1");
  EXPECT_EQ(at_path(sent[0].payload, "spec.forkSession"), "true");
  EXPECT_EQ(at_path(sent[0].payload, "spec.after"), "t1");
  EXPECT_EQ(at_path(sent[0].payload, "spec.focus"), "true");
  // The id's value is not fixed, so only its presence is checked.
  EXPECT_NE(at_path(sent[0].payload, "requestId"), "(none)");
  EXPECT_TRUE(t.running("sa-t1"));

  // The body's label, its first 80 characters trimmed; a window that does
  // not take the event is no error.
  t.window_takes = false;
  // The label is 3 blanks and 90 x. Cutting to 80 first leaves 3 blanks and 77 x, and trimming
  // then leaves the 77 expected below; trimming first would have left 80.
  auto labelled = t.plane->call("POST", "/api/session-actions/fork",
                                R"({"target":"t1","label":"   )" + std::string(90, 'x') + R"("})");
  ASSERT_EQ(labelled.status, 200u) << labelled.body;
  EXPECT_EQ(at_path(labelled.json(), "delivered"), "false");
  sent = t.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(at_path(sent[0].payload, "spec.label"), std::string(77, 'x'));
  // Put back because the resume below expects `delivered` to be true.
  t.window_takes = true;

  // No conversation yet: nothing to resume or fork.
  for (const char* action : {"resume", "fork"}) {
    auto none = t.plane->call("POST", std::string("/api/session-actions/") + action, R"({"target":"t2"})");
    EXPECT_EQ(none.status, 409u) << action;
    EXPECT_EQ(none.body,
              R"({"error":"nothing has been said in this session yet, so there is no conversation to resume or fork"})");
  }
  // A refused action must not reach the window at all.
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
  // Checked on the terminal itself, so `ended` in the reply is not taken at its word.
  EXPECT_FALSE(t.running("sa-t1"));
  sent = t.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "center-tab://resume");
  // Comparing the whole text also pins the order of the fields and rules out extra ones.
  EXPECT_EQ(json::write(sent[0].payload), R"({"projectId":"p1","tabId":"t1","sessionId":"conv-1","profile":"claude"})");
}

}  // namespace
