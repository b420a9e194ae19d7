// The project search's graph engine over a real file store in a projects
// root: whether a project has an index, the hits as graph nodes narrowed by
// the sources' kinds, and the graph's figures in the keyword engine's form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/kg_engine/kg_engine.hpp"
#include "panels/search/graph_engine.hpp"
#include "zid/search/search.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;
namespace fs = std::filesystem;

// The chunk id joins the node id, "#c" and n, so chunk_of("task:t1", text) gets the id
// "task:t1#c0"; a second chunk of the same node needs another n to stay distinct.
model::Chunk chunk_of(const std::string& node, const std::string& text, const std::string& n = "0") {
  model::Chunk c;
  c.id = node + "#c" + n;
  c.node_id = node;
  c.text = text;
  return c;
}

// A projects root whose project p1 has a graph: a source file, two tasks, a
// concept and a doc, each with text.
struct GraphRoot {
  rez::testing::TempDir root;
  GraphRoot() {
    fs::create_directories(root / "p1");
    // This project folder has no kg folder, for the cases that must find no index.
    fs::create_directories(root / "bare");
    auto store = traverse_test::fill_store(
        root / "p1" / "kg",
        {traverse_test::file("src/deploy.ts", "typescript"),
         R"({"id":"task:t1","kind":"task","title":"Deploy pipeline","status":"doing","source":"tasks","props":{"owner":"ana"},"updatedAt":"2026-01-03T00:00:00Z"})",
         R"({"id":"task:t2","kind":"task","title":"Write release notes","summary":"notes for the deploy","status":"todo","source":"tasks","updatedAt":"2026-01-03T00:00:00Z"})",
         R"({"id":"concept:c1","kind":"concept","title":"Blue-green deploy","source":"steps","updatedAt":"2026-01-03T00:00:00Z"})",
         R"({"id":"doc:d1","kind":"doc","title":"Runbook","source":"files","updatedAt":"2026-01-03T00:00:00Z"})"},
        {});
    model::Batch b;
    // The task t2 gets no chunk, so five nodes stand against four chunks and a figure that counts
    // chunks cannot be mistaken for one that counts nodes.
    b.chunks = {chunk_of("file:src/deploy.ts", "export function deployPipeline() { return push(build()) }"),
                chunk_of("task:t1", "Deploy pipeline: build, push and switch traffic"),
                chunk_of("concept:c1", "a blue-green deploy keeps two environments"),
                chunk_of("doc:d1", "the runbook says how to roll back a deploy")};
    // These checks are EXPECT because gtest's fatal ASSERT macros return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(store->apply(b));
    EXPECT_TRUE(store->flush());
    // The id p1 is the same in each fixture while the root differs, and forget takes only the id.
    // Calling it here and in the destructor keeps one test's graph from answering in the next, and
    // lets a test begin with its graph not yet open.
    kg_engine::forget("p1");
  }
  // A destructor's body runs before its members are destroyed, so forget is called while the
  // temporary folder still exists.
  ~GraphRoot() { kg_engine::forget("p1"); }
};

// Lists the keys in stored order, so comparing the result checks the order of an answer's fields
// as well as their presence.
std::vector<std::string> graph_answer_keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, e] : v.as_object()) out.push_back(k);
  return out;
}

TEST(ProjectSearchGraphEngine, AProjectHasAnIndexOnlyWhenItsGraphHoldsNodes) {
  GraphRoot g;
  // This is asked before anything has opened the graph, whereas the last check of the test asks
  // again with the graph open.
  EXPECT_TRUE(project_search::has_graph_index(g.root.path(), "p1"));
  EXPECT_FALSE(project_search::has_graph_index(g.root.path(), "bare")) << "no kg folder";
  EXPECT_FALSE(project_search::has_graph_index(g.root.path(), "../p1")) << "not a project id";
  EXPECT_FALSE(fs::exists(g.root / "bare" / "kg")) << "asking makes no graph";
  // Once the graph is open the open store answers: still an index.
  ASSERT_TRUE(kg_engine::cached_graph(g.root.path(), "p1"));
  EXPECT_TRUE(project_search::has_graph_index(g.root.path(), "p1"));
}

