// The reindex and status routes on the real kivd over a real repository:
// the job a reindex answers, what the finished job leaves in the project's
// kg folder, the status that reports it, and an incremental job after an
// edit and a deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "kg/zavava/test_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using kf::Served;

// Gives each test its own server and a small committed repository attached to project p1, with
// automatic indexing turned off. A test posts a reindex, waits for the job to end, then checks the
// files under p1/kg through the line helpers or asks the routes over HTTP. The server member is
// built before SetUp runs, and a fatal failure in SetUp keeps the test body from running on a
// half-made project.
class ReindexKivd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s_.healthy);
    repo_ = s_.home.dir / "repo";
    std::string rs = "// a\n";
    for (int i = 2; i < 10; ++i) rs += "// line\n";
    rs += "fn run() {}\n";  // line 10
    for (int i = 11; i < 40; ++i) rs += "// line\n";
    rs += "fn run() {}\nfn main() { run(); }\n";  // lines 40, 41
    write("src/a.rs", rs);
    write("src/config.ts", "export function parseConfigFile(p: string) { return p; }\n");
    // One import that resolves to a file of the repository and one that does not: the first must
    // become an edge, the second must be listed on the node as unresolved.
    write("src/app/main.ts", "import {u} from './util';\nimport React from 'react';\nexport const m = u;\n");
    write("src/app/util.ts", "export const u = 1;\n");
    write("README.md", "# Readme\n");
    // This file and the one under .hidden are bait: both hold a function, and no node may come
    // from either.
    write("node_modules/x.js", "function x() {}\n");
    write(".hidden/y.py", "def y():\n    pass\n");
    // The identity is passed with `-c` and signing is switched off, so the commit does not depend
    // on the git configuration of the machine that runs the test. The commands are chained with
    // `&&`, so the exit code checked below covers all three.
    auto git = rez::testing::run_shell("git -C '" + repo_.string() + "' init -q -b main && git -C '" + repo_.string() +
                                       "' add -A && git -C '" + repo_.string() +
                                       "' -c user.name=T -c user.email=t@x -c commit.gpgsign=false commit -q -m init");
    ASSERT_EQ(git.code, 0) << git.err;
    // Jobs here are the test's own, never an index a creation starts.
    ASSERT_EQ(s_.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
    // The project is made without a repository and gets the path through the meta route
    // afterwards. The setting above has to come before both calls, because the tests count on the
    // first job being the one they post themselves.
    ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
    ASSERT_EQ(s_.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo_.string() + R"("})").status, 200u);
  }
  void write(const std::string& rel, const std::string& text) { rez::testing::write_file(repo_ / rel, text); }
  // Polls the job until it is no longer queued or running.
  rez::json::Value wait(const std::string& id) {
    // At most 400 rounds of 50 ms, so about 20 seconds plus the time of the requests. Any status
    // other than the two waited on ends the loop, a failed job's included, so callers compare the
    // result with "done" themselves.
    for (int i = 0; i < 400; ++i) {
      auto r = s_.call("GET", "/api/projects/p1/kg/jobs/" + id);
      auto v = r.json();
      auto st = kf::str(v, "status");
      if (st != "queued" && st != "running") return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Marks the test as failed without stopping it; the empty value returned next then fails the
    // caller's own check of the status.
    ADD_FAILURE() << "job " << id << " never ended";
    return {};
  }
  // The lines of one file in p1's kg folder, in file order and without the empty ones, so the
  // newline at the end adds no entry.
  std::vector<std::string> lines(const std::string& name) {
    std::istringstream in(rez::testing::read_file(s_.home.root() / "p1/kg" / name));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }
  // Keeps the order of the file and any duplicates, which lets a test check the order on disk and
  // not just which ids are there.
  std::vector<std::string> node_ids() {
    std::vector<std::string> ids;
    for (const auto& l : lines("nodes.jsonl")) ids.push_back(kf::str(*rez::json::parse(l), "id"));
    return ids;
  }
  // The first node line with this id, or none; callers assert on the result before they read
  // through it.
  std::optional<rez::json::Value> node_line(const std::string& id) {
    for (const auto& l : lines("nodes.jsonl")) {
      auto v = *rez::json::parse(l);
      if (kf::str(v, "id") == id) return v;
    }
    return std::nullopt;
  }
  // Joins the keys in the order they were written, so {"a":1,"b":2} gives "a,b". Comparing the
  // result checks the order of the fields as well as their presence, and a new field in an answer
  // fails the comparison. `v` must be an object.
  static std::string keys(const rez::json::Value& v) {
    std::string out;
    for (const auto& [k, _] : *v.get_object()) out += (out.empty() ? "" : ",") + k;
    return out;
  }

  // The tests of this fixture run without the code-graph service; the test that needs it builds
  // its own `Served` with no such entry.
  Served s_{std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}}};
  fs::path repo_;
};

