// Centre tabs on the real program with a stand-in window: open requests
// checked and sent as window events, the report mirror, close, and the
// answer when no window is there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
  FILE* pipe = nullptr;
  int pid = 0, port = 0;
  fs::path log;
  explicit StubWindow(fs::path at) : log(std::move(at)) {
    const fs::path stub = rez::testing::source_dir() / "src/seats/seats/testdata/stub-window";
    pipe = ::popen(("sh -c 'echo $$; exec " + stub.string() + " " + log.string() + "'").c_str(), "r");
    if (pipe && std::fscanf(pipe, "%d %d", &pid, &port) != 2) pid = 0;
  }
  ~StubWindow() { end(); }
  void end() {
    if (pid > 0) ::kill(pid, SIGTERM);
    if (pipe) ::pclose(pipe);
    pipe = nullptr;
    pid = 0;
  }
  std::vector<json::Value> heard(std::size_t want) const {
    std::vector<json::Value> out;
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(30))) {
      out.clear();
      for (const auto& line : rez::testing::read_lines(log))
        if (auto v = json::parse(line)) out.push_back(std::move(*v));
      if (out.size() >= want) break;
    }
    return out;
  }
};

}  // namespace

TEST(TabBridgeOnKivd, OpenReportCloseAndNoWindow) {
  rez::testing::TempDir t;
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);

  // No window yet: the headless service refuses.
  kf::Answer none = s.call("POST", "/api/projects/p1/center-tabs", R"({"kind":"browser","url":"https://example.org"})");
  EXPECT_EQ(none.status, 409u) << none.body;
  EXPECT_EQ(kf::str(none.json(), "error"), "needs_desktop");

  StubWindow w(t / "window.log");
  ASSERT_GT(w.pid, 0);
  kf::Answer reg = s.call("POST", "/api/desktop",
                          R"({"port":)" + std::to_string(w.port) + R"(,"pid":)" + std::to_string(w.pid) +
                              R"(,"secret":"0123456789abcdef"})");
  ASSERT_EQ(reg.status, 200u) << reg.body;

  kf::Answer opened = s.call("POST", "/api/projects/p1/center-tabs", R"({"kind":"browser","url":"https://example.org"})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  EXPECT_EQ(json::write(kf::member(opened.json(), "ok")), "true");
  EXPECT_EQ(json::write(kf::member(opened.json(), "delivered")), "true");
  const std::string rid = kf::str(opened.json(), "requestId");
  EXPECT_TRUE(std::regex_match(rid, std::regex(R"(^req_\d+_\d+$)"))) << rid;

  // Refusals send nothing.
  rez::testing::write_file(t / "outside.txt", "x");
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
    kf::Answer a = b.terminal ? kf::call_as(s.port, s.terminal_credential(), "POST", "/api/projects/p1/center-tabs",
                                            b.body, b.client)
                              : s.call("POST", "/api/projects/p1/center-tabs", b.body);
    EXPECT_EQ(a.status, b.status) << b.body << " " << a.body;
    if (!b.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), b.error) << b.body;
  }
  EXPECT_EQ(s.call("POST", "/api/projects/nope/center-tabs", R"({"kind":"code-map"})").status, 404u);

  // A close, then what the window heard: the open with its project and the close.
  kf::Answer closed = s.call("DELETE", "/api/projects/p1/center-tabs/t9");
  ASSERT_EQ(closed.status, 200u) << closed.body;
  const auto heard = w.heard(2);
  ASSERT_EQ(heard.size(), 2u);
  const json::Value open = json::parse(kf::str(heard[0], "body")).value_or(json::Value(nullptr));
  EXPECT_EQ(kf::str(open, "event"), "center-tab://open");
  const json::Value& payload = kf::member(open, "payload");
  EXPECT_EQ(kf::str(payload, "projectId"), "p1");
  EXPECT_EQ(kf::str(payload, "requestId"), rid);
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
  const json::Value listed = s.call("GET", "/api/projects/p1/center-tabs").json();
  const auto& ws = kf::member(listed, "workspaces").as_array();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(kf::str(ws[0], "projectId"), "p1");
  EXPECT_EQ(kf::str(ws[0], "workspaceKey"), "w1");
  EXPECT_GT(kf::num(ws[0], "reportedAt"), 0);
  EXPECT_EQ(s.call("GET", "/api/projects/other/center-tabs").body, R"({"workspaces":[]})");
  EXPECT_EQ(s.call("POST", "/api/projects/p1/center-tabs/report", R"({"tabs":[]})").status, 400u);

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
  const struct {
    std::string body, error;
  } refused[] = {
      {R"({"kind":"terminal","profile":"claude-interactive","resumeSessionId":"a b"})",
       "resumeSessionId 'a b' is not a valid session id"},
      {R"({"kind":"terminal","profile":"claude-interactive","forkSession":true})", "forkSession requires resumeSessionId"},
      {R"({"kind":"terminal","profile":"shell","resumeSessionId":"s1"})",
       "resumeSessionId is only accepted for the profiles of Claude Code, Codex and Antigravity"},
      {R"({"kind":"terminal","resumeSessionId":"s1"})",
       "resumeSessionId is only accepted for the profiles of Claude Code, Codex and Antigravity"},
  };
  for (const auto& r : refused) {
    kf::Answer a = s.call("POST", "/api/projects/p1/center-tabs", r.body);
    EXPECT_EQ(a.status, 400u) << r.body << " " << a.body;
    EXPECT_EQ(kf::str(a.json(), "error"), r.error) << r.body;
  }
  kf::Answer opened = s.call("POST", "/api/projects/p1/center-tabs",
                             R"({"kind":"terminal","profile":"claude-interactive","label":"Login fix","focus":true,)"
                             R"("resumeSessionId":"s1","forkSession":true})");
  ASSERT_EQ(opened.status, 200u) << opened.body;
  const auto heard = w.heard(1);
  ASSERT_EQ(heard.size(), 1u) << "refusals send nothing";
  const json::Value open = json::parse(kf::str(heard[0], "body")).value_or(json::Value(nullptr));
  EXPECT_EQ(json::write(kf::member(kf::member(open, "payload"), "spec")),
            R"({"kind":"terminal","profile":"claude-interactive","worktree":null,"label":"Login fix","focus":true,)"
            R"("prompt":null,"group":null,"resumeSessionId":"s1","forkSession":true,"cwd":null,"scope":null,)"
            R"("agent":null,"coordinator":null})");
}