TEST(ProjectSearchGraphEngine, HitsAreGraphNodesNarrowedByTheSourcesKinds) {
  GraphRoot g;
  // An absent selection admits every kind, while an empty one admits none. "files" stands for the
  // kinds file and doc, "knowledge" for concept here, and skills, roles and a record collection
  // find nothing in this graph. Both pieces of "a , b" are one byte long, below the two bytes
  // tokenize asks for, so no hit is expected.
  struct Case {
    std::string q;
    std::optional<project_search::SourceSelection> sources;
    std::size_t limit;
    std::set<std::string> kinds;  // of the hits
  } cases[] = {
      {"deploy", std::nullopt, 20, {"file", "task", "concept", "doc"}},
      {"deploy", project_search::SourceSelection{"tasks"}, 20, {"task"}},
      {"deploy", project_search::SourceSelection{"files"}, 20, {"file", "doc"}},
      {"deploy", project_search::SourceSelection{"knowledge", "tasks"}, 20, {"concept", "task"}},
      {"deploy", project_search::SourceSelection{"skills"}, 20, {}},
      {"deploy", project_search::SourceSelection{"records:bugs", "roles"}, 20, {}},
      {"deploy", project_search::SourceSelection{}, 20, {}},
      {"a , b", std::nullopt, 20, {}},
  };
  for (const auto& c : cases) {
    auto got = project_search::graph_search(g.root.path(), "p1", {c.q, c.sources, c.limit, std::nullopt});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(graph_answer_keys(*got), (std::vector<std::string>{"q", "terms", "hits", "stats"}));
    EXPECT_EQ(got->as_object().find("q")->as_string(), c.q);
    // Collected as a set, the kinds say what was found but not how many hits there were or how
    // they ranked.
    std::set<std::string> kinds;
    for (const auto& h : got->as_object().find("hits")->as_array()) kinds.insert(h.as_object().find("source")->as_string());
    EXPECT_EQ(kinds, c.kinds) << c.q << " " << json::write(*got);
  }
  // The first case above needs hits of four kinds, so the same query has at least four hits and a
  // single one shows that the limit cut them.
  auto one = project_search::graph_search(g.root.path(), "p1", {"deploy", std::nullopt, 1, std::nullopt});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->as_object().find("hits")->as_array().size(), 1u);

  // The task's hit: its node, the chunk's text, its properties with the
  // node's identity added, the terms found, why it matched.
  auto tasks = project_search::graph_search(g.root.path(), "p1",
                                            {"deploy pipeline", project_search::SourceSelection{"tasks"}, 20, "all"});
  ASSERT_TRUE(tasks);
  const auto& hits = tasks->as_object().find("hits")->as_array();
  // This has to be fatal, because the next line reads the first element.
  ASSERT_FALSE(hits.empty());
  const json::Value& h = hits[0];
  EXPECT_EQ(graph_answer_keys(h), (std::vector<std::string>{"source", "id", "title", "snippet", "score", "ref", "matched", "why",
                                                   "related", "pathLine"}));
  // The task t1 has both words in its title and chunk, while t2 has only "deploy", in its summary,
  // so t1 is expected first.
  EXPECT_EQ(h.as_object().find("id")->as_string(), "task:t1");
  EXPECT_NE(h.as_object().find("snippet")->as_string().find("switch traffic"), std::string::npos);
  // The owner comes from the node's stored properties and the other three are added to them.
  // Comparing the whole object also catches a property that should not be there.
  EXPECT_EQ(*h.as_object().find("ref"),
            *json::parse(R"({"owner":"ana","nodeId":"task:t1","status":"doing","kind":"task"})"));
  EXPECT_EQ(*h.as_object().find("matched"), *json::parse(R"(["deploy","pipeline"])"));
  EXPECT_FALSE(h.as_object().find("why")->as_array().empty());
  EXPECT_TRUE(h.as_object().find("related")->as_array().empty()) << "no related nodes are added";
  EXPECT_TRUE(h.as_object().find("pathLine")->is_null());

  // The file's hit carries its code location.
  auto files = project_search::graph_search(g.root.path(), "p1",
                                            {"deployPipeline", project_search::SourceSelection{"files"}, 20, "code"});
  ASSERT_TRUE(files);
  // The runbook doc is also a file source, so the hits are searched by id instead of relying on a
  // position. The flag stays false when the file is not among them. Its chunk was given no lines,
  // hence a bare path without a line range.
  bool located = false;
  for (const auto& fh : files->as_object().find("hits")->as_array())
    if (fh.as_object().find("id")->as_string() == "file:src/deploy.ts")
      located = fh.as_object().find("pathLine")->as_string() == "src/deploy.ts";
  EXPECT_TRUE(located) << json::write(*files);
}

