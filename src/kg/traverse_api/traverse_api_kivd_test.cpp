// The traversal routes on the real kivd over a project graph in its kg
// folder and a real git repository.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "proc/launch/spawn.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace rez;
using traverse_test::edge;
using traverse_test::file;
using traverse_test::sym;

void git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = launch::run(launch::Command("git", all));
  ASSERT_TRUE(r) << r.error();
}

// p1 with a repository (src/a.rs, src/config.ts committed) and its graph.
void make_p1(const kf::Served& s) {
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const fs::path repo = s.home.dir.path() / "repos/p1";
  fs::create_directories(repo / "src");
  git(repo, {"init", "-q"});
  std::string config;
  for (int i = 1; i <= 12; ++i) config += "line " + std::to_string(i) + "\n";
  rez::testing::write_file(repo / "src/config.ts", config);
  rez::testing::write_file(repo / "src/a.rs", "fn run() {}\n");
  git(repo, {"add", "."});
  git(repo, {"commit", "-qm", "one"});
  auto meta = s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}");
  ASSERT_EQ(meta.status, 200u) << meta.body;
  traverse_test::fill_store(
      s.home.root() / "p1/kg",
      {file("src/a.rs", "rust"), file("src/config.ts", "typescript"), sym("src/a.rs", "run", 10, 20),
       sym("src/a.rs", "run", 40, 50, "", "#40"), sym("src/a.rs", "main", 60, 70),
       sym("src/config.ts", "parseConfigFile", 3, 9), sym("src/a.rs", "load", 80, 90)},
      {edge("file:src/a.rs", "contains", "symbol:src/a.rs#run"),
       edge("file:src/a.rs", "contains", "symbol:src/a.rs#run#40"),
       edge("file:src/a.rs", "contains", "symbol:src/a.rs#main"),
       edge("symbol:src/a.rs#main", "calls", "symbol:src/a.rs#run"),
       edge("symbol:src/a.rs#main", "calls", "symbol:src/a.rs#run#40"),
       edge("symbol:src/a.rs#load", "calls", "symbol:src/config.ts#parseConfigFile")});
}

TEST(TraverseApiKivd, CallersSkeletonImpactAndMapOfAProject) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  make_p1(s);

  auto callers = s.call("GET", "/api/projects/p1/kg/callers?symbol=run");
  ASSERT_EQ(callers.status, 200u) << callers.body;
  const json::Value callers_json = callers.json();
  const auto& matches = kf::member(callers_json, "matches").as_array();
  ASSERT_EQ(matches.size(), 2u);
  std::int64_t lines[] = {10, 40};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(kf::num(kf::member(matches[i], "symbol"), "line"), lines[i]);
    EXPECT_EQ(kf::str(kf::member(matches[i], "symbol"), "path"), "src/a.rs");
    const auto& hits = kf::member(matches[i], "hits").as_array();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(kf::str(kf::member(hits[0], "node"), "id"), "symbol:src/a.rs#main");
    EXPECT_EQ(kf::num(hits[0], "depth"), 1);
  }

  struct Refusal {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* error;
  } refusals[] = {
      {"GET", "/api/projects/p1/kg/callers", "", 400, "kg/callers needs a `symbol` name or a node `id`"},
      {"GET", "/api/projects/p1/kg/callers?id=file:src/a.rs", "", 400, "'file:src/a.rs' is not a symbol node"},
      {"GET", "/api/projects/nope/kg/callers?symbol=run", "", 404, "no such project: nope"},
      {"GET", "/api/projects/p1/kg/skeleton", "", 400, "kg/skeleton needs a `path` query parameter"},
      {"GET", "/api/projects/nope/kg/skeleton", "", 404, "no such project: nope"},
      {"GET", "/api/projects/p1/kg/skeleton?path=../etc/passwd", "", 400,
       "'../etc/passwd' is not a path inside the repository"},
      {"GET", "/api/projects/p1/kg/skeleton?path=-x", "", 400, "'-x' looks like a flag, not a value \u2014 refused"},
      {"POST", "/api/projects/p1/kg/impact", R"({"base":"-x"})", 400,
       "'-x' looks like a flag, not a value \u2014 refused"},
  };
  for (const auto& r : refusals) {
    auto got = s.call(r.method, r.target, r.body);
    EXPECT_EQ(got.status, r.status) << r.target << " " << got.body;
    EXPECT_EQ(kf::str(got.json(), "error"), r.error) << r.target;
  }

  auto skeleton = s.call("GET", "/api/projects/p1/kg/skeleton?path=src/a.rs");
  ASSERT_EQ(skeleton.status, 200u) << skeleton.body;
  std::string names;
  const json::Value skeleton_json = skeleton.json();
  for (const auto& e : kf::member(skeleton_json, "entries").as_array()) names += kf::str(e, "name") + " ";
  EXPECT_EQ(names, "run run main ");
  EXPECT_EQ(kf::str(skeleton.json(), "file"), "src/a.rs");

  auto impact = s.call("POST", "/api/projects/p1/kg/impact", R"({"paths":["src/config.ts"]})");
  ASSERT_EQ(impact.status, 200u) << impact.body;
  std::string keys;
  const json::Value impact_json = impact.json();
  for (const auto& [k, v] : impact_json.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "seeds affected byDir byScope work omitted ");
  const auto& affected = kf::member(impact_json, "affected").as_array();
  ASSERT_EQ(affected.size(), 1u);
  EXPECT_EQ(kf::str(kf::member(affected[0], "node"), "id"), "symbol:src/a.rs#load");

  // No paths: the working tree's change against HEAD gives the seeds.
  std::string changed;
  for (int i = 1; i <= 12; ++i) changed += i == 5 ? "changed\n" : "line " + std::to_string(i) + "\n";
  rez::testing::write_file(s.home.dir.path() / "repos/p1/src/config.ts", changed);
  auto diffed = s.call("POST", "/api/projects/p1/kg/impact", "{}");
  ASSERT_EQ(diffed.status, 200u) << diffed.body;
  const json::Value diffed_json = diffed.json();
  const auto& seeds = kf::member(diffed_json, "seeds").as_array();
  ASSERT_EQ(seeds.size(), 1u) << diffed.body;
  EXPECT_EQ(kf::str(seeds[0], "id"), "symbol:src/config.ts#parseConfigFile");
  auto plain = kf::request(s.port, "POST", "/api/projects/p1/kg/impact", "127.0.0.1",
                           {{"authorization", std::string("Bearer ") + kf::kToken}}, "{}", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415u);

  auto map = s.call("GET", "/api/projects/p1/kg/map");
  ASSERT_EQ(map.status, 200u) << map.body;
  const json::Value map_json = map.json();
  const auto& dirs = kf::member(map_json, "dirs").as_array();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(kf::str(dirs[0], "path"), "src");
  ASSERT_FALSE(kf::member(dirs[0], "hubs").as_array().empty());
  EXPECT_EQ(kf::num(kf::member(map_json, "totals"), "symbols"), 5);
}

}  // namespace
