// The application graph routes through the real control plane to the real
// code-graph service, started on port 0 in the same projects root.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/json_at.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "kg/zavava/zavava.hpp"
#include "proc/launch/spawn.hpp"
#include "service/daemon/http_client.hpp"
#include "panels/application_routes/graph.hpp"
#include "panels/application_routes/graph_stand_in_test.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using control_plane::InProcess;

struct Graphs {
  testing::TempDir code;
  InProcess plane;
  std::optional<launch::Spawned> service;
  Graphs() {
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    for (const char* id : {"app", "web", "lone"}) {
      const fs::path repo = code / id;
      fs::create_directories(repo / "src");
      EXPECT_EQ(testing::run_shell("git init -q '" + repo.string() + "'").code, 0);
      auto made = plane.call("POST", "/api/projects",
                             std::string(R"({"id":")") + id + R"(","title":"","projectType":"coding","folder":")" +
                                 repo.string() + R"("})");
      EXPECT_EQ(made.status, 200) << made.body;
    }
    testing::write_file(code / "app/src/a.ts", "export const a = 1;\n");
    commit("one");
    EXPECT_EQ(plane.call("PUT", "/api/projects/web/parent", R"({"parentId":"app"})").status, 200);
    EXPECT_EQ(call("PUT", "/api/projects/app/application", R"({"enabled":true})").status, 200);
  }
  ~Graphs() {
    stop();
    rez::env::unset_process("REZ_STORE_FORMAT");
  }
  void commit(const std::string& m) {
    const std::string r = (code / "app").string();
    EXPECT_EQ(testing::run_shell("git -C '" + r + "' add -A && git -C '" + r +
                                 "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m " + m)
                  .code,
              0);
  }
  std::string head() const {
    auto r = testing::run_shell("git -C '" + (code / "app").string() + "' rev-parse HEAD");
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  InProcess::Answer call(const std::string& m, const std::string& t, const std::string& b = {}) const {
    return plane.call_with(m, t, b, {{"x-rez-client", "ui"}, {"content-type", "application/json"}});
  }
  // through_route: waits for the service through a graph route (which
  // reads its files), else through its own health probe alone.
  void start(std::uint16_t port = 0, bool through_route = true) {
    launch::Command cmd;
    cmd.program = (testing::bin_dir() / "doz_irodaz").string();
    cmd.args = {"--root", plane.root().string(), "--port", std::to_string(port)};
    cmd.out = launch::Stdio::Null;
    cmd.err = launch::Stdio::Null;
    auto s = launch::spawn_in_job_blocking(cmd);
    ASSERT_TRUE(s) << s.error();
    service = std::move(*s);
    if (!through_route) {
      zavava::ZavavaClient probe(plane.root());
      for (int i = 0; i < 1000; ++i) {
        if (zavava::is_up(probe)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      FAIL() << "the graph service did not come up";
    }
    for (int i = 0; i < 1000; ++i) {
      if (call("GET", "/api/projects/app/application/graph/generations").status != 503) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the graph service did not come up";
  }
  void stop() {
    if (!service) return;
    (void)launch::kill_tree(service->job);
    (void)service->child.wait();
    service.reset();
  }
};

TEST(ApplicationGraph, ForwardsToTheServiceAndTellsFreshness) {
  Graphs g;
  // Without the service: the application is found first, then 503.
  auto down = g.call("GET", "/api/projects/web/application/graph/layers");
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(testing::json_text(testing::json_at(down.json(), {"error", "code"})), "zavava_unavailable");
  auto lone = g.call("GET", "/api/projects/lone/application/graph/layers");
  EXPECT_EQ(lone.status, 404);
  EXPECT_EQ(testing::json_text(testing::json_at(lone.json(), {"error", "code"})), "application");
  EXPECT_EQ(g.call("GET", "/api/projects/zz/application/graph").body,
            R"({"error":{"code":"application","message":"no such project: zz"}})");

  g.start();
  // Before any generation the service has no graph for the application:
  // its refusal comes through with its own status and code.
  auto none = g.call("GET", "/api/projects/app/application/graph");
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_EQ(testing::json_text(testing::json_at(none.json(), {"error", "code"})), "unknown_project");

  const std::string gen = R"J({"commit":")J" + g.head() + R"J(","graph":{"project":{"name":"app","languages":["ts"],
    "frameworks":[],"description":"d","analyzedAt":"2026-01-01T00:00:00Z","gitCommitHash":"x"},
    "nodes":[{"id":"file:src/a.ts","type":"file","name":"a.ts","filePath":"src/a.ts","summary":"a","tags":[]}],
    "edges":[],"layers":[{"id":"app","name":"App","description":"","nodeIds":["file:src/a.ts"]}],"tour":[]}})J";
  auto wrote = g.call("POST", "/api/projects/web/application/graph/generation", gen);
  ASSERT_EQ(wrote.status, 200) << wrote.body;
  EXPECT_EQ(testing::json_at(wrote.json(), {"protocol"}), json::Value());
  // The generation is recorded as the window's person's, whoever the body named.
  EXPECT_EQ(testing::json_text(testing::json_at(wrote.json(), {"generation", "actor"})), "person:owner") << wrote.body;

  auto layers = g.call("GET", "/api/projects/web/application/graph/layers?limit=5");
  ASSERT_EQ(layers.status, 200) << layers.body;
  EXPECT_TRUE(testing::json_at(layers.json(), {"layers"}).is_array()) << layers.body;
  EXPECT_EQ(layers.json().as_object().find("protocol"), nullptr);
  EXPECT_EQ(layers.json(), g.call("GET", "/api/projects/app/application/graph/layers").json());

  // One view of each kind: a fixed read, a read with a query, one node,
  // the focus body, and a refusal of the service relayed as it is.
  auto tour = g.call("GET", "/api/projects/app/application/graph/tour");
  ASSERT_EQ(tour.status, 200) << tour.body;
  EXPECT_EQ(testing::json_text(testing::json_at(tour.json(), {"count"})), "0");
  auto map = g.call("GET", "/api/projects/web/application/graph/map?parent=L%3Aapp");
  ASSERT_EQ(map.status, 200) << map.body;
  EXPECT_EQ(testing::json_text(testing::json_at(map.json(), {"parent", "id"})), "L:app");
  EXPECT_EQ(testing::json_text(testing::json_at(map.json(), {"totalItems"})), "1");
  auto listed = g.call("GET", "/api/projects/app/application/graph/nodes?q=A.TS&type=file");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(testing::json_text(testing::json_at(listed.json(), {"total"})), "1");
  // One node, its id sent with the colon plain or encoded, from the
  // application or a member; an unknown one is the service's refusal.
  for (const char* path : {"/api/projects/app/application/graph/nodes/file:src%2Fa.ts",
                           "/api/projects/app/application/graph/nodes/file%3Asrc%2Fa.ts",
                           "/api/projects/web/application/graph/nodes/file%3Asrc%2Fa.ts?hops=2&dir=out"}) {
    auto one = g.call("GET", path);
    ASSERT_EQ(one.status, 200) << path << " " << one.body;
    EXPECT_EQ(testing::json_text(testing::json_at(one.json(), {"node", "id"})), "file:src/a.ts") << path;
    EXPECT_EQ(testing::json_text(testing::json_at(one.json(), {"node", "filePath"})), "src/a.ts") << path;
    EXPECT_EQ(testing::json_text(testing::json_at(one.json(), {"layer", "name"})), "App") << path;
    EXPECT_EQ(one.json().as_object().find("protocol"), nullptr) << path;
  }
  auto unknown = g.call("GET", "/api/projects/app/application/graph/nodes/file%3Anope");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(json::write(unknown.json()),
            R"({"error":{"code":"unknown_node","message":"no node 'file:nope' in generation 1"}})");
  auto focus = g.call("POST", "/api/projects/app/application/graph/focus", R"({"ids":["file:src/a.ts","file:nope"]})");
  ASSERT_EQ(focus.status, 200) << focus.body;
  EXPECT_EQ(json::write(testing::json_at(focus.json(), {"missing"})), R"(["file:nope"])");
  EXPECT_EQ(testing::json_text(testing::json_at(focus.json(), {"totalNodes"})), "1");
  auto root = g.call("GET", "/api/projects/app/application/graph/map?parent=Root");
  EXPECT_EQ(root.status, 404) << root.body;
  EXPECT_EQ(testing::json_text(testing::json_at(root.json(), {"error", "message"})), "no node 'Root' in this generation");

  auto fresh = g.call("GET", "/api/projects/app/application/graph");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(json::write(testing::json_at(fresh.json(), {"freshness"})),
            R"({"state":"fresh","head":")" + g.head() + R"(","generationCommit":")" + g.head() + R"("})");
  const std::string was = g.head();
  g.commit("two");
  auto stale = g.call("GET", "/api/projects/app/application/graph").json();
  EXPECT_EQ(testing::json_text(testing::json_at(stale, {"freshness", "state"})), "stale");
  EXPECT_EQ(testing::json_text(testing::json_at(stale, {"freshness", "generationCommit"})), was);

  // A write carries the caller as its actor, whatever the body says: the
  // body's "x" would be refused by the service. The window's person writes
  // (and locks) as a person; an agent naming itself writes as an agent, so
  // the person's lock holds against it.
  auto node = g.call("POST", "/api/projects/app/application/graph/node",
                     R"({"id":"file:src/a.ts","summary":"s","actor":"x","locked":true})");
  ASSERT_EQ(node.status, 200) << node.body;
  EXPECT_EQ(testing::json_text(testing::json_at(node.json(), {"node", "summary"})), "s");
  EXPECT_EQ(testing::json_text(testing::json_at(node.json(), {"node", "source"})), "person") << node.body;
  EXPECT_EQ(testing::json_text(testing::json_at(node.json(), {"node", "locked"})), "true");
  const std::vector<std::pair<std::string, std::string>> agent = {
      {"x-rez-client", "ui"}, {"x-rez-agent", "s1"}, {"content-type", "application/json"}};
  auto refused = g.plane.call_with("POST", "/api/projects/app/application/graph/node",
                                   R"({"id":"file:src/a.ts","summary":"mine","actor":"person:owner"})", agent);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(testing::json_text(testing::json_at(refused.json(), {"error", "code"})), "locked");
  auto added = g.plane.call_with("POST", "/api/projects/app/application/graph/node",
                                 R"({"id":"concept:cache","type":"concept","name":"Cache"})", agent);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(testing::json_text(testing::json_at(added.json(), {"node", "source"})), "agent");
  auto read_back = g.call("GET", "/api/projects/app/application/graph/nodes/file%3Asrc%2Fa.ts").json();
  EXPECT_EQ(testing::json_text(testing::json_at(read_back, {"node", "summary"})), "s");
  EXPECT_EQ(testing::json_text(testing::json_at(read_back, {"node", "source"})), "person");
  auto gone = g.call("POST", "/api/projects/app/application/graph/node/remove", R"({"id":"concept:nope"})");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(testing::json_text(testing::json_at(gone.json(), {"error", "code"})), "unknown_node");

  g.stop();
  auto after = g.call("GET", "/api/projects/app/application/graph/generations");
  EXPECT_EQ(after.status, 503) << after.body;
  EXPECT_EQ(testing::json_text(testing::json_at(after.json(), {"error", "code"})), "zavava_unavailable");
}

