/*
 * Runs named queries and the bulk node and edge reads against a small graph in a real SQLite file.
 * Each test builds its own NamedGraph, so rows that one test marks as removed don't reach another.
 * The first test goes through ask, from JSON request to answer or error; the other two take the
 * store's connection and call the read functions directly. Those compare whole lists, so a wrong
 * order fails as well as a wrong member.
 */
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/queries/queries.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::queries {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the store goes before the directory that holds its
// file. Keep tmp declared first.
struct NamedGraph {
  rez::testing::TempDir tmp;
  std::unique_ptr<sqlite_store::GraphStore> s;
  NamedGraph() {
    const fs::path p = tmp.path() / "graph.sqlite";
    s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p2").value());
    // The shape the tests rely on: epic:e <- task:1 -> symbol:getUserById -> symbol:find, where
    // the last edge is marked ambiguous, and task:lone has no edge at all.
    auto b = json::read<model::Batch>(R"J({
      "nodes": [{"id":"symbol:getUserById","kind":"symbol","title":"getUserById","source":"code","updatedAt":"t"},
                {"id":"task:1","kind":"task","title":"T","source":"code","updatedAt":"t","status":"doing"},
                {"id":"symbol:find","kind":"symbol","title":"find","source":"code","updatedAt":"t"},
                {"id":"epic:e","kind":"epic","title":"E","source":"code","updatedAt":"t"},
                {"id":"task:lone","kind":"task","title":"L","source":"code","updatedAt":"t"}],
      "edges": [{"from":"task:1","rel":"implemented_in","to":"symbol:getUserById","source":"code"},
                {"from":"symbol:getUserById","rel":"calls","to":"symbol:find","source":"code","props":{"ambiguous":true}},
                {"from":"task:1","rel":"part_of","to":"epic:e","source":"code"}]})J");
    EXPECT_TRUE(b);
    EXPECT_TRUE(s->apply(*b));
  }
  // Hands back the whole Result, so a test can look at the error as well as the answer. The body
  // itself must parse, since value() is taken from it at once.
  Result<QueryAnswer, QueryError> ask(const char* body) {
    return run_named(*s, json::read<QueryReq>(body).value(), 100000);
  }
};

std::vector<std::string> hit_ids(const QueryAnswer& a) {
  std::vector<std::string> out;
  for (const auto& h : a.hits) out.push_back(h.node.id);
  return out;
}

TEST(NamedQueries, ImpactNeighboursPathOrphans) {
  NamedGraph g;
  auto nope = g.ask(R"({"name":"nope"})");
  ASSERT_FALSE(nope);
  EXPECT_EQ(nope.error().message,
            "no such query 'nope': the queries are neighbours, walk, path, impact, subtree, orphans, unfinished_under");
  // The one edge into symbol:find is ambiguous, so impact finds nothing until the request lets
  // such edges in.
  EXPECT_TRUE(hit_ids(g.ask(R"({"name":"impact","id":"symbol:find"})").value()).empty());
  EXPECT_EQ(hit_ids(g.ask(R"({"name":"impact","id":"symbol:find","includeAmbiguous":true,"depth":1})").value()),
            std::vector<std::string>{"symbol:getUserById"});
  // The name is matched despite the outer spaces, the capital and the other spelling, and the
  // answer carries the standard name.
  auto nb = g.ask(R"({"name":" Neighbors ","id":"task:1"})").value();
  EXPECT_EQ(nb.query, "neighbours");
  // epic:e comes first although its edge was stored last, so the order here is not that of
  // insertion.
  EXPECT_EQ(hit_ids(nb), (std::vector<std::string>{"epic:e", "symbol:getUserById"}));
  EXPECT_EQ(nb.hits[0].from, "task:1");
  auto under = g.ask(R"({"name":"unfinished","id":"epic:e"})").value();
  EXPECT_EQ(hit_ids(under), std::vector<std::string>{"task:1"});
  // Four steps over three edges: epic:e, task:1, symbol:getUserById, symbol:find. The first step
  // has no edge leading to it, and the second crosses part_of from its target back to its source,
  // hence not outgoing. The ambiguous edge is crossed here without being asked for.
  auto path = g.ask(R"({"name":"path","from":"epic:e","to":"symbol:find"})").value();
  ASSERT_TRUE(path.found && *path.found);
  ASSERT_EQ(path.path->size(), 4u);
  EXPECT_FALSE(path.path->at(0).edge);
  EXPECT_FALSE(path.path->at(1).edge->outgoing);
  auto orphans = g.ask(R"({"name":"orphans"})").value();
  EXPECT_EQ(hit_ids(orphans), std::vector<std::string>{"task:lone"});
  // Unlike the query name, dir is matched with its case.
  EXPECT_EQ(g.ask(R"({"name":"walk","id":"task:1","dir":"OUT"})").error().message,
            "dir must be out, in or both, not 'OUT'");
  // One known id is enough for an answer, with the unknown one listed as missing; when the only id
  // is unknown, the query fails instead.
  auto missing = g.ask(R"({"name":"walk","ids":["task:1","task:none"]})").value();
  EXPECT_EQ(missing.missing, std::vector<std::string>{"task:none"});
  EXPECT_EQ(g.ask(R"({"name":"walk","id":"task:none"})").error().kind, QueryError::Kind::UnknownNode);
  // The quotes in the search make it look for the key, which is left out when an answer has no
  // path.
  const std::string text = json::to_json(nb);
  EXPECT_EQ(text.find("\"path\""), std::string::npos);
}

