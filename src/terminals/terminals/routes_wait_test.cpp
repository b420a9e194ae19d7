// POST /api/terminals/:id/wait through the real control plane in this
// process, on real terminals. A sh script stands in for an agent program
// (they cannot run here) and reports its state with OSC 7501.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminals/wait.hpp"

namespace cp = rez::control_plane;
namespace json = rez::json;
namespace pty = rez::pty;
using namespace std::chrono_literals;

namespace {

// A missing member comes back as the bare word none, while a JSON string keeps its quotes, so an
// absent value cannot be mistaken for the string "none".
std::string w_routes_wait(const json::Value* v) { return v ? json::write(*v) : "none"; }

// Two names for the same terminal, either of which can stand in the path of a later call; both are
// empty when the answer held no terminal.
struct Opened_routes_wait {
  std::string pty, id;
};

// The script goes in as a JSON value, so the writer escapes quotes and backslashes in it. A failed
// open is recorded without stopping the test, and the caller then gets empty ids.
Opened_routes_wait open_routes_wait(const cp::InProcess& plane, const std::string& script) {
  json::Object body;
  body.push_back("command", json::Value(json::Array{json::Value("sh"), json::Value("-c"), json::Value(script)}));
  // Keeps the terminal after its program ends, so later steps can still wait on it and close it.
  body.push_back("keepOpen", true);
  auto a = plane.call("POST", "/api/terminals", json::write(json::Value(std::move(body))));
  EXPECT_EQ(a.status, 200) << a.body;
  // The pointer t leads into j, so the parsed answer has to live until both strings are copied
  // out.
  const auto j = a.json();
  const auto* t = j.find("terminal");
  if (!t) return {};
  return {t->find("pty")->as_string(), t->find("id")->as_string()};
}

// The target is put into the path as it is, without escaping, so it has to be plain text such as
// an id or a one-word label.
cp::InProcess::Answer wait(const cp::InProcess& plane, const std::string& target, const std::string& body) {
  return plane.call("POST", "/api/terminals/" + target + "/wait", body);
}

}  // namespace

// Pins how an incomplete body is settled. A given kind wins; otherwise match, idle or status picks
// the kind, and exit is used when none of them is there. The flags regex and case_sensitive alone
// leave it at exit.
TEST(TerminalWait, SettledValuesOfTheBody) {
  using rez::terminals::WaitBody;
  // The expected numbers stand as timeout, then idle, the reverse of their order in the body. In
  // the fifth row idle 99999 becomes 3600 and timeout 9999 becomes 600; in the fourth row both
  // zeros are raised to 1.
  struct Case {
    WaitBody body;
    std::string kind;
    std::int64_t timeout, idle;
    std::string status;
  } cases[] = {
      {{}, "exit", 60, 20, "blocked"},
      {{.kind = "idle", .match = "x"}, "idle", 60, 20, "blocked"},
      {{.match = "x", .idle = 5}, "match", 60, 5, "blocked"},
      {{.idle = 0, .timeout = 0}, "idle", 1, 1, "blocked"},
      {{.idle = 99999, .timeout = 9999}, "idle", 600, 3600, "blocked"},
      {{.kind = "status"}, "status", 60, 20, "blocked"},
      {{.status = "done"}, "status", 60, 20, "done"},
      {{.regex = true, .case_sensitive = true}, "exit", 60, 20, "blocked"},
  };
  for (const auto& c : cases) {
    const auto p = rez::terminals::plan_wait(c.body);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.timeout.count(), c.timeout);
    EXPECT_EQ(p.idle.count(), c.idle);
    EXPECT_EQ(p.status, c.status);
  }
}

