#include "app_scan/driver/analysis.hpp"
#include "app_scan/driver/driver.hpp"
#include "app_scan/driver/preflight.hpp"
#include "app_scan/parsers/parsers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::driver {
namespace {

using testing::TempDir;
using testing::write_file;

void make_repo(const fs::path& repo) {
  write_file(repo / "src/routes/home.tsx", "import { Card } from '../ui/card';\nexport function Home() { return Card(); }\n");
  write_file(repo / "src/ui/card.tsx", "export function Card() { return null; }\n");
  write_file(repo / "src/db/store.ts",
             "export function render() { return 1; }\nexport function render() { return 2; }\n");
  write_file(repo / "package.json", R"({"name":"app","description":"A small app.","dependencies":{"react":"19"}})");
  write_file(repo / "docker-compose.yml", "services:\n  web:\n    build: .\n");
  write_file(repo / "README.md", "# App\n\nIt shows cards.\n");
  write_file(repo / ".env", "API_KEY=abcdefghijkl\n");
  write_file(repo / "id_rsa", "-----BEGIN KEY-----\n");
  const auto r = testing::run_shell("cd '" + repo.string() +
                                    "' && git init -q && git add -A && git -c user.email=t@t -c user.name=t commit -qm init");
  ASSERT_EQ(r.code, 0) << r.err;
}

struct Store {
  std::vector<json::Value> saved;
  bool refuse = false;
  SaveGeneration fn() {
    return [this](const json::Value& g) -> Result<json::Value> {
      if (refuse) return fail("the service does not answer");
      saved.push_back(g);
      return json::Value(json::Object{{"generation", json::Object{{"id", saved.size()}, {"current", true}}}});
    };
  }
};

ScanJob job_for(const TempDir& t, Store& store, const char* id = "scan_000000000001") {
  ScanJob j;
  j.project_id = "app";
  j.application_name = "app";
  j.sources = {{"", t / "app/repo", {}, std::nullopt}};
  j.dir = t / "xdg/rez-platform/app-scan/app";
  j.scan_id = id;
  j.save = store.fn();
  return j;
}

std::vector<std::string> node_ids(const json::Value& gen) {
  std::vector<std::string> out;
  for (const auto& n : gen.find("graph")->find("nodes")->as_array()) out.push_back(n.find("id")->as_string());
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

const json::Value* node_of(const json::Value& gen, std::string_view id) {
  for (const auto& n : gen.find("graph")->find("nodes")->as_array())
    if (n.find("id")->as_string() == id) return &n;
  return nullptr;
}

bool has_edge_driver(const json::Value& gen, std::string_view from, std::string_view to, std::string_view type, double weight) {
  for (const auto& e : gen.find("graph")->find("edges")->as_array())
    if (e.find("source")->as_string() == from && e.find("target")->as_string() == to &&
        e.find("type")->as_string() == type)
    {
      double w = -1;
      return e.find("weight")->get_f64(w) && w == weight;
    }
  return false;
}

// Configuration and document files are described by the structure parsers:
// their summary, the name they declare, their items as nodes of their own,
// the edges between those items and the files they name all reach the map;
// a code file keeps the map's own summary.
TEST(ScanDriver, ParserRecordsReachTheMap) {
  TempDir t;
  make_repo(t / "app/repo");
  const fs::path repo = t / "app/repo";
  write_file(repo / "config.toml", "a = 1\n[b]\nc = 2\n");
  write_file(repo / "docker-compose.yml",
             "name: shop\nservices:\n  web:\n    build:\n      context: ./web\n      dockerfile: Dockerfile\n"
             "    depends_on:\n      - db\n      - cache\n  db:\n    image: postgres:16\n");
  write_file(repo / "web/Dockerfile", "FROM node:20\nCOPY package.json ./\n");
  write_file(repo / "web/package.json", R"({"name":"web"})");
  write_file(repo / "README.md", "# App\n\nIt shows cards. See [the store](src/db/store.ts) and [x](https://x.org).\n");
  write_file(repo / "docs/guide.md", "# Guide\n\nRead [more](more.md#top), or go [home](../README.md).\n");
  write_file(repo / "docs/more.md", "Nothing.\n");
  write_file(repo / "db/schema.sql", "create table users (\n  id int primary key\n);\n");
  ASSERT_EQ(testing::run_shell("cd '" + repo.string() +
                               "' && git add -A && git -c user.email=t@t -c user.name=t commit -qm more")
                .code,
            0);
  Store store;
  Opts opts;
  opts.mode = "deterministic";
  auto r = run_job(job_for(t, store), opts);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  ASSERT_EQ(store.saved.size(), 1u);
  const auto& gen = store.saved[0];

  // Every file node's summary: the parser's for the files it reads.
  std::map<std::string, std::string> summary;
  for (const auto& n : gen.find("graph")->find("nodes")->as_array())
    if (const auto* m = n.find("meta"); m && m->find("category"))
      summary[n.find("filePath")->as_string()] = n.find("summary")->as_string();
  EXPECT_EQ(summary["config.toml"], "TOML config with top-level keys a, b.");
  for (const char* path : {"docker-compose.yml", "package.json", "README.md", "web/Dockerfile", "db/schema.sql"}) {
    const auto want = parsers::parse_file(path, testing::read_file(repo / path)).summary;
    EXPECT_FALSE(want.empty()) << path;
    EXPECT_EQ(summary[path], want) << path;
  }
  ASSERT_TRUE(summary.contains("src/ui/card.tsx"));
  EXPECT_NE(summary["src/ui/card.tsx"], "No parser applies to this file.");
  // The package.json parser's dependencies still name the frameworks.
  EXPECT_EQ(json::write(*gen.find("graph")->find("project")->find("frameworks")), R"(["React","Docker"])");

  // File nodes: typed by the parser's category, named with the name the
  // file declares (a document keeps its file name).
  struct FileNode {
    const char* id;
    const char* name;
  } files[] = {
      {"service:docker-compose.yml", "docker-compose.yml (shop)"},
      {"config:package.json", "package.json (app)"},
      {"config:web/package.json", "package.json (web)"},
      {"document:README.md", "README.md"},
      {"service:web/Dockerfile", "Dockerfile"},
      {"schema:db/schema.sql", "schema.sql"},
  };
  for (const auto& f : files) {
    const auto* n = node_of(gen, f.id);
    ASSERT_TRUE(n) << f.id;
    EXPECT_EQ(n->find("name")->as_string(), f.name) << f.id;
  }
  const auto* compose = node_of(gen, "service:docker-compose.yml");
  EXPECT_EQ(json::write(*compose->find("meta")), R"({"category":"infra","format":"compose"})");
  EXPECT_EQ(json::write(*compose->find("tags")), R"(["infra","service"])");

  // The items: nodes of their own with their lines, held by their file,
  // and the edges between them; an edge to a service that is not there is gone.
  const auto* web = node_of(gen, "service:docker-compose.yml:web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->find("name")->as_string(), "web");
  EXPECT_EQ(web->find("filePath")->as_string(), "docker-compose.yml");
  EXPECT_EQ(json::write(*web->find("lineRange")), "[3,9]");
  EXPECT_EQ(web->find("summary")->as_string(), "Docker Compose service built from ./web.");
  EXPECT_EQ(json::write(*web->find("meta")), R"({"format":"compose"})");
  ASSERT_TRUE(node_of(gen, "service:docker-compose.yml:db"));
  ASSERT_TRUE(node_of(gen, "table:db/schema.sql:users"));
  EXPECT_TRUE(has_edge_driver(gen, "service:docker-compose.yml", "service:docker-compose.yml:web", "contains", 1.0));
  EXPECT_TRUE(has_edge_driver(gen, "schema:db/schema.sql", "table:db/schema.sql:users", "contains", 1.0));
  EXPECT_TRUE(has_edge_driver(gen, "service:docker-compose.yml:web", "service:docker-compose.yml:db", "depends_on", 0.6));
  EXPECT_EQ(*r.outcome.report.find("assemble")->find("subNodes"), json::Value(3u));

  // The files they name: links of the format's type to the files the map has.
  EXPECT_TRUE(has_edge_driver(gen, "service:docker-compose.yml", "service:web/Dockerfile", "deploys", 0.5));
  EXPECT_TRUE(has_edge_driver(gen, "service:web/Dockerfile", "config:web/package.json", "deploys", 0.5));
  EXPECT_TRUE(has_edge_driver(gen, "document:README.md", "file:src/db/store.ts", "documents", 0.5));
  EXPECT_TRUE(has_edge_driver(gen, "document:docs/guide.md", "document:docs/more.md", "documents", 0.5));
  // A link is joined to the file's own folder as written, so a file above
  // that folder is not reached.
  EXPECT_FALSE(has_edge_driver(gen, "document:docs/guide.md", "document:README.md", "documents", 0.5));
}

TEST(ScanDriver, DeterministicScanThenNothingChanged) {
  TempDir t;
  make_repo(t / "app/repo");
  Store store;
  Opts opts;
  opts.mode = "deterministic";
  const auto job = job_for(t, store);
  auto r = run_job(job, opts);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  std::vector<std::string> keys;
  for (const auto& [k, _] : r.outcome.counts.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "nodes", "edges", "layers", "tourSteps", "domains", "features",
                                            "analysed"}));
  EXPECT_EQ(*r.outcome.counts.find("analysed"), json::Value(0u));
  EXPECT_EQ(*r.outcome.counts.find("files"), json::Value(6u));
  ASSERT_EQ(store.saved.size(), 1u);
  const auto ids = node_ids(store.saved[0]);
  EXPECT_TRUE(has(ids, "function:src/db/store.ts:render"));
  EXPECT_TRUE(has(ids, "function:src/db/store.ts:render~2"));
  EXPECT_TRUE(has(ids, "service:docker-compose.yml"));
  for (const auto& id : ids) {
    EXPECT_EQ(id.find(".env"), std::string::npos);
    EXPECT_EQ(id.find("id_rsa"), std::string::npos);
  }
  const auto& gen = store.saved[0];
  EXPECT_EQ(*gen.find("mode"), json::Value("deterministic"));
  EXPECT_EQ(gen.find("graph")->find("project")->find("description")->as_string(), "A small app.");
  EXPECT_EQ(json::write(*gen.find("graph")->find("project")->find("frameworks")), R"(["React","Docker"])");
  EXPECT_EQ(gen.find("graph")->find("project")->find("gitCommitHash")->as_string().size(), 40u);
  EXPECT_EQ(*r.outcome.report.find("layersBy"), json::Value("deterministic"));
  EXPECT_EQ(*r.outcome.report.find("tourBy"), json::Value("deterministic"));
  EXPECT_TRUE(r.outcome.report.find("features")->is_null());
  EXPECT_FALSE(gen.find("graph")->find("tour")->as_array().empty());

  // The run files and the journal of one scan.
  const auto state = json::parse(testing::read_file(job.dir / "state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->find("version"), json::Value(1u));
  EXPECT_EQ(*state->find("generation"), json::Value(1u));
  EXPECT_TRUE(json::parse(testing::read_file(job.dir / "passes.json")));
  EXPECT_TRUE(json::parse(testing::read_file(job.dir / "structures.json")));
  finish(job, opts, r);
  std::vector<std::string> events;
  for (const auto& e : scan_files::read_journal(job.dir)) {
    events.push_back(e.find("event")->as_string());
    EXPECT_EQ(e.find("job")->as_string(), job.scan_id);
  }
  EXPECT_EQ(events.front(), "start");
  EXPECT_TRUE(has(events, "phase"));
  EXPECT_TRUE(has(events, "plan"));
  EXPECT_EQ(events.back(), "end");
  const auto ends = scan_files::scan_history(job.dir, 5);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(*ends[0].find("generation"), json::Value(1u));
  for (const char* tmp : {"state.tmp", "passes.tmp", "structures.tmp"}) EXPECT_FALSE(fs::exists(job.dir / tmp));

  // Again: nothing changed, no new generation.
  auto again = run_job(job_for(t, store, "scan_000000000002"), opts);
  ASSERT_EQ(again.outcome.state, Outcome::State::Done) << again.outcome.text;
  EXPECT_EQ(store.saved.size(), 1u);
  EXPECT_FALSE(again.outcome.saved);
  EXPECT_TRUE(has(again.warnings, "nothing changed since the last scan: no new generation was written"));
  EXPECT_EQ(*json::parse(testing::read_file(job.dir / "state.json"))->find("generation"), json::Value(1u));
}

// A scan that finds every file as the last build left it, beside the run
// files that build wrote, ends as a build would: the same counts, report,
// warnings, phases, passes.json and state.json (but for its savedAt), and no
// new generation. What it takes is the build's own: counts planted in
// map.json come back, and any change to what a build reads builds again.
TEST(ScanDriver, AnUnchangedScanEndsAsABuildWould) {
  TempDir t;
  make_repo(t / "app/repo");
  Store store;
  Opts opts;
  opts.mode = "deterministic";
  int scans = 0;
  auto scan = [&](const Opts& o) {
    char id[32];
    std::snprintf(id, sizeof id, "scan_%012d", ++scans);
    auto r = run_job(job_for(t, store, id), o);
    EXPECT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
    return std::pair{r, std::string(id)};
  };
  const fs::path dir = job_for(t, store).dir;
  auto phases_of = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : scan_files::read_journal(dir))
      if (e.find("job")->as_string() == id && e.find("event")->as_string() == "phase")
        out.push_back(e.find("phase")->as_string());
    return out;
  };
  auto without_saved_at = [](const std::string& s) {
    return rez::testing::replace_all(s, "\"savedAt\":\"[^\"]*\"", "\"savedAt\":\"\"");
  };
  scan(opts);
  // Without map.json the second scan builds again and finds the run files at rest.
  fs::remove(dir / "map.json");
  const auto [built, built_id] = scan(opts);
  ASSERT_TRUE(fs::exists(dir / "map.json"));
  const std::string passes = testing::read_file(dir / "passes.json");
  const std::string state = testing::read_file(dir / "state.json");
  const auto [taken, taken_id] = scan(opts);
  EXPECT_EQ(json::write(taken.outcome.counts), json::write(built.outcome.counts));
  EXPECT_EQ(json::write(taken.outcome.report), json::write(built.outcome.report));
  EXPECT_EQ(taken.warnings, built.warnings);
  EXPECT_FALSE(taken.outcome.saved);
  EXPECT_EQ(phases_of(taken_id), phases_of(built_id));
  EXPECT_EQ(testing::read_file(dir / "passes.json"), passes);
  EXPECT_EQ(without_saved_at(testing::read_file(dir / "state.json")), without_saved_at(state));
  EXPECT_TRUE(json::parse(testing::read_file(dir / "state.json")));
  EXPECT_EQ(store.saved.size(), 1u);

  const auto plant = [&] {
    auto m = json::parse(testing::read_file(dir / "map.json"));
    ASSERT_TRUE(m);
    m->as_object().find("counts")->as_object().set("nodes", 999999u);
    write_file(dir / "map.json", json::write(*m));
  };
  const auto nodes_of = [](const JobResult& r) { return json::write(*r.outcome.counts.find("nodes")); };
  plant();
  EXPECT_EQ(nodes_of(scan(opts).first), "999999");
  struct Case {
    const char* what;
    std::function<void()> change;
    bool full = false;
  };
  const fs::path repo = t / "app/repo";
  const Case cases[] = {
      {"a comment in one file", [&] { write_file(repo / "src/ui/card.tsx", "// cards\nexport function Card() { return null; }\n"); }},
      {"structures.json written by hand", [&] { write_file(dir / "structures.json", testing::read_file(dir / "structures.json") + " "); }},
      {"passes.json written by hand", [&] { write_file(dir / "passes.json", testing::read_file(dir / "passes.json") + " "); }},
      {"state.json written by hand", [&] { write_file(dir / "state.json", testing::read_file(dir / "state.json") + " "); }},
      {"analysis.json made", [&] { write_file(dir / "analysis.json", "{}"); }},
      {"map.json gone", [&] { fs::remove(dir / "map.json"); }},
      {"a full scan", [] {}, true},
  };
  for (const auto& c : cases) {
    scan(opts);
    scan(opts);  // at rest again
    ASSERT_TRUE(fs::exists(dir / "map.json")) << c.what;
    plant();
    c.change();
    Opts o = opts;
    o.full = c.full;
    const auto again = scan(o).first;
    EXPECT_NE(nodes_of(again), "999999") << c.what;
    EXPECT_EQ(json::write(*again.outcome.counts.find("nodes")), json::write(*built.outcome.counts.find("nodes")))
        << c.what;
  }

  // A model scan rests the same way once its model has nothing left to do,
  // and only another model scan of the same model takes what it left.
  TempDir t2;
  testing::ScopedEnv db("REZ_SPEND_DB", (t2 / "spend.sqlite").string());
  make_repo(t2 / "app/repo");
  Store store2;
  Opts light;
  light.mode = "light";
  const auto light_scan = [&](const char* id, const char* model, const Opts& o = {}) {
    auto j = job_for(t2, store2, id);
    if (model) j.model = model::fake_model(model, 0);
    auto r = run_job(j, o.mode.empty() ? light : o);
    EXPECT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
    return r;
  };
  const fs::path dir2 = job_for(t2, store2).dir;
  EXPECT_GT(light_scan("scan_000000000101", "claude-haiku-4-5").spend.calls, 0u);
  fs::remove(dir2 / "map.json");
  const auto light_built = light_scan("scan_000000000102", "claude-haiku-4-5");
  EXPECT_EQ(light_built.spend.calls, 0u);
  ASSERT_TRUE(fs::exists(dir2 / "map.json"));
  const auto light_taken = light_scan("scan_000000000103", "claude-haiku-4-5");
  EXPECT_EQ(json::write(light_taken.outcome.counts), json::write(light_built.outcome.counts));
  EXPECT_EQ(json::write(light_taken.outcome.report), json::write(light_built.outcome.report));
  EXPECT_EQ(light_taken.warnings, light_built.warnings);
  const auto plant2 = [&] {
    auto m = json::parse(testing::read_file(dir2 / "map.json"));
    ASSERT_TRUE(m);
    m->as_object().find("counts")->as_object().set("nodes", 999999u);
    write_file(dir2 / "map.json", json::write(*m));
  };
  plant2();
  EXPECT_EQ(nodes_of(light_scan("scan_000000000104", "claude-haiku-4-5")), "999999");
  EXPECT_NE(nodes_of(light_scan("scan_000000000105", "claude-sonnet-4-5")), "999999");
  light_scan("scan_000000000106", "claude-sonnet-4-5");
  light_scan("scan_000000000107", "claude-sonnet-4-5");
  plant2();
  EXPECT_NE(nodes_of(light_scan("scan_000000000108", nullptr, opts)), "999999");
}

TEST(ScanDriver, StaleCacheIsReadAgainAndAFailedSaveKeepsTheState) {
  TempDir t;
  make_repo(t / "app/repo");
  Store store;
  Opts opts;
  opts.mode = "deterministic";
  const auto job = job_for(t, store);
  ASSERT_EQ(run_job(job, opts).outcome.state, Outcome::State::Done);
  // The cached structure keeps its hash but loses the second render.
  auto cache = scan_files::read_structures(job.dir / "structures.json");
  auto& st = cache.files.at("src/db/store.ts").structure;
  ASSERT_EQ(st.symbols.size(), 2u);
  st.symbols.pop_back();
  ASSERT_TRUE(scan_files::write_json_atomic(job.dir / "structures.json", json::to_value(cache)));
  Opts full = opts;
  full.full = true;
  auto r = run_job(job_for(t, store, "scan_000000000003"), full);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  ASSERT_EQ(store.saved.size(), 2u);
  EXPECT_TRUE(has(node_ids(store.saved[1]), "function:src/db/store.ts:render~2"));

  // A store that refuses: failed, state.json and passes.json untouched.
  write_file(t / "app/repo/src/ui/card.tsx", "export function Card() { return 1; }\nexport function Other() {}\n");
  const auto state_before = testing::read_file(job.dir / "state.json");
  const auto passes_before = testing::read_file(job.dir / "passes.json");
  store.refuse = true;
  auto bad = run_job(job_for(t, store, "scan_000000000004"), opts);
  EXPECT_EQ(bad.outcome.state, Outcome::State::Failed);
  EXPECT_TRUE(bad.outcome.text.starts_with("the generation was not saved: ")) << bad.outcome.text;
  EXPECT_EQ(testing::read_file(job.dir / "state.json"), state_before);
  EXPECT_EQ(testing::read_file(job.dir / "passes.json"), passes_before);
}

TEST(ScanDriver, KivignoreScopesThePreflight) {
  TempDir t;
  make_repo(t / "app/repo");
  write_file(t / "app/repo/.kivignore", "src/ui/\n*.md\n");
  Store store;
  Opts det;
  det.mode = "deterministic";
  auto r = run_job(job_for(t, store), det);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  EXPECT_EQ(*r.outcome.counts.find("files"), json::Value(4u));
  const auto ids = node_ids(store.saved[0]);
  EXPECT_FALSE(has(ids, "file:src/ui/card.tsx"));
  EXPECT_FALSE(has(ids, "document:README.md"));
  EXPECT_TRUE(has(ids, "file:src/db/store.ts"));
}

// A source's scopes, however spelled and however they overlap, list each
// file once, by its path from the source's root.
TEST(ScanDriver, ScopesListEachFileOnceByItsRelativePath) {
  TempDir t;
  make_repo(t / "app/repo");
  const fs::path root = fs::canonical(t / "app/repo");
  struct Case {
    std::vector<std::string> scope;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{"src"}, {"src/db/store.ts", "src/routes/home.tsx", "src/ui/card.tsx"}},
      {{"src/"}, {"src/db/store.ts", "src/routes/home.tsx", "src/ui/card.tsx"}},
      {{"./src/ui"}, {"src/ui/card.tsx"}},
      {{"src", "src/ui", "src//db/../ui"}, {"src/db/store.ts", "src/routes/home.tsx", "src/ui/card.tsx"}},
      {{"src/db", "package.json"}, {"src/db/store.ts"}},
      {{}, {"README.md", "docker-compose.yml", "package.json", "src/db/store.ts", "src/routes/home.tsx",
            "src/ui/card.tsx"}},
  };
  for (const auto& c : cases) {
    scan_files::Source s;
    s.root = root;
    s.scope = c.scope;
    const auto p = preflight({s}, 60, /*commits=*/false);
    std::vector<std::string> got;
    for (const auto& f : p.files) {
      got.push_back(f.rel_path);
      EXPECT_EQ(fs::path(f.abs).lexically_normal(), (root / f.rel_path).lexically_normal()) << f.rel_path;
    }
    EXPECT_EQ(got, c.files) << (c.scope.empty() ? std::string("(whole source)") : c.scope[0]);
  }
}

