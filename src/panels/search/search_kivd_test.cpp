// The project search through the real kivd: the answer's keys, a task hit,
// the index reused within its minute and rebuilt by the reindex, the source
// selector and its refusal, the limits.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "kg/zavava/test_service.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

std::vector<std::string> search_keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, e] : v.as_object()) out.push_back(k);
  return out;
}

TEST(ProjectSearchOverHttp, FindsATaskReusesTheIndexAndRefusesAnUnknownSource) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_LT(svc.call("POST", "/api/projects", R"({"id":"p","title":"P","repo":false})").status, 300u);
  Answer task = svc.call("POST", "/api/projects/p/c/tasks", R"({"title":"Deploy pipeline"})");
  ASSERT_LT(task.status, 300u) << task.body;
  for (int i = 0; i < 25; ++i)
    ASSERT_LT(svc.call("POST", "/api/projects/p/c/tasks", R"({"title":"Deploy step )" + std::to_string(i) + R"("})").status,
              300u);

  const std::string A = "/api/projects/p/search";
  Answer first = svc.call("GET", A + "?q=deploy&engine=legacy");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value got = first.json();
  EXPECT_EQ(search_keys(got), (std::vector<std::string>{"q", "terms", "hits", "stats"}));
  EXPECT_EQ(search_keys(member(got, "stats")),
            (std::vector<std::string>{"docs", "terms", "perSource", "builtAt", "backend", "rev", "skipped"}));
  const auto& hits = member(got, "hits").as_array();
  EXPECT_EQ(hits.size(), 20u) << "no limit is 20";
  bool found = false;
  for (const auto& h : hits) {
    EXPECT_EQ(search_keys(h), (std::vector<std::string>{"source", "id", "title", "snippet", "score", "ref", "matched"}));
    if (str(h, "title") == "Deploy pipeline") {
      found = true;
      EXPECT_EQ(str(h, "source"), "tasks");
      EXPECT_EQ(member(h, "matched"), *json::parse(R"(["deploy"])"));
    }
  }
  EXPECT_TRUE(found) << first.body;
  const std::string built = str(member(got, "stats"), "builtAt");

  // Within the minute and with no change the same index answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(str(member(svc.call("GET", A + "?q=deploy&engine=legacy").json(), "stats"), "builtAt"), built);
  Answer re = svc.call("POST", A + "/reindex");
  ASSERT_EQ(re.status, 200u) << re.body;
  const std::string rebuilt = str(member(re.json(), "stats"), "builtAt");
  EXPECT_GT(rebuilt, built);
  EXPECT_EQ(str(member(svc.call("GET", A + "?q=deploy&engine=legacy").json(), "stats"), "builtAt"), rebuilt);

  struct Case {
    std::string query;
    unsigned status;
    std::size_t hits;
  } cases[] = {{"?q=deploy&sources=files,Tasks", 200, 20}, {"?q=deploy&limit=0", 200, 1},
               {"?q=deploy&limit=500&sources=tasks", 200, 26},          {"?q=deploy&sources=roles", 200, 0},
               {"?q=a+b+c", 200, 0},                      {"?q=pipeline&limit=3&sources=tasks", 200, 1}};
  for (const auto& c : cases) {
    Answer a = svc.call("GET", A + c.query + "&engine=legacy");
    ASSERT_EQ(a.status, c.status) << c.query << " " << a.body;
    EXPECT_EQ(member(a.json(), "hits").as_array().size(), c.hits) << c.query;
  }
  // Every source at once: at most 100 hits.
  const std::size_t all =
      member(svc.call("GET", A + "?q=deploy&limit=500&engine=legacy").json(), "hits").as_array().size();
  EXPECT_GE(all, 26u);
  EXPECT_LE(all, 100u);
  Answer bogus = svc.call("GET", A + "?q=x&sources=bogus");
  EXPECT_EQ(bogus.status, 400u);
  EXPECT_EQ(str(bogus.json(), "error"),
            "unknown source 'bogus' — sources are: steps, briefing, artifacts, files, tasks, scope, prd, comments, "
            "podcasts, memory, skills, roles, plus 'knowledge' (knowledge-tagged step blocks) and "
            "'records:<collection>' for a collection the project declares");
  EXPECT_EQ(svc.call("GET", "/api/projects/nope/search?q=x").status, 404u);
}

// A project whose knowledge graph holds nodes is answered from the graph,
// unless the keyword engine is asked for by name: the hit is the graph's
// project node, the figures the graph's; the source names narrow by the
// node kinds standing for them.
// Whether the answer's hits hold the project's own node.
bool search_has_project_node(const json::Value& got) {
  const json::Value& hits = member(got, "hits");
  if (!hits.is_array()) return false;
  for (const auto& h : hits.as_array())
    if (str(h, "id") == "project:p") return true;
  return false;
}