// A read right after the projects root changed goes the blocking road (the
// kept listing is stale); the next one is sent where the request was read.
// Both answer alike, byte for byte, whatever the service answers, and a
// service restarted (asked for the port it had, or for any) with a new
// token is met again.
TEST(ApplicationGraph, ReadsSentWhereReadAnswerAsTheBlockingRoad) {
  Graphs g;
  const std::uint16_t port = testing::closed_loopback_port();
  ASSERT_NE(port, 0);
  g.start(port);
  const std::string gen = R"J({"graph":{"nodes":[{"id":"file:src/a.ts","type":"file","name":"a.ts","filePath":"src/a.ts"},
    {"id":"file:src/b.ts","type":"file","name":"b.ts","filePath":"src/b.ts"}],
    "edges":[{"source":"file:src/a.ts","target":"file:src/b.ts","type":"imports"}],
    "layers":[{"id":"app","name":"App","nodeIds":["file:src/a.ts"]}]}})J";
  ASSERT_EQ(g.call("POST", "/api/projects/app/application/graph/generation", gen).status, 200);

  int changes = 0;
  auto blocking = [&](const std::string& target) {
    testing::write_file(g.plane.root() / ("change-" + std::to_string(++changes)), "");
    return g.call("GET", target);
  };
  auto same = [](const InProcess::Answer& a, const InProcess::Answer& b, const std::string& what) {
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(a.body, b.body) << what;
    EXPECT_EQ(a.content_type, b.content_type) << what;
    EXPECT_EQ(a.headers, b.headers) << what;
  };
  struct Read {
    std::string target;
    std::uint16_t status;
  };
  const std::vector<Read> reads = {
      {"/api/projects/app/application/graph/nodes/file%3Asrc%2Fa.ts", 200},
      {"/api/projects/web/application/graph/nodes/file%3Asrc%2Fa.ts?hops=2&dir=out", 200},
      {"/api/projects/app/application/graph/nodes/file%3Anope", 404},
      {"/api/projects/app/application/graph/nodes/%2E%2E", 404},
      {"/api/projects/app/application/graph/nodes?q=b.ts&type=file", 200},
      {"/api/projects/app/application/graph/map?parent=L%3Aapp", 200},
      {"/api/projects/app/application/graph/map?parent=Root", 404},
      {"/api/projects/app/application/graph/layers", 200},
      {"/api/projects/app/application/graph/generations", 200},
      {"/api/projects/lone/application/graph/layers", 404},
      {"/api/projects/zz/application/graph/layers", 404},
  };
  // The service asked straight, as the blocking road asks it (libcurl),
  // its answer less the protocol stamp.
  auto http = daemon::HttpClient::make(std::chrono::seconds(1), std::chrono::seconds(10), 1u << 20);
  ASSERT_TRUE(http);
  auto straight = [&](const std::string& path) {
    const fs::path dir = g.plane.root() / ".rez/zavava";
    daemon::HttpExchange x;
    x.url = "http://127.0.0.1:" + std::string(text::trim(testing::read_file(dir / "port"))) + path;
    x.headers = {{"X-ZID-Edada-Token", std::string(text::trim(testing::read_file(dir / "token")))}};
    auto a = http->send(x);
    return a ? application_routes::without_protocol(a->body).value_or("not JSON") : "no answer";
  };
  for (const auto& r : reads) {
    const auto before = blocking(r.target);
    EXPECT_EQ(before.status, r.status) << r.target << " " << before.body;
    for (int i = 0; i < 3; ++i) same(before, g.call("GET", r.target), r.target);
    if (r.status == 200 && r.target.starts_with("/api/projects/app/"))
      EXPECT_EQ(before.body, straight("/v1/projects/app/app" + r.target.substr(std::string_view(
                                                                  "/api/projects/app/application/graph").size())))
          << r.target;
  }
  // "." and ".." name nodes, not steps up the service's path.
  EXPECT_EQ(g.call("GET", "/api/projects/app/application/graph/nodes/%2E%2E").body,
            R"({"error":{"code":"unknown_node","message":"no node '..' in generation 1"}})");

  const std::string node = "/api/projects/app/application/graph/nodes/file%3Asrc%2Fb.ts";
  const auto answered = g.call("GET", node);
  ASSERT_EQ(answered.status, 200) << answered.body;
  // Restarted: the port and token read before may be gone, and the read is
  // answered through the new ones.
  g.stop();
  g.start(port, false);
  same(answered, g.call("GET", node), "restarted, asked for the same port");
  same(answered, g.call("GET", node), "and read again");
  // Another port.
  g.stop();
  g.start(0, false);
  same(answered, g.call("GET", node), "restarted on any port");
  same(answered, g.call("GET", node), "and read again");
  // Stopped: the blocking road's 503, whichever way the read went.
  g.stop();
  const auto down = g.call("GET", node);
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(testing::json_text(testing::json_at(down.json(), {"error", "code"})), "zavava_unavailable");
  same(down, blocking(node), "stopped");
}