TEST_F(ReindexKivd, AFullReindexFillsTheKgFolderAndTheStatus) {
  // The body's `trigger` is not taken over: the job answered below still says "manual". With no
  // `mode` in the body the job is a full one.
  auto started = s_.call("POST", "/api/projects/p1/kg/reindex", R"({"trigger":"x"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  auto job = started.json();
  // The answer describes the job as it was queued, which is why the phase is empty and the counts
  // are all zero, however fast the job then runs.
  EXPECT_EQ(keys(job), "id,projectId,mode,status,progress,counts,warnings,startedAt,trigger");
  EXPECT_EQ(kf::str(job, "id"), "kgjob_000001");
  EXPECT_EQ(kf::str(job, "projectId"), "p1");
  EXPECT_EQ(kf::str(job, "mode"), "full");
  EXPECT_EQ(kf::str(job, "status"), "queued");
  EXPECT_EQ(kf::str(job, "trigger"), "manual");
  EXPECT_EQ(rez::json::write(kf::member(job, "progress")), R"({"phase":"","done":0,"total":0})");
  EXPECT_EQ(rez::json::write(kf::member(job, "counts")), R"({"nodes":0,"edges":0,"chunks":0,"embedded":0,"deleted":0})");

  struct Refused {
    const char* target;
    const char* body;
    unsigned status;
    const char* error;
  } refused[] = {
      {"/api/projects/nope/kg/reindex", "{}", 404, "no such project: nope"},
      {"/api/projects/p1/kg/reindex", R"({"mode":"partial"})", 400, nullptr},
  };
  // A row with a null `error` checks the status alone, leaving the wording of that refusal open.
  for (const auto& c : refused) {
    auto r = s_.call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    if (c.error) EXPECT_EQ(kf::str(r.json(), "error"), c.error);
  }

  // The id can be written out because automatic indexing is off and this is the first job of a
  // fresh server; the refused requests above must not have used up a number either.
  auto done = wait("kgjob_000001");
  ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  EXPECT_GT(kf::num(kf::member(done, "counts"), "nodes"), 0) << rez::json::write(done);
  // Other warnings are let through, since a job may end done and still have something to report.
  // Only those that begin with "code" or "git" would mean that the sources this test looks at had
  // trouble.
  for (const auto& w : *kf::member(done, "warnings").get_array())
    EXPECT_FALSE(w.as_string().starts_with("code") || w.as_string().starts_with("git")) << w.as_string();
  auto missing = s_.call("GET", "/api/projects/p1/kg/jobs/kgjob_999999");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(kf::str(missing.json(), "error"), "no such kg job: kgjob_999999");
  EXPECT_EQ(s_.call("GET", "/api/projects/p1/kg/jobs").json().get_array()->size(), 1u);  // the refusal made no job

  // On disk: nodes in byte order of id, the code and folder nodes, nothing
  // from skipped folders, no temporaries.
  auto ids = node_ids();
  // std::string compares its characters as unsigned bytes, so this sort order is the byte order
  // the file has to keep.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::string all_ids;
  for (const auto& id : ids) all_ids += id + " ";
  SCOPED_TRACE(all_ids);
  // The nodes that must be there, others being allowed: files, a folder, and the functions. Both
  // `run` functions have to appear, each with its own line number, which shows that neither has
  // overwritten the other.
  for (const char* want : {"file:src/a.rs", "symbol:src/a.rs#run#10", "symbol:src/a.rs#run#40", "symbol:src/a.rs#main",
                           "file:src/app/main.ts", "file:src/config.ts", "symbol:src/config.ts#parseConfigFile",
                           "dir:src"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), want), ids.end()) << want;
  for (const auto& id : ids) {
    EXPECT_EQ(id.find("node_modules"), std::string::npos) << id;
    EXPECT_EQ(id.find(".hidden"), std::string::npos) << id;
  }
  // `react` names no file in the repository and so stays as text on the node, while `./util` was
  // resolved against the folder of main.ts and gained the .ts ending, as the edge checked next
  // shows.
  auto main_ts = node_line("file:src/app/main.ts");
  ASSERT_TRUE(main_ts);
  EXPECT_NE(rez::json::write(*main_ts).find(R"("unresolvedImports":["react"])"), std::string::npos);
  bool import_edge = false;
  for (const auto& l : lines("edges.jsonl")) {
    auto e = *rez::json::parse(l);
    if (kf::str(e, "from") == "file:src/app/main.ts" && kf::str(e, "rel") == "imports" &&
        kf::str(e, "to") == "file:src/app/util.ts")
      import_edge = true;
  }
  EXPECT_TRUE(import_edge);
  auto a_rs = node_line("file:src/a.rs");
  ASSERT_TRUE(a_rs);
  // The expected hash comes from a separate tool, so the check does not lean on the indexer's own
  // hashing. sha256sum prints 64 hex digits and then the file name, hence the cut at 64.
  auto sha = rez::testing::run_shell("sha256sum '" + (repo_ / "src/a.rs").string() + "'");
  EXPECT_EQ(kf::str(kf::member(*a_rs, "props"), "hash"), sha.out.substr(0, 64));
  bool header = false;
  // The two escaped bytes are the UTF-8 form of the middle dot. The header has to open the chunk's
  // text and end with a newline; one chunk that does so is enough.
  for (const auto& l : lines("chunks.jsonl"))
    if (kf::str(*rez::json::parse(l), "text").starts_with("[file \xC2\xB7 src/a.rs \xC2\xB7 path=src/a.rs \xC2\xB7 lang=rust]\n"))
      header = true;
  EXPECT_TRUE(header);
  for (const auto& e : fs::recursive_directory_iterator(s_.home.root() / "p1/kg"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // The status of the built index.
  auto st = s_.call("GET", "/api/projects/p1/kg/status");
  ASSERT_EQ(st.status, 200u) << st.body;
  auto sv = st.json();
  EXPECT_EQ(keys(sv), "indexed,stats,meta,sources,running,last,engine,settings,age");
  EXPECT_EQ(rez::json::write(kf::member(sv, "indexed")), "true");
  EXPECT_EQ(kf::str(kf::member(sv, "stats"), "backend"), "files");
  EXPECT_EQ(kf::str(kf::member(sv, "stats"), "vectors"), "none");
  EXPECT_TRUE(kf::member(sv, "running").is_null());
  EXPECT_EQ(kf::str(kf::member(sv, "last"), "id"), "kgjob_000001");
  EXPECT_EQ(kf::str(kf::member(sv, "engine"), "code"), "tree-sitter");
  EXPECT_EQ(kf::str(kf::member(sv, "engine"), "graph"), "none");
  // An exact count, so a source added to or taken from the status has to be followed here.
  EXPECT_EQ(kf::member(sv, "sources").get_array()->size(), 19u);
  // `find` answers null for a key that is not there: the status leaves `cursors` out of the meta
  // it reports.
  EXPECT_EQ(kf::member(sv, "meta").find("cursors"), nullptr);
  EXPECT_EQ(s_.call("GET", "/api/projects/nope/kg/status").status, 404u);
}

// The read routes over the built index: a lexical search with its reasons
// and snippets, the node view with its neighbours, the graph view cut to a
// limit, centred, grouped and as an impact.
TEST_F(ReindexKivd, SearchNodeAndGraphViewsOfTheBuiltIndex) {
  auto started = s_.call("POST", "/api/projects/p1/kg/reindex", "{}");
  ASSERT_EQ(started.status, 202u) << started.body;
  // The views below read what the job wrote, so nothing is asked before it has ended as done.
  ASSERT_EQ(kf::str(wait(kf::str(started.json(), "id")), "status"), "done");
  auto has = [](const rez::json::Value& list, const std::string& want) {
    if (!list.is_array()) return false;
    for (const auto& v : list.as_array())
      if (v.is_string() && v.as_string() == want) return true;
    return false;
  };

  // The lexical mode keeps the route from building a query vector, so the result does not hang on
  // an embedder; the `engine` member checked further down reports the same, with `vector` false
  // and `model` null.
  auto found = s_.call("GET", "/api/projects/p1/kg/search?q=parseConfigFile&mode=lexical");
  ASSERT_EQ(found.status, 200u) << found.body;
  auto fv = found.json();
  EXPECT_EQ(keys(fv), "hits,candidates,tookMs,engine,lens");
  const auto& hits = kf::member(fv, "hits");
  ASSERT_TRUE(hits.is_array() && !hits.as_array().empty()) << found.body;
  const auto& first = hits.as_array()[0];
  EXPECT_EQ(keys(first), "node,score,chunk,chunks,why,related");
  // The symbol whose name equals the query has to come first, with "name" among its reasons. The
  // file that holds it only has to be somewhere in the list, found through the text of a chunk, so
  // it is searched for below and not expected at a fixed place.
  EXPECT_EQ(kf::str(kf::member(first, "node"), "id"), "symbol:src/config.ts#parseConfigFile") << found.body;
  EXPECT_TRUE(has(kf::member(first, "why"), "name")) << rez::json::write(first);
  bool file_hit = false;
  for (const auto& h : hits.as_array()) {
    if (kf::str(kf::member(h, "node"), "id") != "file:src/config.ts") continue;
    file_hit = true;
    EXPECT_TRUE(has(kf::member(h, "why"), "lexical")) << rez::json::write(h);
    EXPECT_NE(kf::str(kf::member(h, "chunk"), "snippet").find("parseConfigFile"), std::string::npos)
        << rez::json::write(h);
  }
  EXPECT_TRUE(file_hit) << found.body;
  EXPECT_GT(kf::num(fv, "candidates"), 0);
  EXPECT_EQ(rez::json::write(kf::member(fv, "engine")), R"({"lexical":true,"vector":false,"model":null})");
  EXPECT_EQ(kf::str(fv, "lens"), "all");

  auto node = s_.call("GET", "/api/projects/p1/kg/nodes/file:src/a.rs");
  ASSERT_EQ(node.status, 200u) << node.body;
  auto nv = node.json();
  EXPECT_EQ(keys(nv), "node,chunks,neighbors");
  EXPECT_EQ(kf::str(kf::member(nv, "node"), "id"), "file:src/a.rs");
  ASSERT_TRUE(kf::member(nv, "chunks").is_array());
  EXPECT_FALSE(kf::member(nv, "chunks").as_array().empty());
  // A multiset, since a neighbour is listed once for each edge that links it: every symbol here
  // appears twice, under `contains` and under `defines`. Counting exactly one of each full text
  // also catches an edge that is reported twice.
  std::multiset<std::string> links;
  for (const auto& n : kf::member(nv, "neighbors").as_array()) {
    EXPECT_EQ(keys(n), "rel,dir,node");
    links.insert(kf::str(n, "rel") + " " + kf::str(n, "dir") + " " + kf::str(kf::member(n, "node"), "id"));
  }
  SCOPED_TRACE(node.body);
  for (const char* sym : {"symbol:src/a.rs#run#10", "symbol:src/a.rs#run#40", "symbol:src/a.rs#main"}) {
    EXPECT_EQ(links.count(std::string("contains out ") + sym), 1u) << sym;
    EXPECT_EQ(links.count(std::string("defines out ") + sym), 1u) << sym;
  }
  EXPECT_EQ(links.count("contains in dir:src"), 1u);
  // `%23` stands for "#", which would start the fragment of the address if it were written
  // plainly. The route has to decode it before it looks the node up.
  auto whole = s_.call("GET", "/api/projects/p1/kg/nodes/symbol:src/a.rs%23main");  // "/" and ":" kept in the tail
  EXPECT_EQ(whole.status, 200u) << whole.body;
  EXPECT_EQ(kf::str(kf::member(whole.json(), "node"), "id"), "symbol:src/a.rs#main");

  // Each row stops at a different check of the routes. `%20%20` decodes to two spaces, which
  // trimming leaves empty, so it is refused like a missing `q`. The impact row has a `base` that
  // begins with a dash and is refused before the impact is computed.
  struct Refused {
    const char* target;
    unsigned status;
    const char* error;
  } refused[] = {
      {"/api/projects/p1/kg/nodes/nope:x", 404, "no such kg node: nope:x"},
      {"/api/projects/p1/kg/search?q=%20%20", 400, "type something to search \u2014 the knowledge graph needs a query"},
      {"/api/projects/nope/kg/search?q=x", 404, "no such project: nope"},
      {"/api/projects/p1/kg/search", 400, "type something to search \u2014 the knowledge graph needs a query"},
      {"/api/projects/nope/kg/graph", 404, "no such project: nope"},
      {"/api/projects/nope/kg/nodes/file:x", 404, "no such project: nope"},
      {"/api/projects/p1/kg/graph?limit=many", 400, nullptr},
      {"/api/projects/p1/kg/graph?mode=impact&paths=src/a.rs&base=--output=x", 400,
       "'--output=x' looks like a flag, not a value \u2014 refused"},
  };
  for (const auto& c : refused) {
    auto r = s_.call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (c.error) {
      // The whole body is compared, and the expected one is put together without escaping, so a
      // message in the table must not hold a quote or a backslash.
      EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + "\"}") << c.target;
    }
  }

  // The search's query record is decoded before the handler: a count out of
  // its width, or a key given twice, is the router's plain-text 400, even
  // for a project that is not there; a count at its width is searched.
  struct Decoded {
    // 256 is one more than the eight-bit members can hold, and the minus sign of -1 is simply not
    // a digit. The row with the project that does not exist shows the order: a handler would have
    // answered 404, but the decoding refuses first.
    const char* target;
    const char* refusal;
  } decoded[] = {
      {"/api/projects/p1/kg/search?q=x&expand=256", "number too large to fit in target type"},
      {"/api/projects/nope/kg/search?q=x&perNode=256", "number too large to fit in target type"},
      {"/api/projects/p1/kg/search?q=x&limit=-1", "invalid digit found in string"},
      {"/api/projects/p1/kg/search?q=x&q=y", "duplicate field `q`"},
  };
  for (const auto& c : decoded) EXPECT_EQ(kf::query_refusal(s_.call("GET", c.target)), c.refusal) << c.target;
  // 255 is the largest value that decodes; the search then lowers `expand` to 2 and `perNode` to
  // 5. In the second address `pernode` differs from the known key by its case, so it is an unknown
  // key, and neither its value nor the broken escape after `zz` is held against the request.
  for (const char* ok : {"/api/projects/p1/kg/search?q=parseConfigFile&mode=lexical&expand=255&perNode=255",
                         "/api/projects/p1/kg/search?q=parseConfigFile&mode=lexical&pernode=zz&zz=%ZZ"})
    EXPECT_EQ(s_.call("GET", ok).status, 200u) << ok;

  // The repository gives more than two nodes, so the view has to be cut. `totalNodes` still counts
  // more than the two that are returned, and an edge may stay only if both of its ends were kept.
  auto top = s_.call("GET", "/api/projects/p1/kg/graph?limit=2");
  ASSERT_EQ(top.status, 200u) << top.body;
  auto tv = top.json();
  EXPECT_EQ(keys(tv), "nodes,edges,truncated,totalNodes");
  ASSERT_EQ(kf::member(tv, "nodes").as_array().size(), 2u);
  std::set<std::string> two;
  for (const auto& n : kf::member(tv, "nodes").as_array()) two.insert(kf::str(n, "id"));
  for (const auto& e : kf::member(tv, "edges").as_array())
    EXPECT_TRUE(two.contains(kf::str(e, "from")) && two.contains(kf::str(e, "to"))) << rez::json::write(e);
  EXPECT_EQ(rez::json::write(kf::member(tv, "truncated")), "true");
  EXPECT_GT(kf::num(tv, "totalNodes"), 2);

  // No depth is given, so the view reaches one link from the centre, which is enough for the
  // import of util.ts. The centre comes first among the nodes, and `groupBy` appends the last two
  // keys to those of the plain view. Grouped by folder, src/app/util.ts falls under "src/app".
  auto around = s_.call("GET", "/api/projects/p1/kg/graph?center=file:src/app/main.ts&direction=out&groupBy=dir");
  ASSERT_EQ(around.status, 200u) << around.body;
  auto av = around.json();
  EXPECT_EQ(keys(av), "nodes,edges,truncated,totalNodes,groups,nodeGroups");
  EXPECT_EQ(kf::str(kf::member(av, "nodes").as_array()[0], "id"), "file:src/app/main.ts");
  EXPECT_EQ(kf::str(kf::member(av, "nodeGroups"), "file:src/app/util.ts"), "src/app") << around.body;

  // An impact has its own shape, with the seeds and the two summaries in place of groups. The path
  // names a file, yet the seeds must include the function defined in it.
  auto impact = s_.call("GET", "/api/projects/p1/kg/graph?mode=impact&paths=src/config.ts");
  ASSERT_EQ(impact.status, 200u) << impact.body;
  auto iv = impact.json();
  EXPECT_EQ(keys(iv), "nodes,edges,truncated,totalNodes,seeds,byDir,byScope");
  bool seeded = false;
  for (const auto& n : kf::member(iv, "seeds").as_array())
    seeded = seeded || kf::str(n, "id") == "symbol:src/config.ts#parseConfigFile";
  EXPECT_TRUE(seeded) << impact.body;
}

TEST_F(ReindexKivd, AnIncrementalJobAfterAnEditAndADeletion) {
  auto first = s_.call("POST", "/api/projects/p1/kg/reindex", "{}");
  ASSERT_EQ(first.status, 202u) << first.body;
  ASSERT_EQ(kf::str(wait(kf::str(first.json(), "id")), "status"), "done");

  // The edit and the deletion are left uncommitted, so the job has to find them in the working
  // tree and not in the history.
  write("src/app/util.ts", "export const u = 2;\nexport function helper() { return u; }\n");
  fs::remove(repo_ / "src/a.rs");
  auto inc = s_.call("POST", "/api/projects/p1/kg/reindex", R"({"mode":"incremental","sources":["code"]})");
  ASSERT_EQ(inc.status, 202u) << inc.body;
  auto done = wait(kf::str(inc.json(), "id"));
  ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  EXPECT_EQ(kf::str(done, "mode"), "incremental");
  auto ids = node_ids();
  // A deleted file must take its symbols with it: ids of both prefixes are refused, which covers
  // both `run` functions and `main`.
  for (const auto& id : ids) EXPECT_FALSE(id.starts_with("file:src/a.rs") || id.starts_with("symbol:src/a.rs")) << id;
  EXPECT_NE(std::find(ids.begin(), ids.end(), "symbol:src/app/util.ts#helper"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "symbol:src/config.ts#parseConfigFile"), ids.end());  // unchanged, kept
}

// Without the code-graph service the graph files are not replayed: a job
// naming that source still ends done, and says so.
TEST_F(ReindexKivd, TheGraphFilesSourceWithoutTheServiceWarns) {
  auto started = s_.call("POST", "/api/projects/p1/kg/reindex", R"({"sources":["graph_files"]})");
  ASSERT_EQ(started.status, 202u) << started.body;
  auto done = wait(kf::str(started.json(), "id"));
  ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  // The exact list, so the one warning is also the only one. The job still ends as done, since a
  // missing service is reported and not treated as a failure.
  EXPECT_EQ(rez::json::write(kf::member(done, "warnings")), R"(["no graph daemon: the graph files are not replayed"])");
  // A whole reindex does not ask for the service it does not have.
  auto full = s_.call("POST", "/api/projects/p1/kg/reindex", "{}");
  // Without `sources` in the body the same condition stays quiet; the warning belongs to a job
  // that names the source.
  ASSERT_EQ(full.status, 202u) << full.body;
  auto whole = wait(kf::str(full.json(), "id"));
  for (const auto& w : *kf::member(whole, "warnings").get_array()) EXPECT_NE(w.as_string(), "no graph daemon: the graph files are not replayed");
}

}  // namespace

