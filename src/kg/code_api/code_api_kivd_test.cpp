// The code routes on the real kivd: engine status against fakes of razud
// and npm on PATH, the person-only install, the build's job and refusals,
// and the code map's control without a window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Three nodes and one call edge, the figures that later checks count on. The text goes into a
// shell script between single quotes, so it must not contain one itself.
constexpr const char* kWiring =
    R"({"nodes":[{"id":"src/a.rs","name":"a.rs","kind":"file","path":"src/a.rs"},)"
    R"({"id":"src/a.rs#run","name":"run","kind":"function","path":"src/a.rs","span":"L1-L1"},)"
    R"({"id":"src/a.rs#main","name":"main","kind":"function","path":"src/a.rs","span":"L2-L2"}],)"
    R"("edges":[{"source":"src/a.rs#main","target":"src/a.rs#run","relation":"calls"}]})";

// $FAKE/razud answers --version from razud.version (none: it fails) and
// logs argv; $FAKE/npm logs argv and env and installs razud.after as the
// version.
struct Fakes_code_api {
  rez::testing::TempDir dir;
  // Both scripts carry the folder's absolute path in F, so they find their logs and version files
  // whatever directory they are started in.
  Fakes_code_api() {
    const std::string f = dir.path().string();
    // The call is logged before the version check, so failed calls leave a trace too. Without
    // razud.version every command exits 1, which is how a missing install looks. For build the
    // second argument is the folder that receives razud/.graph/wiring.json; for viz the fourth is
    // the folder that receives index.html.
    rez::testing::write_file(dir / "razud", "#!/bin/sh\nF='" + f +
                                                "'\necho \"argv: $*\" >> \"$F/razud.log\"\n"
                                                "[ -f \"$F/razud.version\" ] || exit 1\n"
                                                "case \"$1\" in --version) cat \"$F/razud.version\";; "
                                                "check) echo '{\"ok\":true}';; "
                                                "build) mkdir -p \"$2/razud/.graph\"; printf '%s' '" + kWiring +
                                                "' > \"$2/razud/.graph/wiring.json\"; echo 'nodes: 3';; "
                                                "viz) mkdir -p \"$4\"; printf '%s' '<html><script>__RAZUD_DATA__ = {codeGraph: " + kWiring +
                                                "}</script></html>' > \"$4/index.html\";; *) echo '{}';; esac\n");
    // Logs the whole environment so a test can look for credentials in it. The copy comes last and
    // sets the exit status, so razud.after must be written before an install that should succeed.
    rez::testing::write_file(dir / "npm", "#!/bin/sh\nF='" + f +
                                              "'\n{ echo \"argv: $*\"; env | sed 's/^/env: /'; } >> \"$F/npm.log\"\n"
                                              "cp \"$F/razud.after\" \"$F/razud.version\"\n");
    ::chmod((dir / "razud").c_str(), 0755);
    ::chmod((dir / "npm").c_str(), 0755);
  }
  // The fakes' folder goes first on PATH, so they are found before any real razud or npm. The rest
  // of PATH stays, because the scripts themselves need cat, mkdir, sed and cp.
  std::map<std::string, std::string> env() const {
    const char* path = ::getenv("PATH");
    return {{"DOZ_IRODAZ", "off"}, {"PATH", dir.path().string() + ":" + (path ? path : "")}};
  }
  // An empty string means npm was never started, since the log appears with its first run.
  std::string npm_log() const {
    std::error_code ec;
    return fs::exists(dir / "npm.log", ec) ? rez::testing::read_file(dir / "npm.log") : std::string();
  }
};