// Takes one terminal through running, ended and closed, so the order of the steps matters: the
// label must be set before the exit, and the lookups by label come after the close.
TEST(TerminalWait, ExitOfTheCurrentRunAndOfAClosedTerminal) {
  cp::InProcess plane;
  // The program ends only once the label is set, however slow the machine:
  // its exit records the label it had.
  rez::testing::TempDir dir;
  const auto go = (dir.path() / "go").string();
  auto t = open_routes_wait(plane, "while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 3");
  ASSERT_EQ(plane.call("POST", "/api/terminals/" + t.pty + "/label", R"({"label":"Three"})").status, 200);
  // Creating the file lets the loop end. The wait below may start before or after the exit, and
  // both must give the same answer.
  rez::testing::write_file(go, "");
  auto a = wait(plane, t.pty, "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  EXPECT_EQ(w_routes_wait(j.find("outcome")), R"("exited")");
  EXPECT_EQ(w_routes_wait(j.find("code")), "3");
  EXPECT_EQ(w_routes_wait(j.find("cause")), R"("exit")");
  EXPECT_EQ(w_routes_wait(j.find("reason")), R"("its program exited with code 3")");
  EXPECT_EQ(w_routes_wait(j.find("terminal")->find("pty")), "\"" + t.pty + "\"") << a.body;
  // Already ended: answered at once from the stream.
  const auto before = std::chrono::steady_clock::now();
  // The body allows 5 s and the check below 1 s, so an answer that came from running out the
  // timeout would fail. This call also uses the id where the one above used the PTY id.
  EXPECT_EQ(w_routes_wait(wait(plane, t.id, R"({"timeout":5})").json().find("code")), "3");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  // Closed after it ended: found in the stream by its id, PTY id or label.
  ASSERT_EQ(plane.call("DELETE", "/api/terminals/" + t.pty).status, 200);
  // The label was set as "Three" and is asked for as "three", so the last round also shows that
  // case is ignored in labels.
  for (const auto& target : {t.pty, t.id, std::string("three")}) {
    j = wait(plane, target, "{}").json();
    EXPECT_EQ(w_routes_wait(j.find("outcome")), R"("exited")") << target;
    // Compared as written text, so the members, their order and the lack of further ones are all
    // pinned.
    EXPECT_EQ(w_routes_wait(j.find("terminal")), R"({"id":")" + t.id + R"(","pty":")" + t.pty + R"(","label":"Three","closed":true})")
        << target;
  }
  a = wait(plane, "nosuch", "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":"no terminal is 'nosuch'","code":"not_found","target":"nosuch"})");

  // A restarted terminal waits for its new run, and times out with only its id.
  auto s = open_routes_wait(plane, "sleep 30");
  // The program sleeps for 30 s and the wait gives up after 1 s, so this is a timeout on a
  // terminal that is still running.
  a = wait(plane, s.pty, R"({"timeout":1})");
  EXPECT_EQ(a.body, R"({"outcome":"timeout","terminal":{"id":")" + s.id + R"("}})");
  pty::close_terminal(s.pty);
}