// The walk lists a source level by level, its files looked at in slices on
// several threads: every file of a deep tree with crowded folders is listed
// once, in map path order, with what it left out counted, and no link (to a
// folder or a file, inside or out) and no folder a scan never enters is
// followed.
TEST(ScanDriver, TheWalkListsEveryFileOnceAndFollowsNoLink) {
  TempDir t;
  const fs::path root = t / "app/repo";
  std::vector<std::string> want;
  const auto add = [&](const std::string& rel, const std::string& text = "export const a = 1;\n") {
    write_file(root / rel, text);
    want.push_back(rel);
  };
  for (int i = 0; i < 300; ++i) add("web/src/m" + std::to_string(i) + ".ts");  // more than one slice
  for (int d = 0; d < 40; ++d) add("pkg/p" + std::to_string(d) + "/inner/deeper/x.py", "x = 1\n");
  add("a/b/c/d/e/f/g/h/deep.go", "package h\n");
  add("top.json", "{}");
  write_file(root / "web/src/.env", "A=1\n");                                   // secret-like
  write_file(root / "web/src/big.ts", std::string(scan_files::kMaxFileBytes + 1, 'x'));  // large
  write_file(root / "node_modules/dep/index.ts", "export const d = 1;\n");     // never entered
  write_file(root / "skipped/inner/s.ts", "export const s = 1;\n");           // .kivignore
  write_file(root / ".kivignore", "skipped/inner/\n");
  write_file(t / "outside/o.ts", "export const o = 1;\n");
  fs::create_directory_symlink(t / "outside", root / "web/out");
  fs::create_directory_symlink(root / "pkg", root / "pkg2");
  fs::create_symlink(root / "top.json", root / "web/link.json");
  std::sort(want.begin(), want.end());
  scan_files::Source s;
  s.root = fs::canonical(root);
  for (int round = 0; round < 3; ++round) {
    const auto p = preflight({s}, 60, /*commits=*/false);
    std::vector<std::string> got;
    for (const auto& f : p.files) {
      got.push_back(f.rel_path);
      EXPECT_EQ(fs::path(f.abs), s.root / f.rel_path);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.secret_like, 1u);
    EXPECT_EQ(p.large, 1u);
    EXPECT_EQ(p.categories.at("code"), 341u);
    EXPECT_EQ(p.languages.at("python"), 40u);
    EXPECT_FALSE(p.truncated);
  }
}

