// Centre tabs on the real program with a stand-in window: open requests
// checked and sent as window events, the report mirror, close, and the
// answer when no window is there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// The stand-in window's listener: it logs what it is sent and says it
// delivered it.
struct StubWindow {
  // Read end of the shell pipe to the stub. It stays open as long as the stub runs and is null
  // once end() has closed it.
  FILE* pipe = nullptr;
  // A pid of 0 means no stub is running. Tests check that pid is above 0 before they register the
  // window, since both numbers go into the registration.
  int pid = 0, port = 0;
  // One JSON value per line is expected here. heard() reads this file, not the pipe.
  fs::path log;
  // Starts the stub and waits until it has named its port, so a window built with a pid above 0
  // can be registered at once.
  explicit StubWindow(fs::path at) : log(std::move(at)) {
    const fs::path stub = rez::testing::source_dir() / "src/seats/seats/testdata/stub-window";
    // The inner shell prints its own pid and then execs the stub, which keeps that pid, so a
    // signal to it reaches the stub itself and not a shell around it. The single quotes keep the
    // outer shell of popen from expanding $$ to its own pid.
    pipe = ::popen(("sh -c 'echo $$; exec " + stub.string() + " " + log.string() + "'").c_str(), "r");
    // The first number is the pid from the echo, the second the port the stub prints. The read
    // blocks until both are there. If either is missing, pid goes back to 0 and the test's check
    // on it fails.
    if (pipe && std::fscanf(pipe, "%d %d", &pid, &port) != 2) pid = 0;
  }
  ~StubWindow() { end(); }
  // Stops the stub and may be called more than once, as tests call it early and the destructor
  // calls it again. The signal has to come before pclose, because pclose waits for the child to
  // exit and would hang on a stub still listening. Clearing both members turns the second call
  // into a no-op.
  void end() {
    if (pid > 0) ::kill(pid, SIGTERM);
    if (pipe) ::pclose(pipe);
    pipe = nullptr;
    pid = 0;
  }
  // Polls the log up to 100 times, 30 ms apart, so about three seconds at most, and returns as
  // soon as it holds at least the wanted number of entries. It can return more than that, or fewer
  // after the time is up, so callers must check the size themselves.
  std::vector<json::Value> heard(std::size_t want) const {
    std::vector<json::Value> out;
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(30))) {
      // Each round reads the whole log again, so the results of the round before are dropped
      // first, or entries would be counted twice.
      out.clear();
      for (const auto& line : rez::testing::read_lines(log))
        if (auto v = json::parse(line)) out.push_back(std::move(*v));
      if (out.size() >= want) break;
    }
    return out;
  }
};

}  // namespace