// One long run in which each stage builds on the one before: not installed, install refused, wrong
// version, pinned version, then build and map. Moving a step changes what the later ones find.
TEST(CodeApiKivd, StatusFollowsTheInstalledVersionAndInstallIsThePersonsOnly) {
  Fakes_code_api fake;
  // The server gets the fakes' PATH when it starts, so the fakes come first; being declared
  // earlier, they are also destroyed after it.
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy);
  const fs::path repo = s.home.dir / "repo";
  rez::testing::write_file(repo / "src/a.rs", "fn run() {}\nfn main() { run(); }\n");
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects",
                   R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // The project was created without a repository, so the checkout is attached here; status and
  // build need it.
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})").status, 200u);

  // No razud.version exists yet, so the fake fails and status falls back to tree-sitter while
  // still naming the wanted version.
  auto before = s.call("GET", "/api/projects/p1/kg/code/status");
  ASSERT_EQ(before.status, 200u) << before.body;
  EXPECT_EQ(kf::str(before.json(), "engine"), "tree-sitter");
  EXPECT_EQ(kf::str(before.json(), "reason"), "not-installed");
  EXPECT_EQ(kf::str(before.json(), "pin"), "0.16.0");

  const std::string token = s.terminal_credential();
  ASSERT_FALSE(token.empty());
  // The same route answers 200 to s.call below; only the credential differs, so the 403 comes from
  // who is asking. The empty npm log shows that the refusal came before any work.
  auto refused = kf::call_as(s.port, token, "POST", "/api/kg/code/install", "", "cli");
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_EQ(fake.npm_log(), "");  // npm never ran

  // The install itself succeeds with another version and reports what it found, 0.15.0. It is the
  // status that then marks it as off the pin of 0.16.0.
  rez::testing::write_file(fake.dir / "razud.after", "0.15.0\n");
  auto old = s.call("POST", "/api/kg/code/install");
  ASSERT_EQ(old.status, 200u) << old.body;
  EXPECT_EQ(kf::str(old.json(), "version"), "0.15.0");
  auto off = s.call("GET", "/api/kg/code/status").json();
  EXPECT_EQ(kf::str(off, "reason"), "off-pin");
  EXPECT_EQ(rez::json::write(kf::member(off, "pinOk")), "false");

  rez::testing::write_file(fake.dir / "razud.after", "0.16.0\n");
  ASSERT_EQ(s.call("POST", "/api/kg/code/install").status, 200u);
  // Nothing is restarted between the install and this request, so the new version has to be
  // noticed by the running server.
  auto on = s.call("GET", "/api/projects/p1/kg/code/status").json();
  EXPECT_EQ(kf::str(on, "engine"), "razud");
  EXPECT_EQ(kf::str(on, "reason"), "ok");
  EXPECT_EQ(kf::num(on, "files"), 1);
  EXPECT_EQ(kf::str(on, "root"), repo.string());
  const std::string npm = fake.npm_log();
  EXPECT_NE(npm.find("argv: i -g @nanonets/razud@0.16.0"), std::string::npos) << npm;
  // The log holds npm's complete environment, so these look for the two variable names and also
  // for the token's value, which would betray it under any other name.
  EXPECT_EQ(npm.find("REZ_API_TOKEN"), std::string::npos);
  EXPECT_EQ(npm.find("MACHINE_TOKEN"), std::string::npos);
  EXPECT_EQ(npm.find(kf::kToken), std::string::npos);

  // A deep build without a key is refused outright with 400, whereas an accepted build answers 202
  // with a job.
  auto deep = s.call("POST", "/api/projects/p1/kg/code/build", R"({"deep":true})");
  EXPECT_EQ(deep.status, 400u);
  EXPECT_EQ(kf::str(deep.json(), "error"),
            "deep build requested but no deep-summary key is configured \u2014 set one in Admin \u2192 AI \u2192 "
            "Knowledge, or this project's own kg.deepKeyRef");
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"razud":{"deepKeyRef":"no-such-key"}})").status, 200u);
  auto unread = s.call("POST", "/api/projects/p1/kg/code/build", R"({"deep":true})");
  EXPECT_EQ(unread.status, 400u) << unread.body;
  // rfind with position 0 matches only at the start, so this compares the fixed beginning and
  // leaves the reason after the colon free.
  EXPECT_EQ(kf::str(unread.json(), "error").rfind("deep build requested but the configured key 'no-such-key' could not be read: ", 0), 0u)
      << unread.body;
  // Null clears the key reference again, so the plain build below starts from settings without
  // one.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"razud":{"deepKeyRef":null}})").status, 200u);
  auto build = s.call("POST", "/api/projects/p1/kg/code/build", "");
  ASSERT_EQ(build.status, 202u) << build.body;
  const std::string job = kf::str(build.json(), "jobId");
  auto got = s.call("GET", "/api/projects/p1/kg/jobs/" + job);
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(rez::json::write(kf::member(got.json(), "sources")), R"(["razud","link"])");
  // The wait ends on error as well as on done, so a failed build is reported by the check below
  // with the whole job printed.
  auto done = s.poll("/api/projects/p1/kg/jobs/" + job, [](const rez::json::Value& v) {
    const std::string st = kf::str(v, "status");
    return st == "done" || st == "error";
  });
  EXPECT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  // file:src/a.rs, two symbols and the folders . and src
  EXPECT_EQ(kf::num(kf::member(done, "counts"), "nodes"), 5) << rez::json::write(done);
  // The wiring holds one call edge, but other edges may be linked in, so this is a lower bound.
  EXPECT_GE(kf::num(kf::member(done, "counts"), "edges"), 1);
  EXPECT_NE(rez::testing::read_file(s.home.root() / "p1/kg/razud-last-build.json").find("\"ok\": true"), std::string::npos);
  auto status = s.call("GET", "/api/projects/p1/kg/code/status").json();
  // The last build counts the three nodes of the wiring, not the five that the job counted with
  // the two folders.
  EXPECT_EQ(rez::json::write(kf::member(kf::member(status, "lastBuild"), "nodes")), "3");

  // Fetched directly because the reply is a page rather than JSON, and its headers are checked
  // too.
  auto page = kf::get(s.port, "/api/projects/p1/kg/code-map?theme=dark&path=src/", "127.0.0.1",
                      {{"x-rez-token", kf::kToken}, {"x-rez-client", "cli"}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200u) << page->body;
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
  // The sandbox leaves out allow-same-origin, so the browser gives the page an opaque origin: its
  // scripts run but cannot act as the service's own pages.
  EXPECT_EQ(page->header("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups allow-modals");
  // The fake writes a bare html tag, so the attribute must have been added from the theme in the
  // query while serving.
  EXPECT_NE(page->body.find("<html data-theme=\"dark\">"), std::string::npos) << page->body;
  auto outside = s.call("GET", "/api/projects/p1/kg/code-map?path=../x");
  EXPECT_EQ(outside.status, 400u);
  EXPECT_EQ(kf::str(outside.json(), "error"), "'../x' is not a path inside the repository");
  // An unknown symbol fails at the lookup, before the question of a tab arises. " RUN " gets past
  // the lookup, so blanks and case are ignored, and it fails only because no tab is open.
  struct Focus {
    const char* body;
    const char* reply;
  } focus[] = {
      {R"({"action":"focus","symbol":"nope"})", R"({"ok":false,"error":"no symbol named 'nope' in this project's code graph"})"},
      {R"({"action":"select","symbol":" RUN "})", R"({"ok":false,"error":"no code-map tab is open"})"},
  };
  for (const auto& f : focus) EXPECT_EQ(s.call("POST", "/api/projects/p1/kg/code-map/control", f.body).body, f.reply);
  auto scopes = s.call("GET", "/api/projects/p1/kg/code-map/scopes");
  ASSERT_EQ(scopes.status, 200u) << scopes.body;
  // All three nodes and the call between them lie under src, so that one scope has the same counts
  // as the total.
  EXPECT_EQ(scopes.body, R"({"nodes":3,"edges":1,"scopes":[{"path":"src","nodes":3,"edges":1}]})");
  EXPECT_EQ(s.call("GET", "/api/projects/nope/kg/code/status").status, 404u);
}

// This project has no repository and no build, so the replies depend on the request and on the
// lack of an open tab alone.
TEST(CodeApiKivd, TheCodeMapWithoutAWindowAndItsRefusals) {
  Fakes_code_api fake;
  kf::Served s(fake.env());
  ASSERT_TRUE(s.healthy);
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // A steady clock is not moved by changes to the system time. The limit makes sure that a request
  // with no tab to serve it is answered soon instead of hanging.
  const auto t0 = std::chrono::steady_clock::now();
  auto none = s.call("POST", "/api/projects/p1/kg/code-map/control", R"({"action":"focus","nodeId":"x"})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(none.body, R"({"ok":false,"error":"no code-map tab is open"})");
  // Action names are case-sensitive, and a missing path and a blank one have different messages.
  // The last case differs in kind: a blank nodeId counts as none given, and the error comes with
  // status 200.
  struct Case {
    const char* body;
    unsigned status;
    const char* error;
  } cases[] = {
      {R"({"action":"Focus"})", 400,
       "unknown code-map action 'Focus' \u2014 expected one of scope, focus, select, search, tab, zoom, reset, state"},
      {R"({"action":"scope"})", 400, "the 'scope' action needs a `path`"},
      {R"({"action":"scope","path":"  "})", 400, "that value is empty"},
      {R"({"action":"scope","path":"../x"})", 400, "'../x' is not a path inside the repository"},
      {R"({"action":"tab"})", 400, "the 'tab' action needs a `tab` name"},
      {R"({"action":"select","nodeId":" "})", 200, "the 'focus'/'select' action needs a `nodeId` or a `symbol`"},
  };
  for (const auto& c : cases) {
    auto r = s.call("POST", "/api/projects/p1/kg/code-map/control", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(kf::str(r.json(), "error"), c.error) << c.body;
  }
  // None of the requests above left a trace: scope, state and time are all still null.
  EXPECT_EQ(s.call("GET", "/api/projects/p1/kg/code-map/state").body, R"({"scope":null,"state":null,"at":null})");
  // A report is accepted with no tab open and its state is kept for the next reader. It carries no
  // scope, so scope stays null below.
  auto rep = s.call("POST", "/api/projects/p1/kg/code-map/report", R"({"requestId":"req_1_1","ok":true,"state":{"tab":"graph"}})");
  EXPECT_EQ(rep.body, R"({"ok":true})");
  auto st = s.call("GET", "/api/projects/p1/kg/code-map/state").json();
  EXPECT_EQ(rez::json::write(kf::member(st, "state")), R"({"tab":"graph"})");
  EXPECT_EQ(rez::json::write(kf::member(st, "scope")), "null");
  EXPECT_EQ(s.call("GET", "/api/projects/nope/kg/code-map/state").status, 404u);
  // Having nothing to map is an ordinary answer with status 200 and a reason, unlike the unknown
  // project above, which is a 404.
  auto no_map = s.call("GET", "/api/projects/p1/kg/code-map");
  EXPECT_EQ(no_map.status, 200u);
  EXPECT_EQ(no_map.body, R"({"none":"this project has no repository checked out to map"})");
}

}  // namespace