// The steps share one terminal and build on its output: the second line comes first, then the
// reported status, then the silence that the idle wait needs.
TEST(TerminalWait, MatchIdleAndStatus) {
  cp::InProcess plane;
  // The shell's printf turns \033 and \007 into the escape and bell bytes around the report. The
  // long sleep afterwards keeps the program alive and quiet.
  auto t = open_routes_wait(plane,
                "echo 'axb already'; sleep 0.4; echo 'one a.b here'; "
                "printf '\\033]7501;state=blocked:id=ask\\007'; sleep 30");
  // Read as a regular expression, "A.B" without case would also fit "axb" in the first line. The
  // excerpt from the second line shows that the dot was taken literally.
  auto a = wait(plane, t.pty, R"({"match":"A.B","timeout":5})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  EXPECT_EQ(w_routes_wait(j.find("outcome")), R"("matched")") << a.body;
  EXPECT_TRUE(w_routes_wait(j.find("excerpt")).starts_with(R"("one a.b here)")) << "a literal, case ignored: " << a.body;
  // Here the dot stands for one character, so "axb" in the earlier line matches first.
  EXPECT_TRUE(w_routes_wait(wait(plane, t.pty, R"({"match":"a.b","regex":true,"caseSensitive":true})").json().find("excerpt"))
                  .starts_with(R"("axb already)"))
      << "text already on the screen matches in the first poll";

  // No status is named, so the wait looks for blocked, which the script has already reported.
  j = wait(plane, t.pty, R"({"for":"status","timeout":5})").json();
  EXPECT_EQ(w_routes_wait(j.find("outcome")), R"("status")");
  EXPECT_EQ(w_routes_wait(j.find("status")), R"("blocked")");
  // The status member alone selects a status wait. The script does not report done, so the 1 s
  // runs out.
  j = wait(plane, t.pty, R"({"status":"done","timeout":1})").json();
  EXPECT_EQ(w_routes_wait(j.find("outcome")), R"("timeout")");

  j = wait(plane, t.pty, R"({"idle":1,"timeout":5})").json();
  EXPECT_EQ(w_routes_wait(j.find("outcome")), R"("idle")");
  // The length of the silence differs from run to run, so just its presence and type are checked.
  ASSERT_TRUE(j.find("quietMs") && j.find("quietMs")->is_number()) << json::write(j);

  // Bodies refused for a target that does exist, so the fault lies in the body. The 513 bytes are
  // one above the limit, and "Blocked" shows that status names are matched with their case.
  struct Refusal {
    std::string body;
    int status;
    std::string answer;
  } refusals[] = {
      {R"({"match":""})", 400, R"({"error":"match is 1 to 512 bytes"})"},
      {R"({"match":")" + std::string(513, 'x') + R"("})", 400, R"({"error":"match is 1 to 512 bytes"})"},
      {R"({"for":"status","status":"Blocked"})", 400, R"({"error":"status is one of idle, working, done, blocked, error"})"},
      {R"({"for":"soon"})", 400, R"({"error":"for 'soon' is not one of exit, match, idle, status"})"},
  };
  for (const auto& r : refusals) {
    a = wait(plane, t.pty, r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    EXPECT_EQ(a.body, r.answer) << r.body;
  }
  // The open bracket is not a complete expression. The comparison stops after the prefix and
  // leaves the wording that follows open.
  a = wait(plane, t.pty, R"({"match":"(","regex":true})");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.body.starts_with(R"({"error":"match: )")) << a.body;
  EXPECT_EQ(wait(plane, "nosuch", R"({"for":"soon"})").status, 404) << "the target is resolved first";
  // Dividing by 100 accepts any 4xx status, for example 400 or 422.
  EXPECT_EQ(wait(plane, t.pty, R"({"timeout":"soon"})").status / 100, 4) << "the body reader refuses the form";
  // 512 bytes is the longest match accepted: the wait runs and times out, as the script prints no
  // such text.
  EXPECT_EQ(wait(plane, t.pty, "{\"match\":\"" + std::string(512, 'q') + "\",\"timeout\":1}").json().find("outcome")->as_string(),
            "timeout");
  pty::close_terminal(t.pty);

  // A program that ends while a match waits.
  auto e = open_routes_wait(plane, "sleep 0.3; echo done");
  // The exit ends the wait well before 5 s, and matched is false to tell that the text did not
  // come.
  j = wait(plane, e.pty, R"({"match":"never shown","timeout":5})").json();
  EXPECT_EQ(w_routes_wait(j.find("outcome")), R"("exited")");
  EXPECT_EQ(w_routes_wait(j.find("matched")), "false");
  pty::close_terminal(e.pty);
}

// Opening a terminal may wait for its program in the same call; only a whole
// number of seconds asks for a wait.
TEST(TerminalWait, OpeningWaitsForTheProgramWhenAsked) {
  cp::InProcess plane;
  // The wait column is raw JSON put into the body, so "5" with its quotes arrives as a string and
  // 1.5 as a fraction. Both open the terminal without a wait, as -1 does.
  struct Case {
    std::string script, wait, outcome;
  } cases[] = {
      {"exit 3", "5", R"("exited")"},
      {"sleep 30", "0", R"("timeout")"},
      {"sleep 30", "1", R"("timeout")"},
      {"exit 3", "-1", "none"},
      {"exit 3", "1.5", "none"},
      {"exit 3", R"("5")", "none"},
  };
  for (const auto& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    auto a = plane.call("POST", "/api/terminals",
                        R"({"command":["sh","-c",")" + c.script + R"("],"keepOpen":true,"wait":)" + c.wait + "}");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(a.status, 200) << a.body;
    auto j = a.json();
    // Inside the loop this name hides the helper function wait. The pointer is null when the
    // answer has no wait member, which the table writes as none.
    const auto* wait = j.find("wait");
    EXPECT_EQ(wait ? w_routes_wait(wait->find("outcome")) : "none", c.outcome) << c.script << " wait " << c.wait;
    if (c.outcome == R"("exited")") EXPECT_EQ(w_routes_wait(wait->find("code")), "3");
    if (c.outcome == R"("timeout")") {
      EXPECT_EQ(w_routes_wait(wait->find("terminal")->find("id")), w_routes_wait(j.find("terminal")->find("id")));
      // The program would run for 30 s, so an answer within 5 s shows that the wait gave up first.
      EXPECT_LT(took, 5s) << c.wait;
    }
    pty::close_terminal(j.find("terminal")->find("pty")->as_string());
  }
}

// A terminal opened for a project starts in the project's folder; a
// relative cwd is taken from there.
TEST(TerminalWait, OpeningForAProjectStartsInItsFolder) {
  cp::InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status / 100, 2);
  // A new project's work happens in its repository folder.
  std::filesystem::create_directories(plane.root() / "p1" / "repo" / "sub");
  const auto out = (plane.root() / "pwd.txt").string();
  // The first text is added to the body and the second is the last folder expected: p1/repo
  // without a cwd, p1/repo/sub with "sub".
  for (const auto& [extra, want] : {std::pair{std::string(), std::string("repo")}, std::pair{std::string(R"(,"cwd":"sub")"), std::string("sub")}}) {
    // With the wait of 5 the call answers once pwd has ended, so the file is complete when it is
    // read. The redirection empties it again for the second round.
    auto a = plane.call("POST", "/api/terminals",
                        R"({"command":["sh","-c","pwd > )" + out + R"("],"wait":5,"projectId":"p1")" + extra + "}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(w_routes_wait(a.json().find("wait")->find("code")), "0");
    auto shown = rez::testing::read_file(out);
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    // Just the last folder is compared, since the path that pwd prints may differ from the one
    // used here, for example through a symbolic link.
    EXPECT_EQ(std::filesystem::path(shown).filename().string(), want) << shown;
  }
}