// The steps build on each other: an open with no window, the registration, one accepted open, a
// row of refusals, a close, and only then a look at the log. An event sent by a refusal would lie
// between the open and the close and break the count of two.
TEST(TabBridgeOnKivd, OpenReportCloseAndNoWindow) {
  // Declared before the window, so the window is destroyed first and its log's folder outlives it.
  rez::testing::TempDir t;
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);

  // No window yet: the headless service refuses.
  kf::Answer none = s.call("POST", "/api/projects/p1/center-tabs", R"({"kind":"browser","url":"https://example.org"})");
  // The same request body is accepted further down once a window is registered, so this 409 is
  // about the missing window and not about the request.
  EXPECT_EQ(none.status, 409u) << none.body;
  EXPECT_EQ(kf::str(none.json(), "error"), "needs_desktop");

  StubWindow w(t / "window.log");
  ASSERT_GT(w.pid, 0);
  // Registers the stub by its port and pid. From here on the service has somewhere to send its
  // events.
  kf::Answer reg = s.call("POST", "/api/desktop",
                          R"({"port":)" + std::to_string(w.port) + R"(,"pid":)" + std::to_string(w.pid) +
                              R"(,"secret":"0123456789abcdef"})");
  ASSERT_EQ(reg.status, 200u) << reg.body;

  kf::Answer opened = s.call("POST", "/api/projects/p1/center-tabs", R"({"kind":"browser","url":"https://example.org"})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  EXPECT_EQ(json::write(kf::member(opened.json(), "ok")), "true");
  EXPECT_EQ(json::write(kf::member(opened.json(), "delivered")), "true");
  // Kept to compare with the payload the window hears, which ties the answer to the event.
  const std::string rid = kf::str(opened.json(), "requestId");
  EXPECT_TRUE(std::regex_match(rid, std::regex(R"(^req_\d+_\d+$)"))) << rid;

  // Refusals send nothing.
  rez::testing::write_file(t / "outside.txt", "x");
  // One refused open. With terminal set, the request carries the terminal credential and the
  // client name given here; without it, client is not used. An empty error means that only the
  // status is compared.
  struct Bad {
    std::string body, client;
    bool terminal;
    unsigned status;
    std::string error;
  } bad[] = {
      {R"({"kind":"browser","url":"ftp://x"})", "cli", false, 400,
       "scheme 'ftp' is not allowed — a center browser tab only opens http and https URLs"},
      {R"({"kind":"browser"})", "cli", false, 400,
       "url is required (or set preview:true to use this project's preview URL)"},
      {R"({"kind":"browser","preview":true})", "cli", false, 400,
       "this project has no preview URL — set one in Project settings or pass url"},
      {R"({"kind":"browser","url":"https://a","group":"  "})", "cli", false, 400, "group must not be empty"},
      {R"({"kind":"file","path":"/etc/hosts"})", "ui", true, 403,
       "a file named by its absolute path is the person's (X-REZ-Client: ui); name it relative to the project"},
      {R"({"kind":"file","path":"../outside.txt"})", "cli", false, 400, ""},
      {R"({"kind":"file","path":"a.md","mode":"raw"})", "cli", false, 400, "mode 'raw' is not one of preview, split, source"},
  };
  for (const auto& b : bad) {
    // The absolute path case says it is the "ui" client but comes with a terminal's credential,
    // and is still refused with 403. The client name alone does not make a caller the person.
    kf::Answer a = b.terminal ? kf::call_as(s.port, s.terminal_credential(), "POST", "/api/projects/p1/center-tabs",
                                            b.body, b.client)
                              : s.call("POST", "/api/projects/p1/center-tabs", b.body);
    EXPECT_EQ(a.status, b.status) << b.body << " " << a.body;
    if (!b.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), b.error) << b.body;
  }
  // The body would be fine for a known project, so the 404 comes from the project id in the path.
  EXPECT_EQ(s.call("POST", "/api/projects/nope/center-tabs", R"({"kind":"code-map"})").status, 404u);

  // A close, then what the window heard: the open with its project and the close.
  kf::Answer closed = s.call("DELETE", "/api/projects/p1/center-tabs/t9");
  ASSERT_EQ(closed.status, 200u) << closed.body;
  const auto heard = w.heard(2);
  ASSERT_EQ(heard.size(), 2u);
  // The log entry's body is itself JSON text, so it is parsed a second time. If that fails, a null
  // value takes its place, so an empty optional is never read.
  const json::Value open = json::parse(kf::str(heard[0], "body")).value_or(json::Value(nullptr));
  EXPECT_EQ(kf::str(open, "event"), "center-tab://open");
  const json::Value& payload = kf::member(open, "payload");
  EXPECT_EQ(kf::str(payload, "projectId"), "p1");
  EXPECT_EQ(kf::str(payload, "requestId"), rid);
  // Compared as text, which pins the order of the fields and shows that a field the caller left
  // out arrives as an explicit null.
  EXPECT_EQ(json::write(kf::member(payload, "spec")),
            R"({"kind":"browser","url":"https://example.org","worktree":null,"focus":null,"group":null,)"
            R"("pending":null,"title":null,"preview":null,"service":null,"scope":null})");
  const json::Value close = json::parse(kf::str(heard[1], "body")).value_or(json::Value(nullptr));
  EXPECT_EQ(kf::str(close, "event"), "center-tab://close");
  EXPECT_EQ(json::write(kf::member(close, "payload")), R"({"projectId":"p1","tabId":"t9"})");

  // The report mirror keeps the project of the path.
  kf::Answer rep = s.call("POST", "/api/projects/p1/center-tabs/report",
                          R"({"workspaceKey":"w1","projectId":"other","tabs":[{"id":"t1","kind":"run","title":"dev"}]})");
  ASSERT_EQ(rep.status, 200u) << rep.body;
  EXPECT_EQ(rep.body, R"({"ok":true})");
  // Kept in a named value because ws below refers into it. A temporary would be gone by the time
  // ws is read.
  const json::Value listed = s.call("GET", "/api/projects/p1/center-tabs").json();
  const auto& ws = kf::member(listed, "workspaces").as_array();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(kf::str(ws[0], "projectId"), "p1");
  EXPECT_EQ(kf::str(ws[0], "workspaceKey"), "w1");
  // The report carries no time, so a value above 0 shows that the service stamped it on arrival.
  EXPECT_GT(kf::num(ws[0], "reportedAt"), 0);
  // Nothing was filed under the project the body named, and the answer is an empty list, not an
  // error, although no such project was created here.
  EXPECT_EQ(s.call("GET", "/api/projects/other/center-tabs").body, R"({"workspaces":[]})");
  // A report without a workspaceKey is a body of the wrong shape and gets 422. The refusals above,
  // whose fields are there but not acceptable, get 400 or 403.
  EXPECT_EQ(s.call("POST", "/api/projects/p1/center-tabs/report", R"({"tabs":[]})").status, 422u);

  // The window goes: the next open is refused and the registration dropped.
  w.end();
  kf::Answer gone = s.call("POST", "/api/projects/p1/center-tabs", R"({"kind":"code-map"})");
  EXPECT_EQ(gone.status, 409u) << gone.body;
  EXPECT_EQ(kf::str(gone.json(), "error"), "needs_desktop");
}

// A terminal tab may resume an agent program's session by its id: only the
// programs that keep sessions take one, a fork needs the session, and what
// passes reaches the window with every field in its place.
TEST(TabBridgeOnKivd, ATerminalTabResumesOnlyAnAgentProgramsSession) {
  rez::testing::TempDir t;
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  StubWindow w(t / "window.log");
  ASSERT_GT(w.pid, 0);
  ASSERT_EQ(s.call("POST", "/api/desktop",
                   R"({"port":)" + std::to_string(w.port) + R"(,"pid":)" + std::to_string(w.pid) +
                       R"(,"secret":"0123456789abcdef"})")
                .status,
            200u);
  // Each row compares the whole message, which shows which check answered. The same id "s1" is
  // turned down for its profile with shell or with no profile, and for its form with codex.
  const struct {
    std::string body, error;
  } refused[] = {
      {R"({"kind":"terminal","profile":"claude-interactive","resumeSessionId":"a b"})",
       "resumeSessionId 'a b' is not a valid session id"},
      {R"({"kind":"terminal","profile":"claude-interactive","forkSession":true})",
       "forkSession requires resumeSessionId"},
      {R"({"kind":"terminal","profile":"shell","resumeSessionId":"s1"})",
       "resumeSessionId is only accepted for the profiles of Claude Code, Codex and Antigravity"},
      {R"({"kind":"terminal","resumeSessionId":"s1"})",
       "resumeSessionId is only accepted for the profiles of Claude Code, Codex and Antigravity"},
      // A session id is a UUID, judged once the agent may resume at all.
      {R"({"kind":"terminal","profile":"codex","resumeSessionId":"s1"})",
       "resumeSessionId 's1' is not a valid session id"},
      {R"({"kind":"terminal","profile":"gemini","resumeSessionId":"s1"})",
       "Gemini CLI resumes by list position (`--resume <number>` or `latest`), never by session id, and keeps no "
       "record "
       "REZ can read"},
  };
  for (const auto& r : refused) {
    kf::Answer a = s.call("POST", "/api/projects/p1/center-tabs", r.body);
    EXPECT_EQ(a.status, 400u) << r.body << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), r.error) << r.body;
  }
  // An Antigravity terminal comes back only at the person's own press.
  const std::string agy =
      R"({"kind":"terminal","profile":"agy","resumeSessionId":"0b7e6c1a-54f2-4c1e-9a43-2f0d9e8b7a61"})";
  // Refused because the caller is "cli", an agent's client name.
  EXPECT_EQ(kf::call(s.port, "POST", "/api/projects/p1/center-tabs", agy, "cli")->status, 403u);
  // Refused although the caller claims "ui", because the credential is a terminal's.
  EXPECT_EQ(kf::call_as(s.port, s.terminal_credential(), "POST", "/api/projects/p1/center-tabs", agy, "ui").status,
            403u)
      << "a program the service started is never the person's window";
  // The UUID is in capitals on purpose. It is accepted and must reach the window with its case
  // unchanged, next to the label, the focus and the fork flag.
  kf::Answer opened = s.call("POST", "/api/projects/p1/center-tabs",
                             R"({"kind":"terminal","profile":"claude-interactive","label":"Login fix","focus":true,)"
                             R"("resumeSessionId":"0B7E6C1A-54F2-4C1E-9A43-2F0D9E8B7A61","forkSession":true})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  // All refusals came before this open, so an event from any of them would make the count larger
  // than one.
  const auto heard = w.heard(1);
  ASSERT_EQ(heard.size(), 1u) << "refusals send nothing";
  const json::Value open = json::parse(kf::str(heard[0], "body")).value_or(json::Value(nullptr));
  // Text comparison again: all given fields in their fixed order, and null for those left out.
  EXPECT_EQ(json::write(kf::member(kf::member(open, "payload"), "spec")),
            R"({"kind":"terminal","profile":"claude-interactive","worktree":null,"label":"Login fix","focus":true,)"
            R"("prompt":null,"group":null,"resumeSessionId":"0B7E6C1A-54F2-4C1E-9A43-2F0D9E8B7A61","forkSession":true,)"
            R"("cwd":null,"scope":null})");
}