// With the real code-graph service the graph files are replayed: a node
// file edited by hand is what the graph then holds, and the line the replay
// skipped comes back as the job's warning.
TEST(ReindexGraphFilesKivd, TheServiceReplaysTheProjectsGraphFiles) {
  Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  // The service is started on the root of the running server, so the two share the project's
  // files. The server is already up by then and has to notice the service by itself, which the
  // poll below waits for.
  rez::zavava::testing_service::RealService graph(s.home.root());
  ASSERT_TRUE(graph.up());
  // The knowledge graph takes the service once the supervisor sees it answer.
  const std::string adopted = rez::json::write(rez::json::Value(
      "the graph daemon answers now: the knowledge graph reads and writes through it from here on"));
  // The message was written as a JSON string, quotes included, so it matches a complete logged
  // text and not a part of a longer one. The node must not be created before this line shows,
  // because only from then on does the graph go through the service.
  auto logs = s.poll("/api/logs?scope=zavava&limit=200",
                     [&](const rez::json::Value& v) { return rez::json::write(v).find(adopted) != std::string::npos; },
                     std::chrono::seconds(30));
  ASSERT_NE(rez::json::write(logs).find(adopted), std::string::npos) << rez::json::write(logs);
  auto made = kf::call(s.port, "POST", "/api/projects/p1/graph/node", R"({"id":"task:t1","kind":"task","title":"Fix"})",
                       "ui");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200u) << made->body;

  const fs::path dir = s.home.root() / "p1/.rez/graph";
  fs::path node_file;
  // The loop keeps the last entry it sees; one node has been made in this project, so its file is
  // the one expected here.
  for (const auto& e : fs::directory_iterator(dir / "nodes")) node_file = e.path();
  ASSERT_FALSE(node_file.empty());
  std::string doc = rez::testing::read_file(node_file);
  // Neither the id nor the kind sent above contains "Fix", so the match is taken to be the title.
  // Only those three characters are replaced, which leaves the rest of the document as the server
  // wrote it.
  const auto at = doc.find("Fix");
  ASSERT_NE(at, std::string::npos) << doc;
  doc.replace(at, 3, "Fixed by hand");
  rez::testing::write_file(node_file, doc);
  // The broken line is added after what the file already holds, so the links before it stay
  // readable and just this line has to be skipped.
  rez::testing::write_file(dir / "links.jsonl", rez::testing::read_file(dir / "links.jsonl") + "not a link\n");

  auto started = s.call("POST", "/api/projects/p1/kg/reindex", R"({"sources":["graph_files"]})");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string job = kf::str(started.json(), "id");
  auto done = s.poll("/api/projects/p1/kg/jobs/" + job, [](const rez::json::Value& v) {
    auto st = kf::str(v, "status");
    return st != "queued" && st != "running";
  });
  // A line that cannot be read does not fail the job: it ends as done with one warning, which must
  // name the file and must not be the one about the missing service.
  ASSERT_EQ(kf::str(done, "status"), "done") << rez::json::write(done);
  const auto* warnings = kf::member(done, "warnings").get_array();
  ASSERT_TRUE(warnings);
  ASSERT_EQ(warnings->size(), 1u) << rez::json::write(done);
  EXPECT_NE((*warnings)[0].as_string(), "no graph daemon: the graph files are not replayed");
  EXPECT_NE((*warnings)[0].as_string().find("links.jsonl"), std::string::npos) << rez::json::write(done);

  // The title is read back through the graph and not from the file, so it shows that the replay
  // carried the edit over.
  auto read = s.call("GET", "/api/projects/p1/graph/node?id=task:t1");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(kf::str(kf::member(read.json(), "node"), "title"), "Fixed by hand") << read.body;
  // The run's summary is logged with the replay's counts.
  const std::string summary = rez::json::write(s.call("GET", "/api/logs?scope=kg&limit=200").json());
  // The counts are JSON inside a logged text, which is escaped once more when the logs are written
  // out; that is why the quotes searched for have backslashes before them.
  EXPECT_NE(summary.find(R"(p1 graph_files: {\"changed\":)"), std::string::npos) << summary;
  EXPECT_NE(summary.find(R"(\"links\":)"), std::string::npos) << summary;
}

