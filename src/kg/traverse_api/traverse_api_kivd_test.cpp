// The traversal routes on the real kivd over a project graph in its kg
// folder and a real git repository.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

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

// Runs git inside repo with a name and mail given on the command line, so that commit works on a
// machine with no git identity set up. The ASSERT returns only from this helper: after a failure
// the caller goes on, with the failure recorded.
void git_traverse_api(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> all{"-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = launch::run(launch::Command("git", all));
  ASSERT_TRUE(r) << r.error();
}

// p1 with a repository (src/a.rs, src/config.ts committed) and its graph.
void make_p1(const kf::Served& s) {
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  // The project starts without a repository; the folder is built first and its path is handed over
  // by the meta call further down.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const fs::path repo = s.home.dir.path() / "repos/p1";
  fs::create_directories(repo / "src");
  git_traverse_api(repo, {"init", "-q"});
  // Twelve numbered lines, enough to hold the span 3 to 9 that the graph below gives
  // parseConfigFile.
  std::string config;
  for (int i = 1; i <= 12; ++i) config += "line " + std::to_string(i) + "\n";
  rez::testing::write_file(repo / "src/config.ts", config);
  rez::testing::write_file(repo / "src/a.rs", "fn run() {}\n");
  git_traverse_api(repo, {"add", "."});
  git_traverse_api(repo, {"commit", "-qm", "one"});
  // json::write quotes and escapes the path, so it can be spliced into the body as a JSON string.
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

// Asks the routes about the made-up graph of make_p1. The repository has no wiring file, so Razud
// has no part in the answers. src/config.ts is edited late because an impact call without paths
// reads the working tree.
TEST(TraverseApiKivd, CallersSkeletonImpactAndMapOfAProject) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  make_p1(s);

  auto callers = s.call("GET", "/api/projects/p1/kg/callers?symbol=run");
  ASSERT_EQ(callers.status, 200u) << callers.body;
  // Held in a variable so that the parsed tree lives as long as the references taken from it.
  const json::Value callers_json = callers.json();
  const auto& matches = kf::member(callers_json, "matches").as_array();
  ASSERT_EQ(matches.size(), 2u);
  // One match for each symbol of that name, in line order. main calls both, so each match has a
  // single hit at depth 1.
  std::int64_t lines[] = {10, 40};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(kf::num(kf::member(matches[i], "symbol"), "line"), lines[i]);
    EXPECT_EQ(kf::str(kf::member(matches[i], "symbol"), "path"), "src/a.rs");
    const auto& hits = kf::member(matches[i], "hits").as_array();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(kf::str(kf::member(hits[0], "node"), "id"), "symbol:src/a.rs#main");
    EXPECT_EQ(kf::num(hits[0], "depth"), 1);
  }

  // The rows on nope show the order of the checks: kg/skeleton without a path answers 400 for p1
  // but 404 for nope, so the project is looked up before the missing path is reported. A leading
  // dash and a path that climbs out are refused in the words of check_not_flag and
  // check_repo_path.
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

  // The path seeds the walk with what the graph holds in src/config.ts. load calls parseConfigFile
  // and nothing calls load, so the walk ends with one affected node.
  auto impact = s.call("POST", "/api/projects/p1/kg/impact", R"({"paths":["src/config.ts"]})");
  ASSERT_EQ(impact.status, 200u) << impact.body;
  std::string keys;
  const json::Value impact_json = impact.json();
  // Joins the member names in the order they were written, so a member added, dropped or moved
  // fails the check.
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
  // The same target and body as the call just answered with 200, sent by hand to set another
  // content type; the 415 therefore comes from text/plain alone.
  auto plain = kf::request(s.port, "POST", "/api/projects/p1/kg/impact", "127.0.0.1",
                           {{"authorization", std::string("Bearer ") + kf::kToken}}, "{}", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415u);

  auto map = s.call("GET", "/api/projects/p1/kg/map");
  ASSERT_EQ(map.status, 200u) << map.body;
  const json::Value map_json = map.json();
  const auto& dirs = kf::member(map_json, "dirs").as_array();
  // The first folder is indexed below, so an empty list has to end the test here.
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(kf::str(dirs[0], "path"), "src");
  ASSERT_FALSE(kf::member(dirs[0], "hubs").as_array().empty());
  // Counts symbol nodes only: run twice, main, parseConfigFile and load make 5, and the two file
  // nodes are left out.
  EXPECT_EQ(kf::num(kf::member(map_json, "totals"), "symbols"), 5);
}