namespace {

// A project p1 over a fresh repository, and the stand-in window registered.
struct WindowedProject {
  // Members are built in the order they are declared and destroyed in reverse. The folder comes
  // first because the window's log and the repository live in it, so it is removed last.
  rez::testing::TempDir t;
  kf::Served s;
  // Canonical path of the repository. Tests compare it with paths the service answers. Empty if
  // setup stopped early.
  fs::path repo;
  StubWindow w{t / "window.log"};
  // True only when every step of the constructor succeeded. Each test asserts it before doing
  // anything else.
  bool ready = false;
  // The setup reports failure through ready, because GoogleTest's ASSERT macros cannot be used in
  // a constructor. An early return leaves ready false and skips the steps that depend on the
  // failed one.
  explicit WindowedProject(std::map<std::string, std::string> env = {}) : s(with_keychain(std::move(env))) {
    if (!s.healthy || w.pid <= 0) return;
    // Resolves links in the temporary path, so that comparing it with the service's answers as
    // plain strings does not fail on two spellings of one folder.
    repo = fs::canonical(kf::new_repo(t / "repo"));
    if (kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})", "ui")->status != 200)
      return;
    // Ties the repository to the project. The path goes through the JSON writer so that it is
    // quoted and escaped correctly.
    if (s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}").status != 200)
      return;
    // Registering the window comes last, so ready also vouches for the project and its repository.
    ready = s.call("POST", "/api/desktop",
                   R"({"port":)" + std::to_string(w.port) + R"(,"pid":)" + std::to_string(w.pid) +
                       R"(,"secret":"0123456789abcdef"})")
                .status == 200;
  }
  // Works on its own copy of the settings and sets the keychain entry last, so a test cannot
  // override it by accident. It is static because it runs while the object is still being built.
  static std::map<std::string, std::string> with_keychain(std::map<std::string, std::string> env) {
    env["REZ_KEYCHAIN"] = "memory";
    return env;
  }
  // Sends a request under a chosen client name. If no answer comes, a default Answer is returned,
  // so the caller's checks see that instead of reading an empty optional.
  kf::Answer as(const std::string& client, const std::string& method, const std::string& path,
                const std::string& body = "") const {
    auto a = kf::call(s.port, method, path, body, client);
    return a ? *a : kf::Answer{};
  }
  // The events the window heard, as "event payload" lines.
  std::vector<std::string> heard(std::size_t want) const {
    std::vector<std::string> out;
    for (const auto& v : w.heard(want)) {
      const json::Value e = json::parse(kf::str(v, "body")).value_or(json::Value(nullptr));
      out.push_back(kf::str(e, "event") + " " + json::write(kf::member(e, "payload")));
    }
    return out;
  }
};

}  // namespace

