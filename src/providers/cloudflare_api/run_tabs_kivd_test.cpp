// A Worker's dev, logs, deploy and setup commands in run tabs, on the real
// kivd with the stand-in window: the open request the window is sent (the
// script id, title, autostart, preview and the tab's Worker scope), the
// refusals of the folder, the guard on an agent starting a deploy, the
// answer without a window, and the tab's script started as a terminal with
// a stand-in `npx` first on PATH and the Cloudflare token from the vault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"
#include "orchestration/session_handoff/stub_window.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace rez;

// A project whose code holds a Worker at workers/api, one at its root (its
// configuration naming none, so the folder's name stands for it) with setup
// steps, and a folder that is no Worker; `npx` a stand-in logging its
// arguments, folder and token.
struct RunTabProject {
  rez::testing::TempDir t;
  fs::path repo, bin, npx_log;
  std::unique_ptr<kf::Served> s;
  RunTabProject() {
    repo = kf::new_repo(fs::canonical(t.path()) / "shop");
    rez::testing::write_file(repo / "workers/api/wrangler.jsonc", R"J({"name": "api", "main": "src/index.ts"})J");
    rez::testing::write_file(repo / "wrangler.toml", "main = \"src/index.ts\"\n");
    rez::testing::write_file(repo / ".rez/function.json", R"J({"setup": ["echo one", 3, "echo two"]})J");
    rez::testing::write_file(repo / "plain/readme.md", "no worker here");
    rez::testing::write_file(repo / "workers/none/.rez/function.json", R"J({"setup": []})J");
    rez::testing::write_file(repo / "workers/none/wrangler.json", R"J({"name": "none"})J");
    bin = t / "bin";
    npx_log = t / "npx.log";
    rez::testing::write_file(bin / "npx", "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$*\" \"$(pwd)\" \"$CLOUDFLARE_API_TOKEN\" >> " +
                                              npx_log.string() + "\n");
    ::chmod((bin / "npx").c_str(), 0755);
    const char* path = std::getenv("PATH");
    s = std::make_unique<kf::Served>(std::map<std::string, std::string>{
        {"REZ_KEYCHAIN", "memory"}, {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    EXPECT_EQ(kf::call(s->port, "POST", "/api/projects", R"J({"id":"p1","title":"My Shop","repo":false})J", "ui")->status, 200u);
    EXPECT_EQ(s->call("POST", "/api/projects/p1/meta", R"J({"repo":")J" + repo.string() + R"J("})J").status, 200u);
  }
  kf::Answer post(const std::string& what, const std::string& body, const std::string& client = "cli") const {
    auto a = kf::call(s->port, "POST", "/api/cloud/projects/p1/workers/" + what, body, client);
    return a ? *a : kf::Answer{};
  }
};

// The open requests' specs the window was sent, in order, once `want` came.
std::vector<json::Value> opened_specs(const fs::path& log, std::size_t want) {
  std::vector<json::Value> out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5) * rez::testing::kTimeScale;
  for (;;) {
    out.clear();
    if (fs::exists(log))
      for (const auto& line : rez::testing::read_lines(log)) {
        auto v = json::parse(line);
        if (!v) continue;
        auto body = json::parse(kf::str(*v, "body"));
        if (body && kf::str(*body, "event") == "center-tab://open")
          out.push_back(kf::member(kf::member(*body, "payload"), "spec"));
      }
    if (out.size() >= want || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

TEST(WorkerRunTabsKivd, EachCommandOpensItsRunTabInTheWindow) {
  RunTabProject p;
  ASSERT_TRUE(p.s->healthy) << p.s->k.err();
  rez::testing::StubWindow w(p.t / "window.log");
  w.open(*p.s);

  struct Case {
    std::string what, path, spec;
  } cases[] = {
      {"dev", "workers/api",
       R"J({"kind":"run","script":"cloud-dev:workers/api:api","title":"Dev · api","autoStart":true,"worktree":null,)J"
       R"J("focus":true,"group":null,"preview":true,"scope":{"kind":"function","path":"workers/api","name":"api"}})J"},
      {"tail", "", R"J({"kind":"run","script":"cloud-tail::shop","title":"Logs · shop","autoStart":true,"worktree":null,)J"
                   R"J("focus":true,"group":null,"preview":false,"scope":{"kind":"function","path":"","name":"shop"}})J"},
      {"setup", p.repo.string(),
       R"J({"kind":"run","script":"cloud-setup:.:shop","title":"Setup · shop","autoStart":true,"worktree":null,)J"
       R"J("focus":true,"group":null,"preview":false,"scope":{"kind":"function","path":".","name":"shop"}})J"},
      {"deploy", "workers/api",
       R"J({"kind":"run","script":"cloud-deploy:workers/api:api","title":"Deploy · api","autoStart":true,"worktree":null,)J"
       R"J("focus":true,"group":null,"preview":false,"scope":{"kind":"function","path":"workers/api","name":"api"}})J"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    // The deploy is a production step: the person's window starts it.
    auto a = p.post(c.what, R"J({"path":")J" + c.path + R"J("})J", c.what == "deploy" ? "ui" : "cli");
    ASSERT_EQ(a.status, 200u) << c.what << " " << a.body;
    const std::string id = kf::str(a.json(), "tabId");
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(^req_\d+_\d+$)"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 4u) << "every request has an id of its own";
  const auto specs = opened_specs(p.t / "window.log", 4);
  ASSERT_EQ(specs.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(json::write(specs[i]), cases[i].spec) << cases[i].what;

  // An agent may open the deploy tab, not start it.
  auto agent = p.post("deploy", R"J({"path":"workers/api"})J");
  EXPECT_EQ(agent.status, 403u) << agent.body;
  EXPECT_EQ(kf::str(agent.json(), "error"),
            "this script is guarded (a production step): only the person starts it, with Run in its tab (X-REZ-Client: "
            "ui). Open the tab without autoStart and say which one to press");
  auto opened = p.s->call("POST", "/api/projects/p1/center-tabs",
                          R"J({"kind":"run","script":"cloud-deploy:workers/api:api"})J");
  EXPECT_EQ(opened.status, 200u) << opened.body;
  const auto again = opened_specs(p.t / "window.log", 5);
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(kf::str(again[4], "title"), "Deploy · api") << "the script's own label";

  // A scope that names another Worker than the folder's configuration.
  auto wrong = p.s->call("POST", "/api/projects/p1/center-tabs",
                         R"J({"kind":"run","script":"cloud-tail:workers/api:api","scope":{"kind":"function","path":"workers/api","name":"web"}})J");
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(kf::str(wrong.json(), "error"), "the wrangler config at 'workers/api' names worker 'api', not 'web'");
  auto unknown = p.s->call("POST", "/api/projects/p1/center-tabs", R"J({"kind":"run","script":"cloud-nope:x:y"})J");
  EXPECT_EQ(unknown.status, 404u) << unknown.body;
}

// A run tab of a script the project's run file lists: resolved in its
// working folder, refused when it cannot run here or is unknown, and a
// guarded one started at once only by the person.
TEST(WorkerRunTabsKivd, RunTabsOfTheRunFilesScripts) {
  RunTabProject p;
  ASSERT_TRUE(p.s->healthy) << p.s->k.err();
  rez::testing::write_file(p.repo / ".rez/run.json",
                           R"J({"scripts":[{"id":"hello","label":"Say hello","argv":["sh","-c","echo hi"]},)J"
                           R"J({"id":"ship","argv":["sh","-c","echo ship"],"guarded":true},{"id":"vite","command":"vite-not-here"}]})J");
  rez::testing::StubWindow w(p.t / "window.log");
  w.open(*p.s);
  struct Case {
    std::string body, client;
    unsigned status;
    std::string error;
  } cases[] = {
      {R"J({"kind":"run","script":"custom:.:hello","autoStart":true})J", "cli", 200, ""},
      {R"J({"kind":"run","script":"custom:.:ship"})J", "cli", 200, ""},
      {R"J({"kind":"run","script":"custom:.:ship","autoStart":true})J", "ui", 200, ""},
      {R"J({"kind":"run","script":"custom:.:ship","autoStart":true})J", "cli", 403,
       "this script is guarded (a production step): only the person starts it, with Run in its tab (X-REZ-Client: "
       "ui). Open the tab without autoStart and say which one to press"},
      {R"J({"kind":"run","script":"custom:.:vite"})J", "cli", 400, "`vite-not-here` is not on PATH"},
      {R"J({"kind":"run","script":"nope"})J", "cli", 404, "Script nope is not defined in " + p.repo.string() + " any more"},
      // The open request is read as its record: a missing member is the
      // reader's 422.
      {R"J({"kind":"run"})J", "cli", 422, ""},
  };
  for (const auto& c : cases) {
    auto a = kf::call(p.s->port, "POST", "/api/projects/p1/center-tabs", c.body, c.client);
    EXPECT_EQ(a->status, c.status) << c.body << " " << a->body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(a->json(), "error"), c.error) << c.body;
    if (c.status == 422) EXPECT_NE(a->body.find("missing field `script`"), std::string::npos) << a->body;
  }
  const auto specs = opened_specs(p.t / "window.log", 3);
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(json::write(specs[0]),
            R"J({"kind":"run","script":"custom:.:hello","title":"Say hello","autoStart":true,"worktree":null,"focus":null,)J"
            R"J("group":null,"preview":null,"scope":null})J");
}

TEST(WorkerRunTabsKivd, FolderRefusalsAndNoWindow) {
  RunTabProject p;
  ASSERT_TRUE(p.s->healthy) << p.s->k.err();
  const fs::path repo = p.repo;
  struct Case {
    std::string what, body;
    unsigned status;
    std::string error;  // "~" first: its beginning
  } cases[] = {
      {"dev", R"J({"path":"plain"})J", 400, "no wrangler.json/.jsonc/.toml in " + (repo / "plain").string()},
      {"setup", R"J({"path":"plain"})J", 400, "no wrangler config found in " + (repo / "plain").string()},
      {"setup", R"J({"path":"workers/none"})J", 404, (repo / "workers/none").string() + " has no setup steps"},
      {"setup", R"J({"path":"workers/api"})J", 404, (repo / "workers/api").string() + " has no setup steps"},
      {"tail", R"J({"path":"../"})J", 400, (repo / "../").string() + " is outside the project repository"},
      {"deploy", R"J({"path":"gone"})J", 400, "~could not resolve " + (repo / "gone").string() + ": "},
      {"dev", R"J({"folder":"x"})J", 422, "~Failed to deserialize the JSON body into the target type: missing field `path`"},
      // Each route's body names itself.
      {"deploy", "[]", 422, "~Failed to deserialize the JSON body into the target type: invalid length 0, expected struct DeployBody with 1 element"},
      {"tail", "[]", 422, "~Failed to deserialize the JSON body into the target type: invalid length 0, expected struct TailBody with 1 element"},
      {"setup", "[]", 422, "~Failed to deserialize the JSON body into the target type: invalid length 0, expected struct SetupBody with 1 element"},
      {"dev", "[]", 422, "~Failed to deserialize the JSON body into the target type: invalid length 0, expected struct DevBody with 1 element"},
  };
  for (const auto& c : cases) {
    auto a = p.post(c.what, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << " " << c.body << " " << a.body;
    // The body reader's refusal is plain text.
    const std::string error = a.body.starts_with("{") ? kf::str(a.json(), "error") : a.body;
    if (c.error.starts_with("~"))
      EXPECT_TRUE(error.starts_with(c.error.substr(1))) << a.body;
    else
      EXPECT_EQ(error, c.error) << c.what << " " << c.body;
  }
  auto nope = kf::call(p.s->port, "POST", "/api/cloud/projects/nope/workers/dev", R"J({"path":""})J", "cli");
  EXPECT_EQ(nope->status, 404u) << nope->body;
  // The folder is a Worker, but no window is there to open its tab.
  auto none = p.post("dev", R"J({"path":"workers/api"})J");
  EXPECT_EQ(none.status, 409u) << none.body;
  EXPECT_EQ(kf::str(none.json(), "error"), "needs_desktop");
}

// What the window does with the tab: starts its script as a terminal, which
// the service resolves from the id; the token comes from the vault.
TEST(WorkerRunTabsKivd, TheTabsScriptRunsWranglerInTheWorkerFolder) {
  RunTabProject p;
  ASSERT_TRUE(p.s->healthy) << p.s->k.err();
  ASSERT_EQ(p.s->call("POST", "/api/vault", R"J({"service":"cloudflare","name":"CLOUDFLARE_API_TOKEN","value":"tok-77"})J")
                .status,
            200u);
  ASSERT_EQ(p.s->call("POST", "/api/vault", R"J({"service":"cloudflare","name":"CLOUDFLARE_ACCOUNT_ID","value":"acc-1"})J")
                .status,
            200u);
  auto started = p.s->call("POST", "/api/terminals", R"J({"profile":"shell","projectId":"p1","script":"cloud-tail:workers/api:api"})J");
  ASSERT_EQ(started.status, 200u) << started.body;
  std::string line;
  for (int i = 0; i < 100 && line.empty(); ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (fs::exists(p.npx_log)) line = rez::testing::read_file(p.npx_log);
  EXPECT_EQ(line, "wrangler tail --format pretty|" + (p.repo / "workers/api").string() + "|tok-77\n");
  // A folder outside the project is no script of it.
  auto outside = p.s->call("POST", "/api/terminals", R"J({"profile":"shell","projectId":"p1","script":"cloud-tail:..:api"})J");
  EXPECT_NE(outside.status, 200u) << outside.body;
}

}  // namespace