// A file's stamp is trusted only once it has settled: a modification or
// change time within 100 ms of the look (or after it) gives no stamp, and
// any part of the stamp moved gives another text.
// A build leaves the run files at rest when the next scan that finds every
// file as it read them would build the same again: a cold build does, and
// so does a build that saved a changed map, so the very next unchanged scan
// takes the counts and report without building (its planted counts come
// back, passes.json is not written again). What the build leaves is what a
// build from its run files would leave: without map.json the next scan
// builds and writes the same map.json, passes.json and state.json (but for
// its savedAt), and ends as the scan that took the summary did.
TEST(ScanDriver, EveryBuildLeavesTheRunFilesAtRest) {
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2 * kStampSettleNs / 1'000'000)); };
  const auto without_saved_at = [](const std::string& s) {
    return rez::testing::replace_all(s, "\"savedAt\":\"[^\"]*\"", "\"savedAt\":\"\"");
  };
  const auto nodes_of = [](const JobResult& r) { return json::write(*r.outcome.counts.find("nodes")); };
  const auto inode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  struct Kind {
    const char* what;
    const char* mode;
    const char* model;
  };
  for (const Kind& k : {Kind{"deterministic", "deterministic", nullptr}, Kind{"light", "light", "claude-haiku-4-5"}}) {
    SCOPED_TRACE(k.what);
    TempDir t;
    testing::ScopedEnv db("REZ_SPEND_DB", (t / "spend.sqlite").string());
    const fs::path repo = t / "app/repo";
    make_repo(repo);
    settle();
    Store store;
    Opts opts;
    opts.mode = k.mode;
    int scans = 0;
    const auto scan = [&] {
      char id[32];
      std::snprintf(id, sizeof id, "scan_%012d", ++scans);
      auto j = job_for(t, store, id);
      if (k.model) j.model = model::fake_model(k.model, 0);
      auto r = run_job(j, opts);
      EXPECT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
      return r;
    };
    const fs::path dir = job_for(t, store).dir;
    const auto plant = [&] {
      auto m = json::parse(testing::read_file(dir / "map.json"));
      ASSERT_TRUE(m);
      m->as_object().find("counts")->as_object().set("nodes", 999999u);
      write_file(dir / "map.json", json::write(*m));
    };
    const auto a_build = [&](const char* after) {
      SCOPED_TRACE(after);
      ASSERT_TRUE(fs::exists(dir / "map.json"));
      const std::string map = testing::read_file(dir / "map.json");
      const std::string passes = testing::read_file(dir / "passes.json");
      const std::string state = testing::read_file(dir / "state.json");
      const auto passes_inode = inode_of(dir / "passes.json");
      const std::size_t saved = store.saved.size();
      // The next scan takes the summary: nothing is built, asked or written
      // but the state.
      const auto taken = scan();
      EXPECT_FALSE(taken.outcome.saved);
      EXPECT_EQ(taken.spend.calls, 0u);
      EXPECT_EQ(inode_of(dir / "passes.json"), passes_inode);
      EXPECT_EQ(testing::read_file(dir / "map.json"), map);
      // A build from the same run files lands where the summary said.
      fs::remove(dir / "map.json");
      const auto built = scan();
      EXPECT_FALSE(built.outcome.saved);
      EXPECT_EQ(built.spend.calls, 0u);
      EXPECT_NE(inode_of(dir / "passes.json"), passes_inode);
      EXPECT_EQ(testing::read_file(dir / "map.json"), map);
      EXPECT_EQ(testing::read_file(dir / "passes.json"), passes);
      EXPECT_EQ(without_saved_at(testing::read_file(dir / "state.json")), without_saved_at(state));
      EXPECT_EQ(json::write(taken.outcome.counts), json::write(built.outcome.counts));
      EXPECT_EQ(json::write(taken.outcome.report), json::write(built.outcome.report));
      EXPECT_EQ(taken.warnings, built.warnings);
      EXPECT_EQ(store.saved.size(), saved);
      // And what the summary holds is what the scan after it reports.
      plant();
      EXPECT_EQ(nodes_of(scan()), "999999");
    };
    const auto cold = scan();
    EXPECT_TRUE(cold.outcome.saved);
    if (k.model) {
      EXPECT_GT(cold.spend.calls, 0u);
    }
    a_build("a cold build");
    write_file(repo / "src/ui/card.tsx", testing::read_file(repo / "src/ui/card.tsx") + "export function Two() {}\n");
    settle();
    const auto changed = scan();
    EXPECT_TRUE(changed.outcome.saved);
    a_build("a build of a changed file");
  }
}