// Run control and pane splits: an agent may stop any run tab but not start
// a guarded script the window reported behind one; only the person splits a
// pane, whose command is cleaned and checked before the window sees it.
TEST(TabBridgeOnKivd, RunControlAndSplitsKeepThePersonsRules) {
  WindowedProject p;
  ASSERT_TRUE(p.ready) << p.s.k.err();
  // Two scripts: ship is guarded, dev is not. The tabs reported next point to them by id.
  rez::testing::write_file(p.repo / ".rez/run.json",
                           R"({"scripts":[{"id":"ship","argv":["./ship"],"guarded":true},{"id":"dev","command":"vite"}]})");
  // A run request names only a tab, so this report is what links t1 to the guarded ship and t2 to
  // the open dev. Without it the service could not tell that t1 is guarded.
  ASSERT_EQ(p.s.call("POST", "/api/projects/p1/center-tabs/report",
                     R"({"workspaceKey":"w1","projectId":"p1","tabs":[{"id":"t1","kind":"run","title":"ship",)"
                     R"("script":"ship"},{"id":"t2","kind":"run","title":"dev","script":"dev"}]})")
                .status,
            200u);
  const std::string guarded =
      "this script is guarded (a production step): only the person starts it, with Run in its tab (X-REZ-Client: ui). "
      "Open the tab without autoStart and say which one to press";
  const std::string persons =
      "running a command in a pane is the person's: it takes the human seat (X-REZ-Client: ui), which an agent grant "
      "cannot claim";
  // Exactly the longest tab id that passes. The cases use it once as it is, accepted, and once
  // with one more letter, 65 in all, refused.
  const std::string letters64(64, 'a');
  // The rows run in order, and those with 200 must match the list of events below. The tab id a.b
  // shows the order of the checks: "cli" gets 403 for being no person, "ui" gets 400 for the id.
  // The tab "never" was not reported, so no guarded script is known behind it and a restart
  // passes. A command with a lone \r is refused, while \r\n is accepted and becomes \n. The last
  // row gives its fields by position, as a JSON array.
  const struct {
    std::string client, path, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"cli", "/api/projects/p1/center-tabs/t1/run", R"({"action":"Start"})", 400,
       "unknown action 'Start': expected start, stop or restart"},
      {"cli", "/api/projects/p1/center-tabs/t1/run", R"({"action":"start"})", 403, guarded},
      {"cli", "/api/projects/p1/center-tabs/t1/run", R"({"action":"restart"})", 403, guarded},
      {"cli", "/api/projects/p1/center-tabs/t1/run", R"({"action":"stop"})", 200, ""},
      {"ui", "/api/projects/p1/center-tabs/t1/run", R"({"action":"start"})", 200, ""},
      {"cli", "/api/projects/p1/center-tabs/t2/run", R"({"action":"start"})", 200, ""},
      {"cli", "/api/projects/p1/center-tabs/never/run", R"({"action":"restart"})", 200, ""},
      {"cli", "/api/projects/nope/center-tabs/t1/run", R"({"action":"stop"})", 404, ""},
      {"cli", "/api/projects/p1/center-tabs/t1/run", R"({})", 422, ""},
      {"cli", "/api/projects/p1/center-tabs/a.b/split", R"({"command":"ls"})", 403, persons},
      {"ui", "/api/projects/p1/center-tabs/a.b/split", R"({"command":"ls"})", 400, "tab id is not a tab id"},
      {"ui", "/api/projects/p1/center-tabs/" + letters64 + "a/split", R"({"command":"ls"})", 400,
       "tab id is not a tab id"},
      {"ui", "/api/projects/p1/center-tabs/t1/split", R"({"dir":"Row","command":"ls"})", 400,
       "unknown dir 'Row': expected column or row"},
      {"ui", "/api/projects/p1/center-tabs/t1/split", R"({"command":" \n \r\n "})", 400, "command is empty"},
      {"ui", "/api/projects/p1/center-tabs/t1/split", R"({"command":"ls \u202e x"})", 400,
       "command carries a control or direction-changing character"},
      {"ui", "/api/projects/p1/center-tabs/t1/split", R"({"command":"ls\u200b"})", 400,
       "command carries a control or direction-changing character"},
      {"ui", "/api/projects/p1/center-tabs/t1/split", R"({"command":"ls\rrm"})", 400,
       "command carries a control or direction-changing character"},
      {"ui", "/api/projects/p1/center-tabs/t1/split", R"({"command":")" + std::string(4001, 'x') + R"("})", 400,
       "command must be 4000 characters or fewer"},
      {"ui", "/api/projects/p1/center-tabs/t1/split", R"({"dir":"row"})", 422, ""},
      {"ui", "/api/projects/p1/center-tabs/" + letters64 + "/split",
       R"({"command":"  npm test\r\nnpm run lint \n","title":")" + std::string(100, 'T') + R"("})", 200, ""},
      {"ui", "/api/projects/p1/center-tabs/t1/split", R"(["row","\tmake"])", 200, ""},
  };
  for (const auto& c : cases) {
    const kf::Answer a = p.as(c.client, "POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << " " << a.body;
    // Rows with an empty error compare only the status, either because they succeed or because the
    // wording is not pinned here.
    if (!c.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.body;
    // Every accepted run or split gives the same short answer, whatever the action was.
    if (a.status == 200) EXPECT_EQ(a.body, R"({"ok":true,"delivered":true})");
  }
  // Only what was answered 200 reached the window, in order.
  const std::vector<std::string> want = {
      R"(center-tab://run {"projectId":"p1","tabId":"t1","action":"stop"})",
      R"(center-tab://run {"projectId":"p1","tabId":"t1","action":"start"})",
      R"(center-tab://run {"projectId":"p1","tabId":"t2","action":"start"})",
      R"(center-tab://run {"projectId":"p1","tabId":"never","action":"restart"})",
      R"(center-tab://split {"projectId":"p1","tabId":")" + letters64 +
          R"(","dir":"column","command":"npm test\nnpm run lint","title":")" + std::string(40, 'T') + R"("})",
      R"(center-tab://split {"projectId":"p1","tabId":"t1","dir":"row","command":"\tmake","title":""})",
  };
  EXPECT_EQ(p.heard(want.size()), want);

  // The window gone, the headless service refuses and sends nothing.
  p.w.end();
  // An agent may stop any run tab while a window is there, so the 409 can only come from the
  // window being gone.
  const kf::Answer gone = p.s.call("POST", "/api/projects/p1/center-tabs/t2/run", R"({"action":"stop"})");
  EXPECT_EQ(gone.status, 409u) << gone.body;
  EXPECT_EQ(kf::str(gone.json(), "error"), "needs_desktop");
}

