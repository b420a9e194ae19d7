// The graph view: degree ranking, the centred walk and its direction, the
// filters (lens, kinds, status class, path) and the links returned.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "zid/graph/subgraph.hpp"

namespace {

using namespace rez;

// `origin` is JSON text; "null" and "{}" both give a node without a path. The kind is the id's
// prefix.
graph::NodeLite sub_node(const std::string& id, const char* origin, std::optional<std::string> status = {}) {
  graph::NodeLite n;
  n.id = id;
  n.kind = std::string(graph::id_kind(id));
  n.origin = json::parse(origin).value();
  n.status = std::move(status);
  return n;
}

model::Edge sub_edge(const std::string& from, const std::string& rel, const std::string& to) {
  model::Edge e;
  e.id = from + "|" + rel + "|" + to;
  e.from = from;
  e.rel = rel;
  e.to = to;
  return e;
}

// The degrees that the ranking tests rely on: file:a has 4 (two links out, two in), file:b has 2,
// and the other four nodes have 1 each. The edge to file:gone is dangling and adds nothing to
// file:a.
std::shared_ptr<const graph::Graph> sub_graph() {
  return graph::Graph::build(
      {sub_node("dir:src", "null"), sub_node("file:a", R"({"path":"src/a.ts"})"),
       sub_node("symbol:a1", R"({"path":"src/a.ts","line":3})"), sub_node("file:b", R"({"path":"lib/b.ts"})"),
       sub_node("task:t", "{}", "Done"), sub_node("task:u", "{}", "todo")},
      {sub_edge("dir:src", "contains", "file:a"), sub_edge("file:a", "contains", "symbol:a1"),
       sub_edge("file:a", "imports", "file:b"), sub_edge("task:t", "touched", "file:a"),
       sub_edge("task:u", "touched", "file:b"), sub_edge("file:a", "imports", "file:gone")});
}

// Keeps the order of the result, so comparing the text checks the ranking as well as the choice.
std::string sub_ids(const graph::Subgraph& s) {
  std::string out;
  for (const auto& n : s.nodes) out += (out.empty() ? "" : " ") + n.id;
  return out;
}

std::string sub_links(const graph::Subgraph& s) {
  std::string out;
  for (const auto& e : s.edges) out += (out.empty() ? "" : " ") + e.id;
  return out;
}

// Each row runs one query and compares the ids in order, the count before the limit and the
// truncated flag.
TEST(Subgraph, FiltersRanksAndWalks) {
  auto g = sub_graph();
  using graph::Direction;
  struct Case {
    const char* what;
    graph::SubgraphQuery q;
    const char* nodes;
    std::uint64_t total;
    bool truncated;
  };
  // The fields not set here keep their defaults, so such a query has the lens "all" and no
  // filters.
  auto centred = [](const char* c, std::uint8_t depth, Direction d = Direction::Both) {
    graph::SubgraphQuery q;
    q.center = c;
    q.depth = depth;
    q.direction = d;
    return q;
  };
  graph::SubgraphQuery top2, code, done, ended, under_src, file_kinds, tiny, huge_depth, through_filtered;
  top2.limit = 2;
  code.lens = "code";
  done.status = "done";
  ended.status = "ended";
  under_src.path = "src/";
  tiny.limit = 0;
  file_kinds = centred("file:a", 2);
  // Puts the filter on a walk: from file:a, of all its neighbours, just file:b is a "file".
  file_kinds.kinds = {"file"};
  // Following links outwards gives file:a at hop 1, then file:b and symbol:a1 at hop 2. The tasks
  // have links out but none in, so this walk does not meet them.
  huge_depth = centred("dir:src", 7, Direction::Out);
  through_filtered = centred("dir:src", 3);
  // The one link of dir:src leads to file:a, whose kind is not listed. symbol:a1 has a listed kind
  // but lies behind it, so it is not found.
  through_filtered.kinds = {"dir", "symbol"};
  const Case cases[] = {
      {"degree, then id", top2, "file:a file:b", 6, true},
      {"a lens's kinds", code, "file:a file:b dir:src symbol:a1", 4, false},
      {"a status class, whatever the word's case", done, "task:t", 1, false},
      {"a word in no class filters nothing", ended, "file:a file:b dir:src symbol:a1 task:t task:u", 6, false},
      {"a path prefix drops nodes without a path", under_src, "file:a symbol:a1", 2, false},
      {"limit 0 acts as 1", tiny, "file:a", 6, true},
      {"centred, both ways", centred("file:a", 1), "file:a dir:src file:b symbol:a1 task:t", 5, false},
      {"centred, out only", centred("file:a", 1, Direction::Out), "file:a file:b symbol:a1", 3, false},
      {"centred, in only", centred("file:a", 1, Direction::In), "file:a dir:src task:t", 3, false},
      {"hop 1 before hop 2", centred("file:b", 2), "file:b file:a task:u dir:src symbol:a1 task:t", 6, false},
      {"the centre is not filtered; the walk is", file_kinds, "file:a file:b", 2, false},
      {"depth above 3 acts as 3", huge_depth, "dir:src file:a file:b symbol:a1", 4, false},
      {"nothing behind a node that fails", through_filtered, "dir:src", 1, false},
      {"depth 0: the centre alone", centred("file:a", 0), "file:a", 1, false},
      {"a centre the graph lacks", centred("file:none", 2), "", 0, false},
  };
  // `what` names the row in a failure message, since the rows share these checks.
  for (const auto& c : cases) {
    auto s = graph::subgraph(*g, c.q);
    EXPECT_EQ(sub_ids(s), c.nodes) << c.what;
    EXPECT_EQ(s.total_nodes, c.total) << c.what;
    EXPECT_EQ(s.truncated, c.truncated) << c.what;
  }
}

// Checks which edges come back with the nodes, then the lens on a walk, then the written JSON.
TEST(Subgraph, LinksAmongTheKeptNodesOfTheLensRelations) {
  auto g = sub_graph();
  graph::SubgraphQuery top2;
  top2.limit = 2;
  // Five edges have both ends in the graph, but with two nodes kept just one of them runs between
  // kept nodes.
  EXPECT_EQ(sub_links(graph::subgraph(*g, top2)), "file:a|imports|file:b");
  graph::SubgraphQuery all;
  // With every node kept, the edge to file:gone is still left out. The rest come in the order they
  // were given to the build.
  EXPECT_EQ(sub_links(graph::subgraph(*g, all)),
            "dir:src|contains|file:a file:a|contains|symbol:a1 file:a|imports|file:b task:t|touched|file:a "
            "task:u|touched|file:b");
  graph::SubgraphQuery spec;  // the spec lens follows contains but neither imports nor touched
  spec.lens = "spec";
  spec.center = "task:t";
  spec.depth = 3;
  auto s = graph::subgraph(*g, spec);
  // The one link of task:t is "touched", which this lens does not follow, so the walk ends at once
  // and leaves the centre.
  EXPECT_EQ(sub_ids(s), "task:t");
  graph::SubgraphQuery code;
  code.lens = "code";
  code.center = "file:b";
  code.depth = 2;
  s = graph::subgraph(*g, code);
  // The import is followed backwards to file:a at hop 1, and from there dir:src and symbol:a1 are
  // hop 2. The tasks touching these files are not of the lens's kinds.
  EXPECT_EQ(sub_ids(s), "file:b file:a dir:src symbol:a1");
  EXPECT_EQ(sub_links(s), "dir:src|contains|file:a file:a|contains|symbol:a1 file:a|imports|file:b");
  const std::string written = json::write(json::to_value(graph::subgraph(*g, top2)));
  // Pins the start and the end of the text, so that nodes are written first and the total last; 6
  // nodes against a limit of 2 make it truncated.
  EXPECT_TRUE(written.starts_with(R"({"nodes":[{"id":"file:a","kind":"file","family":"","title":"")")) << written;
  EXPECT_TRUE(written.ends_with(R"("truncated":true,"totalNodes":6})")) << written;
}

}  // namespace