TEST(ProjectSearchGraphEngine, TheFiguresAreTheGraphsInTheKeywordEnginesForm) {
  GraphRoot g;
  // An empty query leaves no terms and so no hits, but the figures are still returned.
  auto got = project_search::graph_search(g.root.path(), "p1", {"", std::nullopt, 20, std::nullopt});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->as_object().find("terms")->as_array().empty());
  EXPECT_TRUE(got->as_object().find("hits")->as_array().empty());
  const json::Value& stats = *got->as_object().find("stats");
  EXPECT_EQ(graph_answer_keys(stats), (std::vector<std::string>{"docs", "terms", "perSource", "builtAt", "backend", "rev", "skipped"}));
  EXPECT_EQ(stats.as_object().find("docs")->as_uint(), 4u) << "the graph's chunks";
  EXPECT_EQ(stats.as_object().find("terms")->as_uint(), 0u);
  EXPECT_EQ(stats.as_object().find("rev")->as_uint(), 0u);
  EXPECT_EQ(stats.as_object().find("backend")->as_string(), "kg");
  EXPECT_FALSE(stats.as_object().find("builtAt")->as_string().empty());
  // These are sources for which the hit cases above expect no node either.
  EXPECT_EQ(*stats.as_object().find("skipped"), *json::parse(R"(["skills","roles"])"));
  // The file and the doc make files 2, the two tasks make tasks 2 and the concept makes knowledge
  // 1, together the five nodes of the fixture. Sources without nodes are still listed with 0.
  EXPECT_EQ(*stats.as_object().find("perSource"),
            *json::parse(R"({"artifacts":0,"briefing":0,"comments":0,"files":2,"knowledge":1,"memory":0,
                             "podcasts":0,"prd":0,"roles":0,"scope":0,"skills":0,"steps":0,"tasks":2})"));
}

// Builds a hit by hand, without a store, to reach the fallbacks: no chunk, no properties, no
// status and a score that JSON cannot express as a number.
TEST(ProjectSearchGraphEngine, AScoreThatIsNotANumberIsNull) {
  search::SearchHit hit;
  hit.node.id = "note:n1";
  hit.node.kind = "note";
  // The capital Ü only matches the term "ünïcode" when the title is lowercased by Unicode rules;
  // an ASCII-only mapping would leave it as it is.
  hit.node.title = "Ünïcode Title";
  hit.node.summary = "the summary stands in for a chunk";
  hit.score = std::numeric_limits<float>::quiet_NaN();
  // "ünïcode" is found in the title and "summary" in the snippet, while "absent" occurs in neither
  // and must be left out of matched.
  const json::Value v = project_search::hit_from_graph(hit, {"ünïcode", "summary", "absent"}, nullptr);
  EXPECT_TRUE(v.as_object().find("score")->is_null());
  EXPECT_EQ(v.as_object().find("snippet")->as_string(), "the summary stands in for a chunk");
  EXPECT_EQ(*v.as_object().find("matched"), *json::parse(R"(["ünïcode","summary"])"));
  EXPECT_EQ(*v.as_object().find("ref"), *json::parse(R"({"nodeId":"note:n1","status":null,"kind":"note"})"));
}

}  // namespace