TEST(ScanDriver, FileStampsTellSettledFilesApart) {
  constexpr std::int64_t now = 1'000'000'000'000;
  constexpr std::int64_t old = now - 2 * kStampSettleNs;
  struct Case {
    const char* what;
    std::uint64_t dev, ino, size;
    std::int64_t mtime, ctime;
    bool stamped;
  };
  const Case cases[] = {
      {"settled", 1, 2, 3, old, old, true},
      {"just settled", 1, 2, 3, now - kStampSettleNs - 1, now - kStampSettleNs - 1, true},
      {"written 100 ms ago", 1, 2, 3, now - kStampSettleNs, old, false},
      {"changed just now", 1, 2, 3, old, now - 1, false},
      {"written in the future", 1, 2, 3, now + 5, old, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!file_stamp_text(c.dev, c.ino, c.size, c.mtime, c.ctime, now).empty(), c.stamped) << c.what;
  const std::string base = file_stamp_text(1, 2, 3, old, old, now);
  const std::string moved[] = {file_stamp_text(9, 2, 3, old, old, now), file_stamp_text(1, 9, 3, old, old, now),
                               file_stamp_text(1, 2, 9, old, old, now), file_stamp_text(1, 2, 3, old - 1, old, now),
                               file_stamp_text(1, 2, 3, old, old - 1, now)};
  for (const auto& m : moved) EXPECT_NE(m, base);
  EXPECT_EQ(file_stamp_text(1, 2, 3, old, old, now + 1), base);
  // The text is the one map.json files already hold: the five numbers in
  // decimal, joined by dots, at their widest too.
  EXPECT_EQ(base, "1.2.3.999800000000.999800000000");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(file_stamp_text(kMax, kMax, kMax, kMin, kMin, now),
            "18446744073709551615.18446744073709551615.18446744073709551615.-9223372036854775808.-9223372036854775808");
  EXPECT_EQ(file_stamp_text(0, 0, 0, 0, 0, now), "0.0.0.0.0");
}

// Once the files have settled, a scan beside a resting build reads only the
// files whose stamps moved: map.json keeps a stamp for every file it holds
// and is left as it is by a scan that finds them all, which rewrites the
// state alone. Every write is still seen, a content change that keeps the
// size and puts the modification time back included.
TEST(ScanDriver, SettledStampsSpareReadsAndStillSeeEveryWrite) {
  TempDir t;
  make_repo(t / "app/repo");
  const fs::path repo = t / "app/repo";
  // Let every file settle (the stamps of fresher files are not trusted).
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kStampSettleNs / 1'000'000));
  Store store;
  Opts opts;
  opts.mode = "deterministic";
  int scans = 0;
  auto scan = [&] {
    char id[32];
    std::snprintf(id, sizeof id, "scan_%012d", ++scans);
    auto r = run_job(job_for(t, store, id), opts);
    EXPECT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
    // A state staged for an unchanged end is put in place or removed.
    for (const auto& e : fs::directory_iterator(job_for(t, store).dir))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    return r;
  };
  const fs::path dir = job_for(t, store).dir;
  scan();
  scan();  // at rest
  ASSERT_TRUE(fs::exists(dir / "map.json"));
  {
    const auto m = json::parse(testing::read_file(dir / "map.json"));
    ASSERT_TRUE(m);
    const auto& files = m->find("files")->as_object();
    const auto& stamps = m->find("stamps")->as_object();
    EXPECT_EQ(files.size(), 6u);
    EXPECT_EQ(stamps.size(), files.size());
    for (const auto& [path, _] : files.members()) EXPECT_TRUE(stamps.find(path)) << path;
  }
  const std::string map_text = testing::read_file(dir / "map.json");
  const auto state_before = testing::read_file(dir / "state.json");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // savedAt is told to the second
  auto taken = scan();
  EXPECT_FALSE(taken.outcome.saved);
  EXPECT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(testing::read_file(dir / "map.json"), map_text);
  EXPECT_NE(testing::read_file(dir / "state.json"), state_before);

  // A planted hash of one file shows whether it was read: while its stamp
  // holds it is not, the planted hash stands and the planted counts come
  // back; once it is touched it is read, and the scan builds again.
  const auto plant = [&] {
    auto m = json::parse(map_text);
    m->as_object().find("files")->as_object().set("src/ui/card.tsx", std::string(64, '0'));
    m->as_object().find("counts")->as_object().set("nodes", 999999u);
    write_file(dir / "map.json", json::write(*m));
  };
  const auto nodes_of = [](const JobResult& r) { return json::write(*r.outcome.counts.find("nodes")); };
  plant();
  EXPECT_EQ(nodes_of(scan()), "999999");
  plant();
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2 * kStampSettleNs / 1'000'000)); };
  fs::last_write_time(repo / "src/ui/card.tsx", fs::file_time_type::clock::now());
  settle();  // a settled stamp that moved, not only a fresh one, is read again
  EXPECT_NE(nodes_of(scan()), "999999");
  scan();  // at rest again

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const fs::path card = repo / "src/ui/card.tsx";
  const Case cases[] = {
      {"the same size, the modification time put back",
       [&] {
         const auto when = fs::last_write_time(card);
         std::string text = testing::read_file(card);
         text.replace(text.find("null"), 4, "nul1");
         write_file(card, text);
         fs::last_write_time(card, when);
       }},
      {"a new exported function", [&] { write_file(card, testing::read_file(card) + "export function Two() {}\n"); }},
      {"a file removed", [&] { fs::remove(repo / "README.md"); }},
      {"a file added", [&] { write_file(repo / "src/ui/new.ts", "export const n = 1;\n"); }},
  };
  for (const auto& c : cases) {
    const std::size_t saved = store.saved.size();
    c.change();
    settle();
    const auto r = scan();
    EXPECT_TRUE(r.outcome.saved) << c.what;
    EXPECT_EQ(store.saved.size(), saved + 1) << c.what;
    scan();  // at rest again
    EXPECT_FALSE(scan().outcome.saved) << c.what;
  }
}