// Every project that is not archived gets one new job, one turn after
// another; a manual reindex meanwhile answers with its own project's job.
TEST_F(ReindexKivd, ReindexAllStartsEveryLiveProjectOnce) {
  // Together with p1 from the fixture this makes two live projects and one archived, which must
  // turn up in neither list of the answer.
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p2","title":"P2","repo":false})").status, 200u);
  ASSERT_EQ(s_.call("POST", "/api/projects", R"({"id":"p3","title":"P3","repo":false})").status, 200u);
  ASSERT_EQ(s_.call("POST", "/api/projects/p3/archive", R"({"archived":true})").status, 200u);
  auto all = s_.call("POST", "/api/kg/reindex-all", "{}");
  ASSERT_EQ(all.status, 200u) << all.body;
  EXPECT_EQ(all.body, R"({"started":["p1","p2"],"skipped":[]})");
  // This request races with the turns in the background, so two answers are right: 202 when p2 has
  // no job in the way, or 409 when it has one, and then the message must name p2.
  auto manual = s_.call("POST", "/api/projects/p2/kg/reindex", "{}");
  EXPECT_TRUE(manual.status == 202u || manual.status == 409u) << manual.body;
  if (manual.status == 409u) EXPECT_NE(manual.body.find("p2"), std::string::npos) << manual.body;
  // An unknown mode is a 422 on this route, where the route of a single project answers the same
  // word with 400.
  auto mode = s_.call("POST", "/api/kg/reindex-all", R"({"mode":"partial"})");
  EXPECT_EQ(mode.status, 422u) << mode.body;
  // Each live project ends with one job (and the archived one with none).
  for (const char* p : {"p1", "p2"}) {
    rez::json::Value jobs;
    for (int i = 0; i < 400; ++i) {
      jobs = s_.call("GET", std::string("/api/projects/") + p + "/kg/jobs").json();
      // An empty list counts as busy: a project whose turn has not come has no job registered yet,
      // and stopping there would read as finished too early.
      bool busy = !jobs.is_array() || jobs.as_array().empty();
      if (jobs.is_array())
        for (const auto& j : jobs.as_array()) {
          const auto st = kf::str(j, "status");
          busy = busy || st == "queued" || st == "running";
        }
      if (!busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(jobs.is_array()) << rez::json::write(jobs);
    EXPECT_GE(jobs.as_array().size(), 1u) << p;
    // Two jobs are possible for p2 when one had already ended before the other was asked for, as
    // only a queued or running job stands in the way of a new one.
    EXPECT_LE(jobs.as_array().size(), 2u) << p << ": the turn passes over a manual job, never adds a second";
  }
  auto none = s_.call("GET", "/api/projects/p3/kg/jobs").json();
  EXPECT_TRUE(none.is_array() && none.as_array().empty()) << rez::json::write(none);
  // An empty array is the body with no mode, as an empty object is.
  auto bare = s_.call("POST", "/api/kg/reindex-all", "[]");
  ASSERT_EQ(bare.status, 200u) << bare.body;
  const rez::json::Value b = bare.json();
  EXPECT_TRUE(b.find("started") && b.find("skipped")) << bare.body;
}