// Resumable sessions come from the agents' hook events of the working
// folder: the newest per tab is listed and resumed; the resume plan gives
// every bound tab one row, a resumable session winning over an ended one.
TEST(TabBridgeOnKivd, ResumableSessionsTheirResumeAndThePlan) {
  // Claude Code's own transcripts: one that holds a conversation, one that
  // holds none.
  rez::testing::TempDir claude;
  // One user message, which makes this a session with a conversation. The file name and the
  // sessionId inside agree.
  rez::testing::write_file(claude / "x" / "s-talk.jsonl",
                           R"({"type":"user","sessionId":"s-talk","cwd":"/nowhere","timestamp":"2026-01-02T10:00:00Z",)"
                           R"("message":{"content":"the login button"}})"
                           "\n");
  // Only a system line and no message of a user, so the session is known but has no turn to come
  // back to.
  rez::testing::write_file(claude / "x" / "s-quiet.jsonl",
                           R"({"type":"system","sessionId":"s-quiet","timestamp":"2026-01-01T00:00:00Z","subtype":"x"})"
                           "\n");
  // Points the service at the transcripts above. They are written before it starts, and their
  // folder is declared first so that it outlives the service.
  WindowedProject p({{"REZ_CLAUDE_PROJECTS_DIR", claude.path().string()}});
  ASSERT_TRUE(p.ready) << p.s.k.err();
  // The hook route wants a token, which is read from the endpoint file in the service's config
  // folder once the service is up.
  const auto ep = json::parse(rez::testing::read_file(p.s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
  ASSERT_TRUE(ep);
  const std::string token = kf::str(*ep, "token");
  // Already a quoted JSON string, ready to be pasted into the hook bodies.
  const std::string cwd = json::write(json::Value(p.repo.string()));
  // Posts one hook event as the agent would. An empty tab leaves the tab header out, which stands
  // for an event from outside any tab. Extra fields in more must begin with a comma, as they are
  // pasted in behind cwd.
  const auto hook = [&](const std::string& tab, const std::string& session, const std::string& event,
                        const std::string& more = "") {
    kf::Fields headers = {{"x-rez-hook-token", token}};
    if (!tab.empty()) headers.push_back({"x-rez-tab", tab});
    auto a = kf::request(p.s.port, "POST", "/api/hooks/claude", "127.0.0.1", headers,
                         R"({"hook_event_name":")" + event + R"(","session_id":")" + session + R"(","cwd":)" + cwd +
                             more + "}");
    ASSERT_TRUE(a && a->status == 200) << event << " " << (a ? a->body : "no answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each event a later millisecond
  };
  const std::string a1 = "11111111-1111-4111-8111-111111111111", a2 = "22222222-2222-4222-8222-222222222222",
                    d1 = "44444444-4444-4444-8444-444444444444", d2 = "55555555-5555-4555-8555-555555555555",
                    f1 = "66666666-6666-4666-8666-666666666666";
  // Starts with a comma to fit the hook bodies. The prompt comes back as the session's title and
  // the transcript path is listed as given, though no such file exists.
  const std::string prompt = R"(,"prompt":"fix login","transcript_path":"/nowhere/t.jsonl")";
  // The order of these calls is the data of the test, as the newest event decides per tab. After
  // them tA has two live sessions, tD one live and one ended, and tF only an ended one.
  hook("tA", a1, "UserPromptSubmit", prompt);
  hook("tA", a2, "UserPromptSubmit", prompt);         // the newer of tab tA
  hook("tC", "plain-id", "UserPromptSubmit", prompt);  // bound, but no session id of Claude's
  hook("tD", d1, "UserPromptSubmit", prompt);
  hook("tD", d2, "UserPromptSubmit", prompt);  // tD's binding moves to d2...
  hook("", d2, "SessionEnd");                  // ...which ends outside its tab
  hook("tF", f1, "UserPromptSubmit", prompt);
  hook("", f1, "SessionEnd");
  hook("tG", "s-talk", "UserPromptSubmit", prompt);   // not a UUID, but the index holds its conversation
  hook("tH", "s-quiet", "UserPromptSubmit", prompt);  // the index knows it, with no turn in it

  // The list takes its sessions from the hook events alone.
  const kf::Answer listed = p.s.call("GET", "/api/projects/p1/resumable");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  std::vector<std::string> entries;
  for (const auto& e : kf::member(listed.json(), "entries").as_array()) {
    entries.push_back(kf::str(e, "tabId") + " " + kf::str(e, "sessionId") + " " + kf::str(e, "title") + " " +
                      kf::str(e, "transcriptPath"));
    // All events were sent with the repository as their folder, and the list must give that same
    // folder back.
    EXPECT_EQ(kf::str(e, "cwd"), p.repo.string());
    EXPECT_GT(kf::num(e, "updatedAt"), 0);
  }
  // tA shows a2, the later of its two. tD falls back to d1 because d2 has ended. tD stands first,
  // as its prompt came after those of tA. tF has ended, and tC, tG and tH have ids that are no
  // UUID, so none of them is listed, although the plan below finds tG resumable.
  EXPECT_EQ(entries, (std::vector<std::string>{"tD " + d1 + " fix login /nowhere/t.jsonl",
                                               "tA " + a2 + " fix login /nowhere/t.jsonl"}));

  // The plan differs from the list: it also names the tabs that cannot be resumed and gives the
  // reason for each.
  const kf::Answer plan = p.s.call("GET", "/api/center-tabs/resume-plan?projectId=p1");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  std::vector<std::string> rows;
  for (const auto& r : kf::member(plan.json(), "tabs").as_array()) {
    rows.push_back(kf::str(r, "tabId") + " " + kf::str(r, "sessionId") + " " +
                   json::write(kf::member(r, "resumable")) + " " + kf::str(r, "reason"));
    EXPECT_EQ(kf::str(r, "cwd"), p.repo.string());
  }
  // tD shows d1 although its binding had moved to d2, since a resumable session wins over an ended
  // one. tG and tH both have ids that are no UUID, and the transcripts decide between them: s-talk
  // holds a message, s-quiet does not. tC's id is in no transcript, hence unknown-session.
  EXPECT_EQ(rows, (std::vector<std::string>{"tA " + a2 + " true ok", "tC plain-id false unknown-session",
                                            "tD " + d1 + " true ok", "tF " + f1 + " false ended",
                                            "tG s-talk true ok", "tH s-quiet false no-conversation"}));

  // Resume: the tab's newest session goes to the window; a tab with nothing
  // recorded, or another folder, sends nothing.
  const kf::Answer resumed = p.s.call("POST", "/api/projects/p1/center-tabs/tA/resume");
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_EQ(resumed.body, R"({"ok":true,"delivered":true,"sessionId":")" + a2 + "\"}");
  // tC is bound, but only to an id that cannot be resumed, and tZ was never seen; both get the
  // same answer. An unknown worktree is a 400, an unknown project a 404.
  const struct {
    std::string path;
    unsigned status;
    std::string error;
  } refused[] = {
      {"/api/projects/p1/center-tabs/tC/resume", 404, "nothing_to_resume"},
      {"/api/projects/p1/center-tabs/tZ/resume", 404, "nothing_to_resume"},
      {"/api/projects/p1/center-tabs/tA/resume?worktree=nope", 400, ""},
      {"/api/projects/nope/center-tabs/tA/resume", 404, ""},
  };
  for (const auto& r : refused) {
    const kf::Answer a = p.s.call("POST", r.path);
    EXPECT_EQ(a.status, r.status) << r.path << " " << a.body;
    if (!r.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), r.error) << r.path;
  }
  // The whole list is compared with a single event, so one sent by any of the refused requests
  // would fail it.
  EXPECT_EQ(p.heard(1), (std::vector<std::string>{R"(center-tab://resume {"projectId":"p1","tabId":"tA","sessionId":")" +
                                                  a2 + "\"}"}));
  EXPECT_EQ(p.s.call("GET", "/api/projects/nope/resumable").status, 404u);
  EXPECT_EQ(p.s.call("GET", "/api/center-tabs/resume-plan?projectId=nope").status, 404u);
  // Leaving the project out is a bad request, 400, while naming an unknown one is a 404.
  EXPECT_EQ(p.s.call("GET", "/api/center-tabs/resume-plan").status, 400u);
  EXPECT_EQ(p.s.call("GET", "/api/projects/p1/resumable?worktree=nope").status, 400u);
}