// The listing's gate: nothing up to 3,000 files, a warning above, a refusal
// above 30,000 or when the count stopped; the biggest folders first.
TEST(ScanDriver, ListingGateByTheFilesFound) {
  auto files_in = [](std::size_t n, std::size_t in_src) {
    std::vector<ScanFileEntry> v(n);
    for (std::size_t i = 0; i < n; ++i)
      v[i].map_path = (i < in_src ? "src/f" : i % 2 ? "lib/a/f" : "top") + std::to_string(i);
    return v;
  };
  struct Case {
    std::size_t files;
    bool stopped;
    bool gate, refused;
    std::string message;
  } cases[] = {
      {3000, false, false, false, ""},
      {3001, false, true, false,
       "3001 files: a large application; a model scan may be worth scoping first (the biggest folders are listed)"},
      {30000, false, true, false,
       "30000 files: a large application; a model scan may be worth scoping first (the biggest folders are listed)"},
      {30001, false, true, true,
       "30001 files: a model scan of all of it is refused; scope the application (a member's scope, or a "
       ".kivignore) or run a deterministic scan"},
      {10, true, true, true,
       "10 files (the count stopped at its limit): a model scan of all of it is refused; scope the application (a "
       "member's scope, or a .kivignore) or run a deterministic scan"},
  };
  for (const auto& c : cases) {
    const auto g = listing_gate(files_in(c.files, c.files / 2), c.stopped);
    ASSERT_EQ(g.has_value(), c.gate) << c.files;
    if (!g) continue;
    EXPECT_EQ(g->refused, c.refused) << c.files;
    EXPECT_EQ(g->message, c.message);
    EXPECT_EQ(g->files, c.files);
  }
  const auto g = listing_gate(files_in(3001, 2000), false);
  EXPECT_EQ(json::write(json::to_value(*g).as_object().find("folders")->as_array().front()),
            R"({"folder":"src","files":2000})");
  EXPECT_EQ(json::write(json::to_value(*g)).substr(0, 35), R"({"files":3001,"refused":false,"mess)");
  // A real folder: the listing honours the scan's own leave-outs.
  TempDir t;
  make_repo(t / "app/repo");
  for (int i = 0; i < 3001; ++i) write_file(t / "app/repo/gen" / ("g" + std::to_string(i) + ".ts"), "export {};\n");
  write_file(t / "app/repo/node_modules/x/index.js", "x\n");
  const auto listed = list_files({scan_files::Source{"", t / "app/repo", {}, std::nullopt}});
  ASSERT_TRUE(listed.gate);
  EXPECT_FALSE(listed.gate->refused);
  EXPECT_GT(listed.gate->files, 3001u);
  for (const auto& f : listed.files) EXPECT_EQ(f.rel_path.find("node_modules"), std::string::npos);
}