// The service restarted with a new token on the port it had: the token
// read before is refused once, and that read goes on to the new files; it
// and every read after it are answered.
TEST(ApplicationGraph, AServiceRestartedWithANewTokenIsMetWithIt) {
  Graphs g;
  application_routes::testing_stand_in::GraphStandIn service(g.plane.root(), "token-one");
  ASSERT_NE(service.port(), 0);
  const std::string node = "/api/projects/web/application/graph/nodes/file%3Aa";
  const std::string answer = R"({"node":{"id":"/v1/projects/app/app/nodes/file%3Aa"}})";
  for (int i = 0; i < 3; ++i) {
    auto a = g.call("GET", node);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, answer);
  }
  EXPECT_EQ(service.refused(), 0);
  service.set_token("token-two");
  for (int i = 0; i < 3; ++i) {
    auto a = g.call("GET", node);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, answer);
  }
  EXPECT_EQ(service.refused(), 1);
}

TEST(ApplicationGraph, QueryAndSegmentForms) {
  using application_routes::encode_segment;
  using application_routes::raw_query;
  EXPECT_EQ(encode_segment("file:src/a.ts"), "file%3Asrc%2Fa.ts");
  EXPECT_EQ(encode_segment("\xC3\xA9~_ %"), "%C3%A9~_%20%25");
  EXPECT_EQ(raw_query("/x/nodes?type=file&q=a%20b"), "type=file&q=a%20b");
  EXPECT_EQ(raw_query("/x/nodes?"), "");
  EXPECT_EQ(raw_query("/x/nodes"), "");

  // The service's answer relayed less its protocol stamp, wherever it
  // stands; anything that is not JSON is no answer.
  using application_routes::without_protocol;
  const std::vector<std::pair<std::string, std::optional<std::string>>> answers = {
      {R"({"protocol":1,"nodes":[],"total":0})", R"({"nodes":[],"total":0})"},
      {R"({"protocol":1})", "{}"},
      {R"({"total":0,"protocol":1})", R"({"total":0})"},
      {R"({ "protocol" : 1 , "a" : {"protocol":2} })", R"({"a":{"protocol":2}})"},
      {R"({"protocol":1,"a":1,"protocol":2})", R"({"a":1})"},
      {R"({"a":{"protocol":2}})", R"({"a":{"protocol":2}})"},
      {R"([{"protocol":1}])", R"([{"protocol":1}])"},
      {"3", "3"},
      {R"({"protocol":1,"nodes":[)", std::nullopt},
      {R"({"protocol":1,"a":1}x)", std::nullopt},
      {"", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& [in, out] : answers) EXPECT_EQ(without_protocol(in), out) << in;
}

TEST(ApplicationGraph, FreshnessWithoutGitIsUnknown) {
  testing::TempDir plain;
  application::EffectiveSource s;
  s.path = plain.path().string();
  s.exists = true;
  s.git = false;
  const std::vector<application::EffectiveSource> sources{s};
  EXPECT_EQ(json::write(application_routes::freshness_of(sources, std::string("abc"))),
            R"({"state":"unknown","head":null,"generationCommit":"abc"})");
  EXPECT_EQ(json::write(application_routes::freshness_of(sources, std::nullopt)),
            R"({"state":"none","head":null,"generationCommit":null})");
}

// Freshness over real repositories: the first source that is there and
// under git gives HEAD, compared whole with the generation's commit.
TEST(ApplicationGraph, FreshnessAgainstTheFirstGitSource) {
  testing::TempDir t;
  const fs::path repo = t.path() / "repo", plain = t.path() / "plain", gone = t.path() / "gone";
  fs::create_directories(plain);
  auto git = [&](const std::string& args) {
    const auto ran = testing::run_shell("git -C '" + repo.string() + "' -c user.name=t -c user.email=t@t " + args);
    EXPECT_EQ(ran.code, 0) << args << " " << ran.err;
    return std::string(text::trim(ran.out));
  };
  fs::create_directories(repo);
  git("init -q");
  git("commit -q --allow-empty -m one");
  const std::string first = git("rev-parse HEAD");
  auto source = [](const fs::path& p, bool exists, bool is_git) {
    application::EffectiveSource s;
    s.path = p.string();
    s.exists = exists;
    s.git = is_git;
    return s;
  };
  // A folder gone from disk and a plain folder come first and are passed over.
  const std::vector<application::EffectiveSource> sources{source(gone, false, true), source(plain, true, false),
                                                          source(repo, true, true)};
  struct Case {
    std::string what;
    std::optional<std::string> commit;
    std::string state;
  };
  const std::vector<Case> before{
      {"made at the commit checked out", first, "fresh"},
      {"a short hash of it", first.substr(0, 7), "stale"},
      {"no commit recorded", std::nullopt, "none"},
      {"an empty commit", std::string(), "none"},
  };
  for (const auto& c : before) {
    const json::Value f = application_routes::freshness_of(sources, c.commit);
    EXPECT_EQ(f.find("state")->as_string(), c.state) << c.what;
    EXPECT_EQ(f.find("head")->as_string(), first) << c.what;
  }
  git("commit -q --allow-empty -m two");
  const json::Value later = application_routes::freshness_of(sources, first);
  EXPECT_EQ(later.find("state")->as_string(), "stale");
  EXPECT_NE(later.find("head")->as_string(), first);
  // A source marked as under git whose folder holds no repository gives no
  // head, and the next one is asked.
  const std::vector<application::EffectiveSource> broken{source(plain, true, true), source(repo, true, true)};
  EXPECT_EQ(application_routes::freshness_of(broken, first).find("head")->as_string(), git("rev-parse HEAD"));
}

}  // namespace
}  // namespace rez
