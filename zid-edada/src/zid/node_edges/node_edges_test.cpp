/*
 * Checks neighbours against a real store in a temporary directory: one small graph is written
 * through apply, then the edges of node a are read by direction, relation and limit, and once more
 * after a node is marked removed.
 */
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "zid/node_edges/node_edges.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::node_edges {
namespace {

TEST(NodeEdges, DirectionRelationsLimitAndRemovedEnds) {
  rez::testing::TempDir tmp;
  const auto p = tmp.path() / "graph.sqlite";
  auto s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p1").value());
  // The last edge points at gone, for which the batch gives no node; it still has to be listed.
  ASSERT_TRUE(s->apply(json::read<model::Batch>(R"J({
    "nodes": [{"id":"a","kind":"file","title":"a","source":"code","updatedAt":"t"},
              {"id":"b","kind":"file","title":"b","source":"code","updatedAt":"t"},
              {"id":"c","kind":"file","title":"c","source":"code","updatedAt":"t"}],
    "edges": [{"from":"a","rel":"imports","to":"b","source":"code"},
              {"from":"c","rel":"calls","to":"a","source":"code"},
              {"from":"a","rel":"calls","to":"c","source":"code","weight":0.5},
              {"from":"a","rel":"imports","to":"gone","source":"code"}]})J").value()));
  // Turns each edge into from>rel>to, so the checks below compare the order as well as the
  // content.
  auto run = [&](Dir d, std::vector<std::string> rels, std::uint64_t limit) {
    std::vector<std::string> keys;
    auto r = s->with_conn([&](sqlite::Conn& c) { return neighbours(c, "a", d, rels, limit); });
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    if (r)
      for (const auto& e : *r) keys.push_back(e.edge.from + ">" + e.edge.rel + ">" + e.edge.to);
    return keys;
  };
  EXPECT_EQ(run(Dir::Out, {}, 10), (std::vector<std::string>{"a>calls>c", "a>imports>b", "a>imports>gone"}));
  EXPECT_EQ(run(Dir::In, {}, 10), (std::vector<std::string>{"c>calls>a"}));
  // Both edges have the same relation, so src decides the order: a before c.
  EXPECT_EQ(run(Dir::Both, {"calls"}, 10), (std::vector<std::string>{"a>calls>c", "c>calls>a"}));
  EXPECT_EQ(run(Dir::Both, {}, 0).size(), 1u);
  // Marking c removed hides the calls edges in both directions, though the edge rows themselves
  // are untouched.
  ASSERT_TRUE(s->with_conn([](sqlite::Conn& c) { return c.exec("UPDATE nodes SET removed = 1 WHERE id = 'c'"); }));
  EXPECT_EQ(run(Dir::Both, {}, 10), (std::vector<std::string>{"a>imports>b", "a>imports>gone"}));
}

}  // namespace
}  // namespace rez::node_edges