TEST(ScanDriver, FailuresAndModelScanWithoutModel) {
  TempDir t;
  Store store;
  Opts opts;
  auto job = job_for(t, store);
  auto r = run_job(job, opts);
  EXPECT_EQ(r.outcome.state, Outcome::State::Failed);
  EXPECT_EQ(r.outcome.text, "none of the application's sources can be read (missing, or refused by the folder rule)");
  EXPECT_FALSE(fs::exists(job.dir / "state.json"));
  EXPECT_FALSE(fs::exists(job.dir / "structures.json"));
  EXPECT_TRUE(fs::exists(job.dir / "journal.jsonl"));

  make_repo(t / "app/repo");
  opts.mode = "light";
  r = run_job(job_for(t, store), opts);
  EXPECT_EQ(r.outcome.state, Outcome::State::Failed);
  EXPECT_EQ(r.outcome.text, "a model scan without a model");
  EXPECT_TRUE(store.saved.empty());

  // Cancelled at the first check of the structure step: no structures.json.
  auto cancelled = job_for(t, store, "scan_0000000000c1");
  cancelled.dir = t / "cancelled";
  cancelled.cancel->store(true);
  EXPECT_EQ(run_job(cancelled, opts).outcome.state, Outcome::State::Cancelled);
  EXPECT_FALSE(fs::exists(cancelled.dir / "structures.json"));

  // A cost limit of 0 stops the scan before its first call, and the resume picks it up.
  testing::ScopedEnv db("REZ_SPEND_DB", (t / "spend.sqlite").string());
  auto broke = job_for(t, store, "scan_0000000000c2");
  broke.model = model::fake_model("claude-haiku-4-5", 0);
  Opts zero = opts;
  zero.max_cost_usd = 0;
  auto stopped = run_job(broke, zero);
  EXPECT_EQ(stopped.outcome.state, Outcome::State::Stopped);
  EXPECT_TRUE(stopped.outcome.text.starts_with("the scan reached its cost limit (0.000 of 0.00 USD); resume it with a higher maxCostUsd"))
      << stopped.outcome.text;
  EXPECT_EQ(stopped.spend.calls, 0u);
  finish(broke, zero, stopped);
  const auto resume = resume_state("no-registry-row", broke.dir);
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->id, "scan_0000000000c2");
  EXPECT_EQ(resume->opts.mode, "light");
}

json::Value plan_of(const fs::path& dir, const std::string& scan_id) {
  for (const auto& e : scan_files::read_journal(dir))
    if (e.find("event")->as_string() == "plan" && e.find("job")->as_string() == scan_id) return *e.find("plan");
  return nullptr;
}

TEST(ScanDriver, ModelScanWithTheFakeModel) {
  TempDir t;
  testing::ScopedEnv db("REZ_SPEND_DB", (t / "spend.sqlite").string());
  make_repo(t / "app/repo");
  Store store;
  Opts det;
  det.mode = "deterministic";
  ASSERT_EQ(run_job(job_for(t, store), det).outcome.state, Outcome::State::Done);
  Opts light;
  light.mode = "light";
  auto job = job_for(t, store, "scan_00000000000a");
  job.model = model::fake_model("claude-haiku-4-5", 0);
  auto r = run_job(job, light);
  ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
  ASSERT_EQ(store.saved.size(), 2u);
  EXPECT_EQ(*r.outcome.report.find("layersBy"), json::Value("model"));
  EXPECT_EQ(*r.outcome.report.find("tourBy"), json::Value("model"));
  const auto& graph = *store.saved[1].find("graph");
  const auto& layers = graph.find("layers")->as_array();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(*layers[0].find("name"), json::Value("Interface"));
  EXPECT_EQ(*layers[1].find("name"), json::Value("Core"));
  EXPECT_EQ(*graph.find("tour")->as_array().at(0).find("title"), json::Value("Stop 1"));
  EXPECT_EQ(*store.saved[1].find("mode"), json::Value("full"));
  EXPECT_GT(r.spend.calls, 2u);
  EXPECT_EQ(*r.outcome.counts.find("analysed"), json::Value(6u));
  const auto analysis = scan_files::read_object_file(job.dir / "analysis.json");
  ASSERT_TRUE(analysis.find("src/db/store.ts"));
  EXPECT_EQ(analysis.find("src/db/store.ts")->find("summary")->as_string(),
            "What src/db/store.ts does, as the fake model says it.");
  const auto profile = json::parse(testing::read_file(job.dir / "profile.json"));
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile->find("scans"), json::Value(1u));
  // The meter holds the scan's rows.
  const auto rows = testing::run_shell("sqlite3 '" + (t / "spend.sqlite").string() +
                                       "' \"select key||'|'||agent_cli||'|'||purpose from usage order by key\"");
  if (rows.code == 0) {
    EXPECT_NE(rows.out.find("app-scan:scan_00000000000a:file-analysis:0|application-scan|scan"), std::string::npos)
        << rows.out;
  }

  // A comment: cosmetic, nothing to analyse; a new exported function: one file to analyse.
  const fs::path store_ts = t / "app/repo/src/db/store.ts";
  testing::write_file(store_ts, "// the store\n" + testing::read_file(store_ts));
  auto job2 = job_for(t, store, "scan_00000000000b");
  job2.model = job.model;
  ASSERT_EQ(run_job(job2, light).outcome.state, Outcome::State::Done);
  auto plan = plan_of(job.dir, job2.scan_id);
  EXPECT_EQ(*plan.find("cosmeticFiles"), json::Value(1u)) << json::write(plan);
  EXPECT_EQ(*plan.find("toAnalyse"), json::Value(0u));
  testing::write_file(store_ts, testing::read_file(store_ts) + "export function more() { return 3; }\n");
  auto job3 = job_for(t, store, "scan_00000000000c");
  job3.model = job.model;
  ASSERT_EQ(run_job(job3, light).outcome.state, Outcome::State::Done);
  plan = plan_of(job.dir, job3.scan_id);
  EXPECT_EQ(*plan.find("structuralFiles"), json::Value(1u));
  EXPECT_EQ(*plan.find("toAnalyse"), json::Value(1u));

  // One stored record that does not read spoils the file: every file is
  // described again.
  json::Object stored = scan_files::read_object_file(job.dir / "analysis.json");
  ASSERT_EQ(stored.size(), 6u);
  stored.members()[0].second.as_object().erase("at");
  testing::write_file(job.dir / "analysis.json", json::write(json::Value(stored)));
  auto job4 = job_for(t, store, "scan_00000000000d");
  job4.model = job.model;
  ASSERT_EQ(run_job(job4, light).outcome.state, Outcome::State::Done);
  EXPECT_EQ(*plan_of(job.dir, job4.scan_id).find("toAnalyse"), json::Value(6u));
  EXPECT_EQ(scan_files::read_object_file(job.dir / "analysis.json").size(), 6u);
}

