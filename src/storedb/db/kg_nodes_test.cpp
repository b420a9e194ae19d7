// One stored knowledge-graph node removed with what hangs on it, and the
// node documents and chunk rows read back, on a real cluster.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/kg_nodes.hpp"

namespace db = rez::db;
namespace json = rez::json;
using rez::testing::PgCluster;

namespace {

// Exercises deletion of one graph node and the readers of stored nodes, chunks and edges. The test
// framework builds a new fixture for each test, so each starts on its own cluster: SetUp connects,
// creates the shared tables and seeds two projects, and TearDown disconnects before the cluster
// member is destroyed. The jobs go through the shared connection, while left() looks at the tables
// through the cluster itself. The last test needs no database and feeds parsed JSON straight to
// the list readers.
class KgNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::connect(pg.url());
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(db::bootstrap_shared());
    // Project q repeats the ids of p, so a delete that forgot the project would show. The links of
    // p cover node a as source, as target, as both and as neither. Chunk a#1 has no vector, and
    // its meta is a JSON string instead of an object.
    pg.sql(
        "insert into rez.kg_nodes (project_id, id, kind, family, source, title, hash, doc) values "
        "('p', 'a', 'task', 'work', 's', 'A', 'h', '{}'), ('p', 'b', 'task', 'work', 's', 'B', 'h', '{}'), "
        "('q', 'a', 'task', 'work', 's', 'A', 'h', '{}');"
        "insert into rez.kg_chunks (project_id, id, node_id, ord, hash, body, meta) values "
        "('p', 'a#0', 'a', 0, 'h', 'one', '{\"path\":\"x\"}'), ('p', 'a#1', 'a', 1, 'h', 'two', '\"x\"'), "
        "('p', 'b#0', 'b', 0, 'h', 'three', '{}'), ('q', 'a#0', 'a', 0, 'h', 'other', '{}');"
        "insert into rez.kg_vectors (project_id, chunk_id, model, hash, vec) values "
        "('p', 'a#0', 'm', 'h', '{1}'), ('p', 'b#0', 'm', 'h', '{1}'), ('q', 'a#0', 'm', 'h', '{1}');"
        "insert into rez.kg_edges (project_id, id, src, dst, rel, source, doc) values "
        "('p', 'a|calls|b', 'a', 'b', 'calls', 's', '{}'), ('p', 'b|calls|a', 'b', 'a', 'calls', 's', '{}'), "
        "('p', 'a|calls|a', 'a', 'a', 'calls', 's', '{}'), ('p', 'b|calls|b', 'b', 'b', 'calls', 's', '{}'), "
        "('q', 'a|calls|a', 'a', 'a', 'calls', 's', '{}');");
  }
  void TearDown() override { db::disconnect(); }
  // Four groups parted by spaces: nodes, chunks, vectors, links, each sorted so the text is
  // stable. In SQL, string_agg over no rows is null and null swallows the whole concatenation, so
  // every table must keep at least one row for this to tell anything; the rows of b and q see to
  // that.
  std::string left() {
    return pg.sql("select (select string_agg(project_id || id, ',' order by project_id, id) from rez.kg_nodes) || ' ' || "
                  "(select string_agg(project_id || id, ',' order by project_id, id) from rez.kg_chunks) || ' ' || "
                  "(select string_agg(project_id || chunk_id, ',' order by project_id, chunk_id) from rez.kg_vectors) "
                  "|| ' ' || (select string_agg(project_id || id, ',' order by project_id, id) from rez.kg_edges);");
  }
  PgCluster pg;
};

TEST_F(KgNodes, ANodeGoesWithItsChunksVectorsAndLinksOfItsProjectOnly) {
  auto gone = db::delete_kg_node_job("p", "a");
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_TRUE(*gone);
  // Of p only b, its chunk, its vector and b|calls|b remain: the three links touching a went with
  // it, whichever end it was on.
  EXPECT_EQ(left(), "pb,qa pb#0,qa#0 pb#0,qa#0 pb|calls|b,qa|calls|a");
  // A node that is already gone, or never existed, is a success holding false; an error is kept
  // for a delete that could not run.
  auto again = db::delete_kg_node_job("p", "a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto none = db::delete_kg_node_job("p", "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(left(), "pb,qa pb#0,qa#0 pb#0,qa#0 pb|calls|b,qa|calls|a");
}

TEST_F(KgNodes, ChunkRowsAndNodeDocumentsReadBack) {
  // A failed query and the first unreadable row both end the read with an error, so a partial list
  // is never returned. Sorting by ord fixes a#0 at index 0 and a#1 at index 1.
  auto rows = db::guarded<std::vector<rez::model::Chunk>>([](db::CachedClient& c) -> rez::Result<std::vector<rez::model::Chunk>> {
    auto r = c.query("select id, node_id, ord, hash, body, meta from rez.kg_chunks where project_id = 'p' and "
                     "node_id = 'a' order by ord",
                     {});
    if (!r) return rez::fail(db::error_text(r.error()));
    std::vector<rez::model::Chunk> out;
    for (int i = 0; i < r->size(); ++i) {
      auto ch = db::read_chunk_row(*r, i);
      if (!ch) return std::unexpected(ch.error());
      out.push_back(std::move(*ch));
    }
    return out;
  });
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "a#0");
  EXPECT_EQ((*rows)[0].text, "one");
  EXPECT_EQ(json::write(json::Value((*rows)[0].meta)), R"({"path":"x"})");
  EXPECT_EQ((*rows)[1].ord, 1u);
  EXPECT_TRUE((*rows)[1].meta.empty());  // the text "x" is no object

  auto node = db::read_stored_node(*json::parse(
      R"({"id":"task:1","kind":"task","title":"T","source":"s","updatedAt":"2026-01-01T00:00:00Z","props":{"a":1}})"));
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->id, "task:1");
  // Without an id the document is refused. Searching backwards from position 0 can match only at
  // the start, so this pins the prefix and leaves the reader's detail after it open.
  auto bad = db::read_stored_node(*json::parse(R"({"kind":"task"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("stored kg node is not readable: ", 0), 0u) << bad.error().message;
}

}  // namespace

namespace {

TEST(DbKgRecords, UnreadableNodesAndEdgesAreSkippedInOrder) {
  std::vector<rez::json::Value> nodes, edges;
  // The unreadable node sits between two good ones, so the result a, c shows that reading goes on
  // past it and keeps the order.
  for (const char* n : {R"({"id":"a","kind":"task","title":"A","source":"s","updatedAt":"2026-01-01T00:00:00Z"})",
                        R"({"kind":"task"})",
                        R"({"id":"c","kind":"task","title":"C","source":"s","updatedAt":"2026-01-01T00:00:00Z"})"})
    nodes.push_back(*rez::json::parse(n));
  for (const char* e : {R"({"id":"e1","from":"a","to":"gone","rel":"links","source":"s"})", R"(["e2"])", R"("e3")"})
    edges.push_back(*rez::json::parse(e));
  const auto kept = rez::db::readable_nodes(nodes);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "a");
  EXPECT_EQ(kept[1].id, "c");
  const auto links = rez::db::readable_edges(edges);
  ASSERT_EQ(links.size(), 1u);  // its end node is not needed
  EXPECT_EQ(links[0].to, "gone");
  EXPECT_TRUE(rez::db::readable_nodes({*rez::json::parse("[]")}).empty());
  EXPECT_TRUE(rez::db::readable_edges({*rez::json::parse("{}")}).empty());
}

}  // namespace