// The code map and a file's outline of a real repository indexed by the
// service's own reindex (the built-in parser), then with Razud installed
// at its pin (a fake on PATH that prints the answers the test leaves for
// it): an answer that does not read as the code map's records is no
// answer, and the graph's own map and outline stand in.
// The code source's own index of a repository: a call in one file reaches
// the symbol another file defines, after a full reindex and after an
// incremental one that reads only the calling file again.
TEST(TraverseApiKivd, CallsAcrossFilesAreCallersAfterAReindex) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  // Switched off before the project exists, so that the reindex jobs below are the only indexing
  // the checks depend on.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const fs::path repo = s.home.dir.path() / "repos/p1";
  fs::create_directories(repo / "src");
  // b.ts defines run and a.ts only imports it, so the right caller is found only if the call is
  // resolved across the two files.
  rez::testing::write_file(repo / "src/b.ts", "export function run(): number {\n  return 1;\n}\n");
  rez::testing::write_file(repo / "src/a.ts",
                           "import { run } from './b';\n\nexport function start(): number {\n  return run();\n}\n");
  git_traverse_api(repo, {"init", "-q"});
  git_traverse_api(repo, {"add", "."});
  git_traverse_api(repo, {"commit", "-qm", "one"});
  auto meta = s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}");
  ASSERT_EQ(meta.status, 200u) << meta.body;
  // Starts a job and waits until it is neither queued nor running. The 202 says only that the job
  // was accepted, so the graph must not be read before the poll ends. The ASSERTs return from the
  // lambda alone: after a failed job the callers check still runs.
  auto reindex = [&](const std::string& body) {
    auto started = s.call("POST", "/api/projects/p1/kg/reindex", body);
    ASSERT_EQ(started.status, 202u) << started.body;
    auto job = s.poll("/api/projects/p1/kg/jobs/" + kf::str(started.json(), "id"), [](const json::Value& v) {
      return kf::str(v, "status") != "queued" && kf::str(v, "status") != "running";
    }, std::chrono::seconds(30));
    ASSERT_EQ(kf::str(job, "status"), "done") << json::write(job);
  };
  // The callers of run: one match, b.ts's run, called from a.ts's start.
  auto callers_of_run = [&] {
    // EXPECT here, because a fatal ASSERT cannot be used in a lambda that returns a value.
    auto callers = s.call("GET", "/api/projects/p1/kg/callers?symbol=run");
    EXPECT_EQ(callers.status, 200u) << callers.body;
    const json::Value v = callers.json();
    std::string out;
    for (const auto& m : kf::member(v, "matches").as_array()) {
      // Writes each match as its path, a colon, the ids of its hits and a semicolon, so a second
      // match for run would show up as a second group.
      out += kf::str(kf::member(m, "symbol"), "path") + ":";
      for (const auto& h : kf::member(m, "hits").as_array()) out += " " + kf::str(kf::member(h, "node"), "id");
      out += ";";
    }
    return out;
  };
  reindex("{}");
  EXPECT_EQ(callers_of_run(), "src/b.ts: symbol:src/a.ts#start;");
  // start becomes begin while b.ts stays as it is. After the incremental run the call must still
  // reach run in b.ts, and the old caller start must be gone together with the old text of a.ts.
  rez::testing::write_file(repo / "src/a.ts",
                           "import { run } from './b';\n\nexport function begin(): number {\n  return run() + 1;\n}\n");
  reindex(R"({"mode":"incremental"})");
  EXPECT_EQ(callers_of_run(), "src/b.ts: symbol:src/a.ts#begin;");
}