// analysis.json read through its records: path order, a path given twice
// keeping its last record, anything that does not read as no analysis.
TEST(ScanDriver, StoredAnalysesReadThroughTheirRecords) {
  const std::string rec = R"({"contentHash":"c","printHash":"p","structural":true,"model":"m","summary":"s","tags":[],)"
                          R"("complexity":null,"languageNotes":null,"symbols":{},"edges":[{"target":"b.ts","type":"calls"}],"at":"t"})";
  const auto twice = analyses_of_text(R"({"z.ts":)" + rec + R"(,"a.ts":)" + rec + R"(,"z.ts":)" +
                                      std::string(rec).replace(rec.find("\"s\""), 3, "\"S\"") + "}");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice.members()[0].first, "a.ts");
  EXPECT_EQ(*twice.find("z.ts")->find("summary"), json::Value("S"));
  EXPECT_EQ(json::write(*twice.find("a.ts")->find("edges")),
            R"([{"source":null,"target":"b.ts","type":"calls","description":null}])");
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("[]"), std::optional<std::string>("{\"a.ts\":" + rec + "} x"),
        std::optional<std::string>(R"({"a.ts":{"contentHash":"c"}})")})
    EXPECT_TRUE(analyses_of_text(bad).empty()) << bad.value_or("(none)");
}

std::vector<std::string> cross_domain_edges(const json::Value& gen) {
  std::vector<std::string> out;
  for (const auto& e : gen.find("graph")->find("edges")->as_array())
    if (e.find("type")->as_string() == "cross_domain") {
      const auto* d = e.find("description");
      out.push_back(e.find("source")->as_string() + " -> " + e.find("target")->as_string() + " " +
                    (d && d->is_string() ? d->as_string() : ""));
    }
  return out;
}

// The business answer's links between domains travel with its domains: a
// later scan that keeps the stored domains keeps their links (and the map
// shows them), one that asks the pass again takes the new answer's links.
TEST(ScanDriver, CrossDomainLinksGoWithTheirBusinessAnswer) {
  TempDir t;
  testing::ScopedEnv db("REZ_SPEND_DB", (t / "spend.sqlite").string());
  make_repo(t / "app/repo");
  Store store;
  Opts light;
  light.mode = "light";
  const auto model = model::fake_model("claude-haiku-4-5", 0);
  auto job = job_for(t, store, "scan_0000000000d1");
  job.model = model;
  ASSERT_EQ(run_job(job, light).outcome.state, Outcome::State::Done);

  // The stored answer as a model with two domains would have left it, in
  // the form older scans wrote (the domains a bare list, their links
  // beside them): it is read as it stands and written in today's form.
  auto passes = scan_files::read_object_file(job.dir / "passes.json");
  ASSERT_TRUE(passes.find("business") && passes.find("business")->is_object());
  EXPECT_FALSE(passes.find("crossDomain"));
  ASSERT_TRUE(passes.find("features") && passes.find("features")->find("areas"));
  auto business = *passes.find("business")->find("domains");
  ASSERT_EQ(business.as_array().size(), 1u);
  EXPECT_EQ(*business.as_array()[0].find("name"), json::Value("Core work"));
  EXPECT_EQ(json::write(*passes.find("business")->find("crossDomain")), "[]");
  passes.set("features", *passes.find("features")->find("areas"));
  business.as_array().push_back(*json::parse(R"({"name":"Billing","summary":"Charges.","flows":[{"name":"Charge",
      "summary":"Takes the money.","entryPoint":"POST /pay","entryType":"http","steps":[
      {"name":"Store it","summary":"Writes the charge.","nodeId":"file:src/db/store.ts"}]}]})"));
  passes.set("business", std::move(business));
  passes.set("crossDomain", *json::parse(R"([{"from":"Core work","to":"Billing","description":"asks for a charge"},
      {"from":"Core work","to":"Nowhere","description":"names no domain"},
      {"from":"Billing","to":"Billing","description":"the same domain"}])"));
  ASSERT_TRUE(scan_files::write_json_atomic(job.dir / "passes.json", json::Value(passes)));
  const std::string kept_link = "domain:core-work -> domain:billing asks for a charge";

  struct Case {
    const char* scan_id;
    bool rerun_passes;
    std::vector<std::string> edges;  // the saved map's cross_domain edges
    std::size_t stored_links;        // crossDomain entries in passes.json afterwards
  } cases[] = {
      // A comment changes one file: the architecture passes are not asked again.
      {"scan_0000000000d2", false, {kept_link}, 3},
      // Asked again: the fake model's answer has one domain and no links.
      {"scan_0000000000d3", true, {}, 0},
  };
  const fs::path store_ts = t / "app/repo/src/db/store.ts";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scan_id);
    testing::write_file(store_ts, "// " + std::string(c.scan_id) + "\n" + testing::read_file(store_ts));
    auto next = job_for(t, store, c.scan_id);
    next.model = model;
    Opts o = light;
    o.rerun_passes = c.rerun_passes;
    const auto r = run_job(next, o);
    ASSERT_EQ(r.outcome.state, Outcome::State::Done) << r.outcome.text;
    EXPECT_EQ(*plan_of(job.dir, c.scan_id).find("rerunArchitecture"), json::Value(c.rerun_passes));
    ASSERT_TRUE(r.outcome.saved);
    EXPECT_EQ(cross_domain_edges(store.saved.back()), c.edges);
    const auto after = scan_files::read_object_file(job.dir / "passes.json");
    const auto* links = after.find("business") ? after.find("business")->find("crossDomain") : nullptr;
    ASSERT_TRUE(links && links->is_array());
    EXPECT_EQ(links->as_array().size(), c.stored_links);
    EXPECT_FALSE(after.find("crossDomain"));
    EXPECT_EQ(*r.outcome.counts.find("domains"), json::Value(c.rerun_passes ? 1u : 2u));
  }
}

TEST(ScanDriver, AdmissionRegistryAndResume) {
  struct Clamp {
    std::optional<double> in;
    double out;
  };
  for (const auto& c : {Clamp{std::nullopt, 10}, Clamp{15, 10}, Clamp{-1, 0}, Clamp{2.5, 2.5}}) {
    Opts o;
    o.max_cost_usd = c.in;
    EXPECT_EQ(cost_limit(o), c.out);
  }
  TempDir t;
  make_repo(t / "app/repo");
  Store store;
  // A save that waits until released keeps the first scan running.
  std::atomic<bool> release{false};
  ScanJob job = job_for(t, store);
  job.project_id = "admit";
  job.save = [&](const json::Value&) -> Result<json::Value> {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return json::Value(json::Object{{"generation", json::Object{{"id", 7}}}});
  };
  Opts opts;
  opts.mode = "deterministic";
  opts.max_cost_usd = 15;
  auto rec = start(job, opts);
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_TRUE(rez::testing::matches(rec->id, "scan_[0-9a-f]{12}"));
  EXPECT_EQ(rec->budget, "economy");
  EXPECT_EQ(rec->max_cost_usd, 10.0);
  EXPECT_EQ(rec->state, "running");
  EXPECT_EQ(rec->phase, "queued");
  auto second = start(job, opts);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "a scan of admit is already running (wait for it, cancel it, or read it with GET "
            "/api/projects/admit/application/scan)");
  release = true;
  for (int i = 0; i < 400 && scans_of("admit").back().state == "running"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto done = scans_of("admit").back();
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.generation, std::optional<std::uint64_t>(7));
  EXPECT_EQ(done.note, std::optional<std::string>("generation 7 written"));
  EXPECT_EQ(done.phase, "done");
  EXPECT_FALSE(resume_state("admit", job.dir));
  const auto rec_json = json::to_value(done);
  EXPECT_EQ(rec_json.as_object().members().front().first, "id");
  EXPECT_FALSE(rec_json.find("error"));

  // After a restart the journal decides: a stopped scan's options and id.
  scan_files::append_journal(t / "j", json::Object{{"event", "end"}, {"job", "scan_aaaaaaaaaaaa"}, {"state", "stopped"},
                                                   {"opts", json::Object{{"mode", "light"}, {"maxCostUsd", 3.0}}},
                                                   {"spend", json::Object{{"usd", 2}}}});
  auto info = resume_state("nobody", t / "j");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "scan_aaaaaaaaaaaa");
  EXPECT_EQ(info->opts.mode, "light");
  EXPECT_EQ(info->spent_usd, 2.0);
  scan_files::append_journal(t / "j", json::Object{{"event", "end"}, {"job", "scan_b"}, {"state", "done"}});
  EXPECT_FALSE(resume_state("nobody", t / "j"));

  struct Gen {
    const char* answer;
    std::optional<std::int64_t> id;
  };
  for (const auto& g : {Gen{R"({"generation":{"id":42}})", 42}, Gen{R"({"generation":{"id":-7}})", -7},
                        Gen{R"({"generation":{"id":4.5}})", std::nullopt}, Gen{R"({"generation":{"id":"42"}})", std::nullopt},
                        Gen{R"({"other":1})", std::nullopt}})
    EXPECT_EQ(generation_id(*json::parse(g.answer)), g.id) << g.answer;
  EXPECT_EQ(require_model(nullptr).error().message, "no model");
}