// Run, artifact, Worker and Graphify tabs, and a tab filed under a Worker:
// each checked against the project before the window hears of it.
TEST(TabBridgeOnKivd, RunArtifactWorkerAndGraphifyTabs) {
  WindowedProject p;
  ASSERT_TRUE(p.ready) << p.s.k.err();
  // ship has no label and is guarded, dev has a label and is not. The cases use the difference
  // both for the title and for autoStart.
  rez::testing::write_file(p.repo / ".rez/run.json",
                           R"({"scripts":[{"id":"ship","argv":["sh","-c","echo ship"],"guarded":true},)"
                           R"({"id":"dev","label":"Dev server","command":"true"}]})");
  // Three Worker folders for three outcomes: a config with a name, one without a name, and a
  // folder with no config at all.
  rez::testing::write_file(p.repo / "workers/api/wrangler.json", R"({"name":"api","main":"src/index.ts"})");
  rez::testing::write_file(p.repo / "workers/bare/wrangler.toml", "main = \"x.ts\"\n");
  fs::create_directories(p.repo / "workers/none");
  rez::testing::write_file(p.s.home.root() / "p1/artifacts/intro.html", "<p>hi</p>");
  // A folder that carries an artifact's file name. It exists, yet must be answered like a missing
  // artifact.
  fs::create_directories(p.s.home.root() / "p1/artifacts/folder.html");

  // The script ids as the run-scripts list gives them.
  const json::Value listed = p.s.call("GET", "/api/projects/p1/run-scripts").json();
  std::string ship, dev;
  // An answer without a scripts array leaves both ids empty, and the two asserts after the loop
  // then stop the test and print what was listed.
  if (const json::Value* scripts = listed.find("scripts"); scripts && scripts->is_array())
    for (const json::Value& s : scripts->as_array()) {
      if (kf::str(s, "name") == "ship") ship = kf::str(s, "id");
      if (kf::str(s, "name") == "dev") dev = kf::str(s, "id");
    }
  ASSERT_FALSE(ship.empty()) << json::write(listed);
  ASSERT_FALSE(dev.empty()) << json::write(listed);

  const std::string guarded =
      "this script is guarded (a production step): only the person starts it, with Run in its tab (X-REZ-Client: ui). "
      "Open the tab without autoStart and say which one to press";
  // Begins with a comma, to be pasted behind another field.
  const std::string scope = R"(,"scope":{"kind":"function","path":"workers/api","name":"api"})";
  // A guarded script may be opened by anyone, but "cli" may not ask for it to start by itself. The
  // person may, here with the spelling auto_start. A Worker's name must be the one in its config,
  // and a scope on another kind of tab is held to the same rule. Nine rows answer 200, and their
  // order gives the indexes used after the loop.
  const struct {
    std::string client, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"cli", R"({"kind":"run","script":"nope"})", 404, "Script nope is not defined in " + p.repo.string() + " any more"},
      {"cli", R"({"kind":"run","script":")" + ship + R"(","autoStart":true})", 403, guarded},
      {"cli", R"({"kind":"run","script":")" + ship + R"("})", 200, ""},
      {"ui", R"({"kind":"run","script":")" + ship + R"(","auto_start":true})", 200, ""},
      {"cli", R"({"kind":"run","script":")" + dev + R"(","autoStart":true})", 200, ""},
      {"cli", R"({"kind":"artifact","artifactId":"intro"})", 200, ""},
      {"cli", R"({"kind":"artifact","artifactId":"missing"})", 404, "no such artifact: missing"},
      {"cli", R"({"kind":"artifact","artifactId":"folder"})", 404, "no such artifact: folder"},
      {"cli", R"({"kind":"artifact","artifactId":"../p1/artifacts/intro"})", 400, ""},
      {"cli", R"({"kind":"worker","name":"api","path":"workers/api"})", 200, ""},
      {"cli", R"({"kind":"worker","name":"web","path":"workers/api"})", 400,
       "the wrangler config at 'workers/api' names worker 'api', not 'web'"},
      {"cli", R"({"kind":"worker","name":"x","path":"workers/bare"})", 400,
       "the wrangler config at 'workers/bare' has no name"},
      {"cli", R"({"kind":"worker","name":"x","path":"workers/none"})", 400,
       "no wrangler config found at 'workers/none'"},
      {"cli", R"({"kind":"worker","name":"x","path":"workers/api/wrangler.json"})", 400,
       "'workers/api/wrangler.json' is not a directory"},
      {"cli", R"({"kind":"worker","name":"x","path":"../elsewhere"})", 400, ""},
      {"cli", R"({"kind":"graphify","application":"app1","view":"tree","graphifyScope":"core"})", 200, ""},
      {"cli", R"({"kind":"graphify","application":"App"})", 400, ""},
      {"cli", R"({"kind":"graphify","application":"app1","view":"list"})", 400,
       "view 'list' must be graph, tree or callflow"},
      {"cli", R"({"kind":"graphify","application":"app1","graphifyScope":"a/b"})", 400,
       "graphifyScope 'a/b' is not a plain name (letters, digits, - _ . only)"},
      {"cli", R"({"kind":"graphify","application":"app1","graphifyScope":".core"})", 400,
       "graphifyScope '.core' is not a plain name (letters, digits, - _ . only)"},
      {"cli", R"({"kind":"code-map")" + scope + "}", 200, ""},
      {"cli", R"({"kind":"code-map","scope":{"kind":"function","path":"workers/api","name":"web"}})", 400,
       "the wrangler config at 'workers/api' names worker 'api', not 'web'"},
      {"cli", R"({"kind":"browser","url":"https://a","service":"penpot"})", 200, ""},
      {"cli", R"({"kind":"browser","url":"https://a","service":"nope"})", 400, ""},
      {"cli", R"({"kind":"run"})", 422, ""},
      // A terminal tab showing a seat: only a live one, shown as it is.
      {"cli", R"({"kind":"terminal","agent":"nobody"})", 404, "no live seat 'nobody': rez_agents lists the running ones"},
      {"cli", R"({"kind":"terminal","agent":"nobody","prompt":"hi"})", 400,
       "a seat's tab shows the seat as it is: prompt, resumeSessionId and cwd do not go with agent"},
      {"cli", R"({"kind":"terminal","agent":"no body"})", 400, ""},
      {"cli", R"({"kind":"terminal","profile":"shell","prompt":"hi"})", 400, "prompt is only accepted for Claude profiles"},
      {"cli", R"({"kind":"terminal","profile":"nope"})", 400, ""},
      {"cli", R"({"kind":"terminal","profile":"shell","cwd":"workers"})", 200, ""},
      {"cli", R"({"kind":"terminal","profile":"shell","cwd":"../.."})", 400, ""},
      {"cli", R"({"kind":"terminal","profile":"shell","cwd":"workers/api/wrangler.json"})", 400,
       "'workers/api/wrangler.json' is not a directory"},
      {"cli", R"({"kind":"terminal","profile":"claude-interactive","prompt":")" + std::string(8001, 'p') + R"("})", 400,
       "prompt must be 8000 characters or fewer"},
  };
  // Counts the accepted rows, so the expected number of events follows the table when rows are
  // added.
  std::size_t opened = 0;
  for (const auto& c : cases) {
    const kf::Answer a = p.as(c.client, "POST", "/api/projects/p1/center-tabs", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.body;
    if (a.status == 200) ++opened;
  }
  const auto heard = p.heard(opened);
  ASSERT_EQ(heard.size(), opened) << "only what was answered 200 reached the window";
  // Here i counts accepted opens from 0, not rows of the table. A new row with 200 placed before
  // the others shifts the indexes used below.
  auto spec_of = [&](std::size_t i) {
    const std::string& line = heard[i];
    const json::Value payload = json::parse(line.substr(line.find(' ') + 1)).value_or(json::Value(nullptr));
    return json::write(kf::member(payload, "spec"));
  };
  // A run tab without a title takes the script's label, else its id.
  EXPECT_EQ(spec_of(0).find(R"("title":null)"), std::string::npos) << spec_of(0);
  // The request spelled it auto_start, and the window gets it as autoStart.
  EXPECT_NE(spec_of(1).find(R"("autoStart":true)"), std::string::npos) << spec_of(1);
  EXPECT_NE(spec_of(2).find(R"("title":"Dev server")"), std::string::npos) << spec_of(2);
  // Index 6 is the seventh accepted row, the code map with a scope.
  EXPECT_NE(spec_of(6).find(R"("scope":{"kind":"function","path":"workers/api","name":"api"})"), std::string::npos)
      << spec_of(6);
}

// File tabs: a file of the working folder by its relative path (or the
// person's absolute path inside it, made relative), or the person's file
// outside every project, read only and only of a kind the viewer shows.
TEST(TabBridgeOnKivd, FileTabsOfTheProjectAndOutsideIt) {
  WindowedProject p;
  ASSERT_TRUE(p.ready) << p.s.k.err();
  rez::testing::write_file(p.repo / "docs/a.md", "# A");
  // Beside the repository and so outside the project. The path is canonical because the service's
  // answer is compared with it as text.
  const fs::path out = fs::canonical(p.t.path()) / "out";
  rez::testing::write_file(out / "notes.txt", "notes");
  // The literal is split because a hex escape takes in every hex digit that follows, and the E
  // would be read as part of \x7f.
  rez::testing::write_file(out / "tool.bin",
                           "\x7f"
                           "ELF");
  // The content is harmless text, and the refusal names the file, so it is the file name that
  // counts.
  rez::testing::write_file(out / "keys/id_ed25519", "key");
  // A link inside the repository that leads out of it. By its text link/notes.txt is a path of the
  // project, so only resolving the link shows that it escapes.
  fs::create_symlink(out, p.repo / "link");
  // Builds the request body. The path is written as JSON so that it is escaped, and more must
  // begin with a comma.
  auto file_tab = [](const std::string& path, const std::string& more = "") {
    return R"({"kind":"file","path":)" + json::write(json::Value(path)) + more + "}";
  };
  const std::string others =
      "a file named by its absolute path is the person's (X-REZ-Client: ui); name it relative "
      "to the project";
  // The three accepted rows come first: a relative path, the person's absolute path inside the
  // project, and the person's absolute path outside it. An absolute path from "cli" is refused
  // even when it points into the project, so the form of the path decides there and not the place.
  // Outside files must also exist, be regular files and be of a kind that is shown.
  const struct {
    std::string client, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"cli", file_tab("docs/a.md"), 200, ""},
      {"ui", file_tab((p.repo / "docs/a.md").string()), 200, ""},
      {"ui", file_tab((out / "notes.txt").string()), 200, ""},
      {"ui", file_tab((out / "tool.bin").string()), 415,
       "this kind of file is not shown here; open it in the system app"},
      {"ui", file_tab((out / "gone.txt").string()), 404, ""},
      {"ui", file_tab(out.string()), 400, "path is not a regular file"},
      {"ui", file_tab((out / "keys/id_ed25519").string()), 403,
       "'id_ed25519' looks like a key or a credential; REZ does not show it"},
      {"ui", file_tab((out / "notes.txt").string(), R"(,"mode":"raw")"), 400,
       "mode 'raw' is not one of preview, split, source"},
      {"cli", file_tab((out / "notes.txt").string()), 403, others},
      {"cli", file_tab((p.repo / "docs/a.md").string()), 403, others},
      {"cli", file_tab("docs/missing.md"), 400, "no such file: docs/missing.md"},
      {"cli", file_tab("docs"), 400, "'docs' is not a file"},
      {"cli", file_tab(".git/config"), 400, "refusing to touch a .git directory"},
      {"cli", file_tab("link/notes.txt"), 400, "'link/notes.txt' escapes the project root — refusing"},
      {"cli", file_tab("../out/notes.txt"), 400, "'../out/notes.txt' escapes the project root — refusing"},
      {"cli", file_tab(""), 400, "no file path given"},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    const kf::Answer a = p.as(c.client, "POST", "/api/projects/p1/center-tabs", c.body);
    EXPECT_EQ(a.status, c.status) << c.client << " " << c.body << " " << a.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), c.error) << c.body;
    if (a.status == 200) ++opened;
  }
  const auto heard = p.heard(opened);
  // Fixed at three besides the count from the loop, as the checks below index the events by
  // position.
  ASSERT_EQ(heard.size(), 3u) << "only what was answered 200 reached the window";
  // Returns a copy of the spec, because the parsed payload is local and ends with the call.
  auto spec_of = [&](std::size_t i) {
    const json::Value payload = json::parse(heard[i].substr(heard[i].find(' ') + 1)).value_or(json::Value(nullptr));
    return kf::member(payload, "spec");
  };
  // Asked for by its absolute path, but the window hears it relative to the project, just as if it
  // had been named that way.
  EXPECT_EQ(kf::str(spec_of(1), "path"), "docs/a.md");
  EXPECT_TRUE(kf::member(spec_of(1), "readOnly").is_null()) << "inside the project it stays as the caller set it";
  // Outside the project there is nothing to make the path relative to, so it stays absolute.
  EXPECT_EQ(kf::str(spec_of(2), "path"), (out / "notes.txt").string());
  // The request did not ask for readOnly. The service sets it itself for a file outside the
  // project.
  EXPECT_EQ(json::write(kf::member(spec_of(2), "readOnly")), "true");
}