// One service runs for the whole test. The fake reads its answers from files at each call, so
// rewriting map.json or skeleton.json is enough to change what the next request gets.
TEST(TraverseApiKivd, TheCodeMapOfAnIndexedRepositoryAndRazudsOwnAnswers) {
  rez::testing::TempDir fake;
  const std::string dir = fake.path().string();
  // Calls are logged to argv before the case is chosen, --version included, so a missing argv file
  // proves that the program was not started at all. Until razud.version is written, --version
  // exits with 1.
  rez::testing::write_file(fake / "razud",
                           "#!/bin/sh\n"
                           "printf '%s\\n' \"$*\" >> '" + dir + "/argv'\n"
                           "case \"$1\" in\n"
                           "  --version) cat '" + dir + "/razud.version' 2>/dev/null || exit 1 ;;\n"
                           "  map) cat '" + dir + "/map.json' ;;\n"
                           "  skeleton) cat '" + dir + "/skeleton.json' ;;\n"
                           "  *) exit 2 ;;\n"
                           "esac\n");
  ::chmod((fake / "razud").c_str(), 0755);
  const char* path = ::getenv("PATH");
  // The fake's folder goes first in the service's PATH, so razud resolves to it. The rest of PATH
  // stays, because the fake needs cat and the service needs git.
  kf::Served s({{"DOZ_IRODAZ", "off"}, {"PATH", dir + ":" + (path ? path : "")}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  const fs::path repo = s.home.dir.path() / "repos/p1";
  fs::create_directories(repo / "src/util");
  rez::testing::write_file(repo / "src/main.rs",
                           "use crate::util::helper;\n\nfn main() {\n    run();\n    helper();\n}\n\n"
                           "fn run() {\n    helper();\n}\n");
  rez::testing::write_file(repo / "src/util/mod.rs", "pub fn helper() {}\n\npub fn unused() {}\n");
  // Committed but not counted: the map expects 2 files, the two Rust sources.
  rez::testing::write_file(repo / "README.md", "# Readme\n");
  git_traverse_api(repo, {"init", "-q"});
  git_traverse_api(repo, {"add", "."});
  git_traverse_api(repo, {"commit", "-qm", "one"});
  auto meta = s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + json::write(json::Value(repo.string())) + "}");
  ASSERT_EQ(meta.status, 200u) << meta.body;
  auto started = s.call("POST", "/api/projects/p1/kg/reindex", "{}");
  ASSERT_EQ(started.status, 202u) << started.body;
  auto job = s.poll("/api/projects/p1/kg/jobs/" + kf::str(started.json(), "id"), [](const json::Value& v) {
    return kf::str(v, "status") != "queued" && kf::str(v, "status") != "running";
  }, std::chrono::seconds(30));
  ASSERT_EQ(kf::str(job, "status"), "done") << json::write(job);

  // The graph's own map: every edge record counted, the folders with as
  // many symbols by path, their hubs by the calls that reach them, then by id.
  std::size_t edge_records = 0;
  {
    std::istringstream in(rez::testing::read_file(s.home.root() / "p1/kg/edges.jsonl"));
    // One record to a line, empty lines left out. Reading the number from the store keeps the
    // expected map in step with whatever edges the indexer writes.
    for (std::string l; std::getline(in, l);) edge_records += l.empty() ? 0 : 1;
  }
  const std::string graph_map =
      R"({"totals":{"files":2,"symbols":4,"edges":)" + std::to_string(edge_records) +
      R"(,"languages":["rust"]},"dirs":[{"path":"src","files":1,"symbols":2,"languages":["rust"],"hubs":[)"
      R"({"name":"run","kind":"function","path":"src/main.rs","span":"L8-L10","inDegree":1},)"
      R"({"name":"main","kind":"function","path":"src/main.rs","span":"L3-L6","inDegree":0}]},)"
      R"({"path":"src/util","files":1,"symbols":2,"languages":["rust"],"hubs":[)"
      R"({"name":"helper","kind":"function","path":"src/util/mod.rs","span":"L1-L1","inDegree":2},)"
      R"({"name":"unused","kind":"function","path":"src/util/mod.rs","span":"L3-L3","inDegree":0}]}],"scopes":[]})";
  // The signature is the source line that opens the function, brace included. Razud's outline
  // further down has no brace, so the two sources can be told apart.
  const std::string graph_outline =
      R"({"file":"src/main.rs","entries":[{"name":"main","kind":"function","span":"L3-L6","signature":"fn main() {"},)"
      R"({"name":"run","kind":"function","span":"L8-L10","signature":"fn run() {"}]})";
  // Parses the answer and writes it again, so spacing does not matter in the comparisons, while
  // values and the order of members do.
  auto body = [&](const std::string& target) {
    auto r = s.call("GET", target);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
    return json::write(r.json());
  };
  EXPECT_EQ(body("/api/projects/p1/kg/map"), graph_map);
  EXPECT_EQ(body("/api/projects/p1/kg/skeleton?path=src/main.rs"), graph_outline);
  // A limit of 0 still gives one folder, though the graph has two.
  auto one = s.call("GET", "/api/projects/p1/kg/map?maxDirs=0");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(kf::member(one.json(), "dirs").as_array().size(), 1u);
  EXPECT_FALSE(fs::exists(fake / "argv"));  // no wiring file yet: Razud is never asked

  // Razud at its pin with a graph of the repository.
  rez::testing::write_file(fake / "razud.version", "0.16.0\n");
  // Both conditions of run_razud are now met. It tests only that the wiring file exists, so an
  // empty object will do.
  rez::testing::write_file(repo / "razud/.graph/wiring.json", "{}");
  // Figures unlike the graph's 2 files and 4 symbols, so an answer shows which source it came
  // from.
  const std::string totals = R"("totals":{"files":9,"symbols":30,"edges":12,"languages":["rust","ts"]})";
  // One bad record makes the route refuse the whole answer. From the good one it drops version and
  // fanOut, fills absent languages and hubs with empty lists, and puts the folders of a scope into
  // dirs after the top-level ones. A scope's dropped may be negative and is 0 when absent, whereas
  // a file count of -1 is refused.
  struct MapCase {
    const char* what;
    std::string answer;
    std::string map;  // what the route answers
  } maps[] = {
      {"a hub without inDegree",
       "{" + totals + R"(,"dirs":[{"path":"src","files":1,"symbols":1,"hubs":[{"name":"m","kind":"function",)"
                      R"("path":"src/m.rs","span":"L1-L2"}]}]})",
       graph_map},
      {"a negative file count", R"({"totals":{"files":-1,"symbols":30,"edges":12}})", graph_map},
      {"a folder without its symbols", "{" + totals + R"(,"dirs":[{"path":"src","files":1}]})", graph_map},
      {"no totals", R"({"dirs":[]})", graph_map},
      {"no JSON", "razud: graph is stale\n", graph_map},
      {"Razud's map",
       "{\"version\":3," + totals +
           R"(,"dirs":[{"path":"src","files":4,"symbols":20,"hubs":[{"name":"m","kind":"function","path":"src/m.rs",)"
           R"("span":"L1-L2","inDegree":5,"fanOut":1}]}],"scopes":[{"scope":"web","dropped":-2,"dirs":[{"path":"web",)"
           R"("files":5,"symbols":10,"languages":["ts"]}]},{"scope":"docs"}]})",
       "{" + totals +
           R"(,"dirs":[{"path":"src","files":4,"symbols":20,"languages":[],"hubs":[{"name":"m","kind":"function",)"
           R"("path":"src/m.rs","span":"L1-L2","inDegree":5}]},{"path":"web","files":5,"symbols":10,"languages":["ts"],)"
           R"("hubs":[]}],"scopes":[{"scope":"web","dropped":-2},{"scope":"docs","dropped":0}]})"},
  };
  for (const auto& c : maps) {
    rez::testing::write_file(fake / "map.json", c.answer);
    // A limit of 7 is above the graph's two folders, so the fallback is graph_map uncut.
    EXPECT_EQ(body("/api/projects/p1/kg/map?maxDirs=7"), c.map) << c.what;
  }
  // maxDirs turns into --max-dirs 7, and run_razud adds the last two flags. The line end in the
  // search text makes sure that nothing follows them.
  EXPECT_NE(rez::testing::read_file(fake / "argv").find("map --max-dirs 7 --json --no-refresh\n"), std::string::npos);

  // A missing signature, missing entries or the number 8 as a span sends the route back to the
  // graph's outline. In the good answer run stays ahead of main although main starts first, and
  // doc and lang are dropped.
  struct OutlineCase {
    const char* what;
    std::string answer, outline;
  } outlines[] = {
      {"an entry without its signature",
       R"({"file":"src/main.rs","entries":[{"name":"run","kind":"function","span":"L8-L10"}]})", graph_outline},
      {"no entries", R"({"file":"src/main.rs"})", graph_outline},
      {"a span that is no text",
       R"({"file":"src/main.rs","entries":[{"name":"run","kind":"function","span":8,"signature":""}]})", graph_outline},
      // Nothing of the graph's to add: Razud's entries in Razud's order.
      {"Razud's outline",
       R"x({"file":"src/main.rs","entries":[{"name":"run","kind":"function","span":"L8-L10","signature":"fn run()",)x"
       R"x("doc":"x"},{"name":"main","kind":"function","span":"L3-L6","signature":"fn main()"}],"lang":"rust"})x",
       R"x({"file":"src/main.rs","entries":[{"name":"run","kind":"function","span":"L8-L10","signature":"fn run()"},)x"
       R"x({"name":"main","kind":"function","span":"L3-L6","signature":"fn main()"}]})x"},
  };
  for (const auto& c : outlines) {
    rez::testing::write_file(fake / "skeleton.json", c.answer);
    EXPECT_EQ(body("/api/projects/p1/kg/skeleton?path=src/main.rs"), c.outline) << c.what;
  }
  EXPECT_NE(rez::testing::read_file(fake / "argv").find("skeleton src/main.rs --json --no-refresh\n"),
            std::string::npos);
}

}  // namespace