TEST(FileAnswerRecords, Cases) {
  testing::RecordCases cases;
  cases.add<BatchAnswer>("BatchAnswer").add<AEdge>("AEdge").add<FileAnalysis>("FileAnalysis");
  EXPECT_GE(cases.run("src/app_scan/driver/testdata/records.txt"), 27);
}

// A model that gives its answers in turn and keeps the prompts it was sent.
class TurnsModel : public model::ScanModel {
 public:
  explicit TurnsModel(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  Result<model::ScanModelAnswer> complete(const model::ScanModelRequest& r) const override {
    prompts.push_back(r.prompt);
    const std::size_t i = std::min(prompts.size(), answers_.size()) - 1;
    return model::ScanModelAnswer{answers_[i], 10, 10};
  }
  std::string model_id() const override { return "turns"; }
  std::string provider() const override { return "test"; }
  std::string gateway() const override { return "none"; }
  mutable std::vector<std::string> prompts;

 private:
  std::vector<std::string> answers_;
};

// The file pass reads the model's answer whole: one edge without a target
// refuses the answer, which is asked for again with the reader's message,
// and the answer taken is kept only in its cleaned, typed form.
TEST(FileAnalysisPass, AnAnswerIsReadWholeOrAskedAgain) {
  TempDir t;
  testing::ScopedEnv db("REZ_SPEND_DB", (t / "spend.sqlite").string());
  batches::Batch batch;
  batch.files = {"src/a.ts", "src/b.ts"};
  batch.number = 1;
  std::map<std::string, structure::FileStructure> structures;
  std::map<std::string, std::vector<std::string>> imports;
  std::map<std::string, std::string> categories;
  std::map<std::string, scan_files::Fingerprint> prints;
  prints["src/a.ts"].content_hash = "ha";
  prints["src/b.ts"].content_hash = "hb";
  const std::string bad =
      R"({"files":[{"path":"src/a.ts","edges":[{"type":"calls"}]},{"path":"src/b.ts"}]})";
  const std::string good = R"({"files":[{"path":"src/a.ts","summary":"A.","tags":[" Entry Point ","x"],)"
                           R"("complexity":" Simple ","languageNotes":"  ","symbols":[{"name":"run","summary":"Runs."},)"
                           R"({"name":"quiet"}],"edges":[{"target":"src/b.ts","type":"calls","extra":1}],"own":true},)"
                           R"({"path":"elsewhere.ts"},{"path":"src/b.ts","complexity":"huge"}]})";
  TurnsModel m({bad, good});
  AnalysisInput in;
  in.batch = &batch;
  in.structures = &structures;
  in.imports = &imports;
  in.prints = &prints;
  in.categories = &categories;
  in.model = &m;
  auto out = file_analysis_pass(in);
  ASSERT_TRUE(out.failure.empty()) << out.failure;
  ASSERT_EQ(m.prompts.size(), 2u);
  EXPECT_NE(m.prompts[1].find("the JSON does not fit the schema: files[0].edges[0]: missing field `target`"),
            std::string::npos)
      << m.prompts[1];
  ASSERT_EQ(out.records.size(), 2u);
  auto a = json::from_value<FileAnalysis>(out.records.at("src/a.ts"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->content_hash, "ha");
  EXPECT_EQ(a->model, "turns");
  EXPECT_EQ(a->tags, (std::vector<std::string>{"entry-point", "x"}));
  EXPECT_EQ(a->complexity, std::optional<std::string>("simple"));
  EXPECT_EQ(a->language_notes, std::nullopt);
  EXPECT_EQ(a->symbols, (std::map<std::string, std::string>{{"run", "Runs."}}));
  EXPECT_EQ(json::write(*out.records.at("src/a.ts").find("edges")),
            R"([{"source":null,"target":"src/b.ts","type":"calls","description":null}])");
  auto b = json::from_value<FileAnalysis>(out.records.at("src/b.ts"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->complexity, std::nullopt);

  // Twice refused: the batch fails and keeps nothing.
  TurnsModel worse({bad});
  in.model = &worse;
  out = file_analysis_pass(in);
  EXPECT_FALSE(out.failure.empty());
  EXPECT_TRUE(out.records.empty());
}

}  // namespace
}  // namespace rez::driver

// The options a scan's journal keeps: `mode` must be there, the rest take
// their defaults; null is none only where the record says so.
TEST(ScanDriver, OptsForms) {
  struct Case {
    std::string text, answer;
  } cases[] = {
      {R"({"mode":"light"})",
       R"({"mode":"light","full":false,"budget":"","maxCostUsd":null,"resumeOf":null,"spentBeforeUsd":0.0,"rerunPasses":false})"},
      {R"({"mode":"x","maxCostUsd":null,"resumeOf":"r1","full":true})",
       R"({"mode":"x","full":true,"budget":"","maxCostUsd":null,"resumeOf":"r1","spentBeforeUsd":0.0,"rerunPasses":false})"},
      {"{}", "missing field `mode`"},
      {R"({"mode":"light","budget":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto v = rez::json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = rez::json::from_value<rez::driver::Opts>(*v);
    EXPECT_EQ(r ? rez::json::write(rez::json::to_value(*r)) : r.error().text(), c.answer) << c.text;
  }
}

namespace rez::driver {
namespace {

TEST(ScanRecordForm, ProgressIsAPairAndUnsetMembersAreLeftOut) {
  ScanRecord r;
  r.id = "scan_1";
  r.progress = {3, 5};
  const std::string written = json::write(json::to_value(r));
  EXPECT_NE(written.find(R"("progress":[3,5])"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("warnings":[])"), std::string::npos) << written;
  for (const char* absent : {"finishedAt", "error", "note", "resumeOf", "generation"})
    EXPECT_EQ(written.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
  std::string text;
  json::write_json_to(text, r);
  EXPECT_EQ(text, written);
  // Both forms read back, through text and through a value.
  for (const char* form : {"[2,4]", R"({"done":2,"total":4})"}) {
    std::string t = written;
    t.replace(t.find("[3,5]"), 5, form);
    auto back = json::read<ScanRecord>(t);
    ASSERT_TRUE(back) << form;
    EXPECT_EQ(back->progress.done, 2u);
    EXPECT_EQ(back->progress.total, 4u);
    auto v = json::parse(t);
    ASSERT_TRUE(v);
    auto from = json::from_value<ScanRecord>(*v);
    ASSERT_TRUE(from) << form;
    EXPECT_EQ(from->progress.total, 4u);
  }
  std::string bad = written;
  bad.replace(bad.find("[3,5]"), 5, "[1]");
  EXPECT_FALSE(json::read<ScanRecord>(bad));
}

}  // namespace
}  // namespace rez::driver