// The indexed fetch answers the rows the statement of the joined keys does.
TEST(NamedQueries, EdgesByKeysMatchesTheJoinedKeyStatement) {
  NamedGraph g;
  // Three stored edges, one of them reversed into an edge that doesn't exist, and a text without
  // separators: five keys, three rows.
  const std::vector<std::string> keys = {edge_step_key("task:1", "implemented_in", "symbol:getUserById"),
                                         edge_step_key("symbol:getUserById", "calls", "symbol:find"),
                                         edge_step_key("symbol:find", "calls", "symbol:getUserById"),
                                         edge_step_key("task:1", "part_of", "epic:e"), "not a key"};
  g.s->with_conn([&](sqlite::Conn& c) {
    auto fetched = edges_by_keys(c, keys);
    ASSERT_TRUE(fetched);
    // char(30) is the same character as the '\x1e' that edge_step_key puts between the parts.
    auto st = c.prepare(
        "SELECT e.src, e.rel, e.dst FROM edges e JOIN nodes s ON s.id = e.src AND s.removed = 0 JOIN nodes t ON t.id = "
        "e.dst AND t.removed = 0\nWHERE e.removed = 0 AND (e.src || char(30) || e.rel || char(30) || e.dst) IN (SELECT "
        "value FROM json_each(?1))");
    ASSERT_TRUE(st);
    st->bind(1, json_list(keys));
    std::vector<std::string> golden;
    while (st->step().value_or(false)) golden.push_back(edge_step_key(st->text(0), st->text(1), st->text(2)));
    // The statement sets no order, while the fetched map runs in key order, so the expected keys
    // are sorted before comparing.
    std::sort(golden.begin(), golden.end());
    std::vector<std::string> got;
    for (const auto& [k, _] : *fetched) got.push_back(k);
    EXPECT_EQ(got, golden);
    EXPECT_EQ(got.size(), 3u);
    // A caller that read the ends as live gets the same rows without the
    // ends read again.
    auto known = edges_by_keys(c, keys, true);
    ASSERT_TRUE(known);
    std::vector<std::string> same;
    for (const auto& [k, _] : *known) same.push_back(k);
    EXPECT_EQ(same, golden);
    // Only the checked read drops an edge whose end is removed.
    ASSERT_TRUE(c.exec("UPDATE nodes SET removed = 1 WHERE id = 'symbol:find'"));
    // The update touched the node alone. The calls edge is itself still live, so it is the check
    // of its ends that takes the count from three to two.
    EXPECT_EQ(edges_by_keys(c, keys)->size(), 2u);
    EXPECT_EQ(edges_by_keys(c, keys, true)->size(), 3u);
  });
}

// The reads in order answer each id and each edge's ends at its own place:
// repeated, unknown and removed entries take theirs without moving the rest.
TEST(NamedQueries, ReadsInOrderAnswerEachEntryAtItsPlace) {
  NamedGraph g;
  g.s->with_conn([&](sqlite::Conn& c) {
    ASSERT_TRUE(c.exec("UPDATE nodes SET removed = 1 WHERE id = 'task:lone'"));
    const std::vector<std::string_view> ids = {"epic:e", "task:none", "task:1", "task:lone", "epic:e"};
    auto nodes = nodes_in_order(c, ids);
    ASSERT_TRUE(nodes);
    std::vector<std::string> got;
    for (const auto& n : *nodes) got.push_back(n ? n->id + "/" + n->title : "-");
    EXPECT_EQ(got, (std::vector<std::string>{"epic:e/E", "-", "task:1/T", "-", "epic:e/E"}));
    // Places 0 and 2 are stored edges. Place 1 has the ends swapped, and place 3 joins two live
    // nodes by a rel they don't have, so both stay empty.
    const std::vector<EdgeEnds> ends = {{"symbol:getUserById", "calls", "symbol:find"},
                                        {"symbol:find", "calls", "symbol:getUserById"},
                                        {"task:1", "part_of", "epic:e"},
                                        {"task:1", "calls", "epic:e"}};
    auto edges = edges_in_order(c, ends);
    ASSERT_TRUE(edges);
    got.clear();
    for (const auto& e : *edges) got.push_back(e ? edge_step_key(e->src, e->rel, e->dst) : "-");
    EXPECT_EQ(got, (std::vector<std::string>{edge_step_key("symbol:getUserById", "calls", "symbol:find"), "-",
                                             edge_step_key("task:1", "part_of", "epic:e"), "-"}));
    EXPECT_EQ(json::write(json::Value((*edges)[0]->props)), R"({"ambiguous":true})");
  });
}

}  // namespace
}  // namespace rez::queries