TEST(ProjectSearchOverHttp, TheGraphAnswersOnceTheProjectHasAGraphIndex) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  ASSERT_LT(svc.call("POST", "/api/projects", R"({"id":"p","title":"Zephyr atlas","repo":false})").status, 300u);
  const std::string A = "/api/projects/p/search";
  // The project's creation starts its first graph build: the project's
  // node and the creation's history event.
  json::Value got;
  for (int i = 0; i < 200; ++i) {
    got = svc.call("GET", A + "?q=zephyr").json();
    if (got.is_object() && str(member(got, "stats"), "backend") == "kg" && search_has_project_node(got)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(str(member(got, "stats"), "backend"), "kg") << json::write(got);
  const auto& hits = member(got, "hits").as_array();
  ASSERT_FALSE(hits.empty()) << json::write(got);
  EXPECT_EQ(search_keys(hits[0]), (std::vector<std::string>{"source", "id", "title", "snippet", "score", "ref",
                                                            "matched", "why", "related", "pathLine"}));
  // The project's node is among the hits (its chunk carries the whole
  // briefing, so the shorter creation event may rank above it).
  const json::Value* node = nullptr;
  for (const auto& h : hits)
    if (str(h, "id") == "project:p") node = &h;
  ASSERT_NE(node, nullptr) << json::write(got);
  EXPECT_EQ(str(*node, "source"), "project");
  EXPECT_EQ(member(*node, "matched"), *json::parse(R"(["zephyr"])"));
  const json::Value& stats = member(got, "stats");
  EXPECT_EQ(search_keys(member(stats, "perSource")),
            (std::vector<std::string>{"artifacts", "briefing", "comments", "files", "knowledge", "memory", "podcasts",
                                      "prd", "roles", "scope", "skills", "steps", "tasks"}));
  EXPECT_EQ(member(stats, "skipped"), *json::parse(R"(["skills","roles"])"));

  struct Case {
    std::string query, backend;
    std::size_t hits;
  } cases[] = {{"?q=zephyr&sources=briefing", "kg", 1}, {"?q=zephyr&sources=tasks", "kg", 0},
               {"?q=zephyr&sources=skills", "kg", 0},   {"?q=zephyr&engine=Legacy", "kg", 2},
               {"?q=zephyr&lens=code", "kg", 0},        {"?q=zephyr&engine=legacy", "files", 1}};
  for (const auto& c : cases) {
    Answer a = svc.call("GET", A + c.query);
    ASSERT_EQ(a.status, 200u) << c.query << " " << a.body;
    EXPECT_EQ(str(member(a.json(), "stats"), "backend"), c.backend) << c.query;
    EXPECT_EQ(member(a.json(), "hits").as_array().size(), c.hits) << c.query << " " << a.body;
  }
}

// With the graph kept in the graph daemon (no nodes.jsonl in the project's
// folder), the daemon's own graph says whether the project has an index,
// and its search answers.
TEST(ProjectSearchOverHttp, TheGraphDaemonsGraphAnswersToo) {
  Home home;
  zavava::testing_service::RealService daemon(home.root());
  ASSERT_TRUE(daemon.up());
  Child k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kToken}, {"DOZ_IRODAZ_PORT", "1"}});
  auto info = wait_info(home.data());
  ASSERT_TRUE(info);
  const auto port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port, false)) << k.err();
  auto ask = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto a = call(port, method, target, body);
    return a ? std::move(*a) : Answer{};
  };
  ASSERT_LT(ask("POST", "/api/projects", R"({"id":"p","title":"Zephyr atlas","repo":false})").status, 300u);
  json::Value got;
  for (int i = 0; i < 300; ++i) {
    got = ask("GET", "/api/projects/p/search?q=zephyr").json();
    if (got.is_object() && str(member(got, "stats"), "backend") == "kg" && search_has_project_node(got)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(str(member(got, "stats"), "backend"), "kg") << json::write(got);
  ASSERT_FALSE(member(got, "hits").as_array().empty()) << json::write(got);
  bool has_node = false;
  for (const auto& h : member(got, "hits").as_array()) has_node = has_node || str(h, "id") == "project:p";
  EXPECT_TRUE(has_node) << json::write(got);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(home.root() / "p/kg/nodes.jsonl", ec)) << "the graph is the daemon's";
  EXPECT_TRUE(member(ask("GET", "/api/projects/p/search?q=zephyr&sources=tasks").json(), "hits").as_array().empty());
  EXPECT_EQ(str(member(ask("GET", "/api/projects/p/search?q=zephyr&engine=legacy").json(), "stats"), "backend"),
            "files");
  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
}

}  // namespace
}  // namespace rez
