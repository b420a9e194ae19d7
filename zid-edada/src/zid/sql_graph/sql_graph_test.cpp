/*
 * Runs the graph reads against a real on-disk store. Each test opens a new database in its own
 * temporary folder, applies one batch of nodes and edges, and then queries it, so the batch must
 * be stored before the first read. The first test asks for subgraphs, counts and edges by
 * direction over a small chain; the second walks one relation under different confidence rules and
 * caps.
 */
#include "zid/sql_graph/sql_graph.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::sql_graph {
namespace {

namespace fs = std::filesystem;

TEST(SqlGraph, SubgraphCountsAndNeighbours) {
  rez::testing::TempDir tmp;
  const fs::path p = tmp.path() / "graph.sqlite";
  auto s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p1").value());
  auto b = json::read<model::Batch>(R"({"nodes":[
      {"id":"task:a","kind":"task","title":"A","source":"code","updatedAt":"t","status":"done"},
      {"id":"task:b","kind":"task","title":"B","source":"code","updatedAt":"t"},
      {"id":"file:x","kind":"file","title":"x","source":"code","updatedAt":"t","origin":{"path":"src/x.ts"}},
      {"id":"task:c","kind":"task","title":"C","source":"code","updatedAt":"t"}],
    "edges":[{"from":"task:a","rel":"depends_on","to":"task:b","source":"code"},
             {"from":"task:b","rel":"mentions","to":"file:x","source":"code"},
             {"from":"file:x","rel":"mentions","to":"task:c","source":"code"}]})");
  ASSERT_TRUE(b);
  ASSERT_TRUE(s->apply(*b));
  auto top = subgraph(*s, SubgraphBody{}).value();
  EXPECT_EQ(top.total_nodes, 4u);
  ASSERT_EQ(top.nodes.size(), 4u);
  // file:x and task:b both touch two edges, so this also pins which of the two comes first.
  EXPECT_EQ(top.nodes[0].id, "file:x");  // most connected first
  EXPECT_EQ(top.edges.size(), 3u);
  SubgraphBody centred;
  centred.center = "task:a";
  // Two steps from task:a reach task:b and then file:x; the kinds filter drops the file, so the
  // centre and task:b make 2.
  centred.depth = 2;
  centred.kinds = {"task"};
  auto near = subgraph(*s, centred).value();
  EXPECT_EQ(near.total_nodes, 2u);  // the file blocks the walk to task:c
  SubgraphBody paths;
  paths.path_prefix = "src/";
  EXPECT_EQ(subgraph(*s, paths).value().total_nodes, 1u);
  SubgraphBody limited;
  // A limit of 0 still yields one node, and with four in scope the answer is truncated.
  limited.limit = 0;
  auto one = subgraph(*s, limited).value();
  EXPECT_EQ(one.nodes.size(), 1u);
  EXPECT_TRUE(one.truncated);
  EXPECT_EQ(counts(*s).value(), (std::pair<std::uint64_t, std::uint64_t>{4, 3}));
  EXPECT_EQ(edges_dir(*s, "task:b", true).value().size(), 1u);
  EXPECT_EQ(edges_dir(*s, "task:b", false).value()[0].other, "task:a");
}

TEST(SqlGraph, WalkInferredAmbiguousAndDepth) {
  rez::testing::TempDir tmp;
  const fs::path p = tmp.path() / "graph.sqlite";
  auto s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p1").value());
  model::Batch b;
  for (const char* id : {"task:a", "task:b", "task:c", "task:x"}) {
    model::Node n;
    n.id = id;
    n.kind = "task";
    n.title = id;
    n.source = "code";
    n.updated_at = "t";
    b.nodes.push_back(n);
  }
  auto edge = [&](const char* f, const char* t, const char* props) {
    model::Edge e;
    e.from = f;
    e.to = t;
    e.rel = "depends_on";
    e.source = "code";
    // props must be the text of a JSON object, as the parsed result is dereferenced directly.
    e.props = *json::read<json::Value>(props)->get_object();
    b.edges.push_back(e);
  };
  edge("task:a", "task:b", R"({"confidence":"inferred"})");
  edge("task:b", "task:c", R"({"confidence":"inferred"})");
  edge("task:a", "task:x", R"({"ambiguous":true})");
  ASSERT_TRUE(s->apply(b));
  // With both flags off, the inferred edge to task:b passes as a first step, the one on to task:c
  // does not, and task:x is only counted.
  auto plain = walk(*s, {"task:a"}, true, {"depends_on"}, std::nullopt, 100, false, false).value();
  ASSERT_EQ(plain.hits.size(), 1u);
  EXPECT_EQ(plain.hits[0].node.id, "task:b");
  EXPECT_EQ(plain.hits[0].via, "task:a");
  EXPECT_EQ(plain.omitted_ambiguous, 1u);
  auto all = walk(*s, {"task:a"}, true, {"depends_on"}, std::nullopt, 100, true, true).value();
  EXPECT_EQ(all.hits.size(), 3u);
  // task:b and task:x are one step away and task:c two, so it comes last.
  EXPECT_EQ(all.hits.back().node.id, "task:c");
  auto capped = walk(*s, {"task:a"}, true, {"depends_on"}, std::nullopt, 1, true, true).value();
  EXPECT_EQ(capped.hits.size(), 1u);
  EXPECT_TRUE(capped.truncated);
  EXPECT_TRUE(walk(*s, {}, true, {"depends_on"}, std::nullopt, 10, true, true).value().hits.empty());
}

}  // namespace
}  // namespace rez::sql_graph
