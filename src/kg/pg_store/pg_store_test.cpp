// The knowledge graph kept in a real Postgres cluster: the batch write and
// what it keeps or drops, the reads, counts and meta, the word, token, name
// and vector searches, and the opener choosing the database store.
#include "kg/pg_store/pg_store.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "kg/kg/backend.hpp"
#include "kg/kg/open_store.hpp"
#include "storedb/db/pg_cluster.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::pg_store {
namespace {

using rez::testing::PgCluster;

model::Node pg_node(std::string id, std::string source, std::string title = "", json::Object props = {}) {
  model::Node n;
  n.id = std::move(id);
  n.kind = "doc";
  n.family = "docs";
  n.title = title.empty() ? n.id : std::move(title);
  n.source = std::move(source);
  n.props = std::move(props);
  n.hash = "h-" + n.id;
  return n;
}

model::Chunk pg_chunk(std::string node_id, std::uint32_t ord, std::string text, std::string hash) {
  model::Chunk c;
  c.node_id = std::move(node_id);
  c.ord = ord;
  c.id = c.node_id + "#" + std::to_string(ord);
  c.text = std::move(text);
  c.hash = std::move(hash);
  return c;
}

model::Edge pg_edge(std::string from, std::string to, std::string source) {
  model::Edge e;
  e.from = std::move(from);
  e.to = std::move(to);
  e.rel = "links";
  e.source = std::move(source);
  e.id = e.from + "|links|" + e.to;
  return e;
}

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::connect(pg.url());
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_TRUE(db::bootstrap_shared());
  }
  void TearDown() override { db::disconnect(); }
  // "table:ids" of the project's rows, in id order.
  std::string rows(const std::string& project = "p") {
    return pg.sql("select (select coalesce(string_agg(id, ',' order by id), '') from rez.kg_nodes where project_id = '" +
                  project + "') || ' ' || (select coalesce(string_agg(id, ',' order by id), '') from rez.kg_chunks "
                  "where project_id = '" + project + "') || ' ' || (select coalesce(string_agg(chunk_id || '@' || "
                  "model, ',' order by chunk_id, model), '') from rez.kg_vectors where project_id = '" + project +
                  "') || ' ' || (select coalesce(string_agg(id, ',' order by id), '') from rez.kg_edges where "
                  "project_id = '" + project + "');");
  }
  void embed(PgStore& s, const std::string& model, const std::string& chunk_id, const std::string& hash,
             std::vector<float> v) {
    ASSERT_TRUE(s.put_embeddings(model, {{chunk_id, hash, std::move(v)}}));
  }
  PgCluster pg;
};

TEST_F(PgStoreTest, BatchesKeepVectorsOfUnchangedChunksAndSweepACompleteSource) {
  PgStore s("p"), other("q");
  auto empty = s.apply(model::Batch{});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(json::write(json::to_value(*empty)),
            R"({"nodesUpserted":0,"edgesUpserted":0,"chunksUpserted":0,"nodesDeleted":0,"chunksKeptEmbedding":0})");

  model::Batch first;
  first.nodes = {pg_node("a", "docs"), pg_node("b", "docs"), pg_node("c", "code")};
  first.chunks = {pg_chunk("a", 0, "alpha one", "1"), pg_chunk("a", 1, "alpha two", "2"), pg_chunk("b", 0, "beta", "3"),
                  pg_chunk("c", 0, "gamma", "4"), pg_chunk("ghost", 0, "no node of its own", "5")};
  first.edges = {pg_edge("a", "b", "docs"), pg_edge("c", "a", "code"), pg_edge("c", "c", "code")};
  auto r = s.apply(first);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->nodes_upserted, 3u);
  EXPECT_EQ(r->chunks_upserted, 5u);
  EXPECT_EQ(r->edges_upserted, 3u);
  ASSERT_TRUE(other.apply(first));
  for (const char* m : {"m1", "m2"}) {
    embed(s, m, "a#0", "1", {1, 0});
    embed(s, m, "a#1", "2", {0, 1});
  }
  embed(s, "m1", "b#0", "3", {1, 1});
  embed(s, "m1", "c#0", "4", {1, 1});
  EXPECT_EQ(pg.sql("select lex from rez.kg_chunks where project_id = 'p' and id = 'a#0';"), "alpha one");

  // a#0 again with its hash, a#1 with a new one, a#2 new; b's chunks are not
  // in the batch and stay; a node in deleteNodes that is not stored counts nothing.
  model::Batch second;
  second.nodes = {pg_node("a", "docs")};
  second.chunks = {pg_chunk("a", 0, "alpha one", "1"), pg_chunk("a", 1, "alpha changed", "2x")};
  second.delete_nodes = {"nobody"};
  r = s.apply(second);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->chunks_upserted, 2u);
  EXPECT_EQ(r->chunks_kept_embedding, 1u);
  EXPECT_EQ(r->nodes_deleted, 0u);
  EXPECT_EQ(rows(), "a,b,c a#0,a#1,b#0,c#0,ghost#0 a#0@m1,a#0@m2,b#0@m1,c#0@m1 a|links|b,c|links|a,c|links|c");

  // A chunk of a node that the batch no longer lists goes with its vectors.
  model::Batch third;
  third.chunks = {pg_chunk("a", 0, "alpha one", "1")};
  ASSERT_TRUE(s.apply(third));
  EXPECT_EQ(rows(), "a,b,c a#0,b#0,c#0,ghost#0 a#0@m1,a#0@m2,b#0@m1,c#0@m1 a|links|b,c|links|a,c|links|c");

  // The source "code" now produces nothing: its node goes with its chunk,
  // vector and every link touching it, and its own links; the other
  // project keeps everything.
  model::Batch sweep;
  sweep.complete_for_source = "code";
  r = s.apply(sweep);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->nodes_deleted, 1u);
  EXPECT_EQ(rows(), "a,b a#0,b#0,ghost#0 a#0@m1,a#0@m2,b#0@m1 a|links|b");
  EXPECT_EQ(rows("q"), "a,b,c a#0,a#1,b#0,c#0,ghost#0  a|links|b,c|links|a,c|links|c");

  // The same batch twice leaves the same rows.
  ASSERT_TRUE(s.apply(second));
  ASSERT_TRUE(s.apply(second));
  EXPECT_EQ(rows(), "a,b a#0,a#1,b#0,ghost#0 a#0@m1,a#0@m2,b#0@m1 a|links|b");
}

TEST_F(PgStoreTest, AFailingLastStepLeavesNothingOfTheBatch) {
  PgStore s("p");
  model::Batch base;
  base.nodes = {pg_node("a", "docs")};
  base.edges = {pg_edge("a", "a", "docs")};
  ASSERT_TRUE(s.apply(base));
  pg.sql(
      "create function boom() returns trigger language plpgsql as $$ begin raise exception 'no deleting %', old.id; "
      "end $$; create trigger boom before delete on rez.kg_edges for each row execute function boom();");
  model::Batch b;
  b.nodes = {pg_node("n", "docs")};
  b.chunks = {pg_chunk("n", 0, "text", "1")};
  b.edges = {pg_edge("n", "a", "docs")};
  b.delete_edges = {"a|links|a"};
  auto r = s.apply(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("delete rez.kg_edges: no deleting a|links|a")) << r.error().message;
  EXPECT_EQ(rows(), "a   a|links|a");
  // The pooled connection is usable afterwards.
  EXPECT_TRUE(s.node_ids());
}

TEST_F(PgStoreTest, ReadsCountsAndMeta) {
  PgStore s("p");
  auto m = s.meta();
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->project_id, "p");
  EXPECT_EQ(s.lexical_version(), 2u);  // no chunk yet lacks its tokens
  model::Batch b;
  b.nodes = {pg_node("a", "scan:docs", "A"), pg_node("b", "docs", "B"), pg_node("c", "code", "C")};
  b.nodes[2].kind = "file";
  b.chunks = {pg_chunk("a", 1, "second", "2"), pg_chunk("a", 0, "first", "1"), pg_chunk("b", 0, "bee", "3")};
  b.edges = {pg_edge("a", "b", "docs")};
  ASSERT_TRUE(s.apply(b));

  auto found = s.nodes({"c", "zz", "a", "c"});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 3u);  // in the order asked, an id asked twice answered twice
  EXPECT_EQ((*found)[0].id, "c");
  EXPECT_EQ((*found)[1], b.nodes[0]);
  EXPECT_EQ((*found)[2].id, "c");
  EXPECT_EQ(*s.node_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(s.nodes({})->empty());
  EXPECT_FALSE(s.node("zz")->has_value());
  auto rows_of = s.nodes_of_source("scan:docs");
  ASSERT_TRUE(rows_of);
  ASSERT_EQ(rows_of->size(), 1u);
  EXPECT_EQ((*rows_of)[0].source, "docs");
  auto of = s.chunks_of("a");
  ASSERT_TRUE(of);
  ASSERT_EQ(of->size(), 2u);
  EXPECT_EQ((*of)[0].text, "first");
  auto asked = s.chunks({"b#0", "none", "a#1", "a#0"});
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->size(), 3u);
  EXPECT_EQ((*asked)[0].id, "b#0");
  EXPECT_EQ((*asked)[2].id, "a#0");
  auto lite = s.all_chunks_lite();
  ASSERT_TRUE(lite);
  ASSERT_EQ(lite->size(), 3u);
  EXPECT_EQ((*lite)[0].id, "a#0");
  EXPECT_EQ((*lite)[2].id, "b#0");
  auto snap = s.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->nodes.size(), 3u);
  ASSERT_EQ(snap->edges.size(), 1u);
  EXPECT_EQ(snap->edges[0], b.edges[0]);

  embed(s, "m", "a#0", "1", {1, 0});
  auto missing = s.chunks_missing_embedding("m", 10);
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 2u);
  EXPECT_EQ((*missing)[0].id, "a#1");
  EXPECT_EQ(s.chunks_missing_embedding("m", 1)->size(), 1u);

  auto st = s.stats();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->nodes, 3u);
  EXPECT_EQ(st->edges, 1u);
  EXPECT_EQ(st->chunks, 3u);
  EXPECT_EQ(st->embedded, 0u);  // no model recorded yet
  EXPECT_EQ(st->per_kind, (std::map<std::string, std::uint64_t>{{"doc", 2}, {"file", 1}}));
  EXPECT_EQ(st->backend, "postgres");
  EXPECT_EQ(st->vectors, "none");
  EXPECT_GT(st->bytes, 0u);
  model::IndexMeta meta = *m;
  meta.model = "m";
  meta.dims = 2;
  ASSERT_TRUE(s.put_meta(meta));
  EXPECT_EQ(*s.meta(), meta);
  st = s.stats();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->embedded, 1u);
  EXPECT_EQ(st->vectors, "brute");
  EXPECT_TRUE(s.presence("m")->vectors);
  EXPECT_FALSE(s.presence("other")->vectors);

  // A chunk written before the tokens existed is searched by its words only.
  pg.sql("update rez.kg_chunks set lex = null where project_id = 'p' and id = 'b#0';");
  EXPECT_EQ(s.lexical_version(), 1u);
  ASSERT_TRUE(s.clear());
  EXPECT_EQ(rows(), "   ");
  EXPECT_EQ(s.stats()->nodes, 0u);
}

TEST_F(PgStoreTest, WordTokenAndNameSearch) {
  PgStore s("p");
  model::Batch b;
  b.nodes = {pg_node("n1", "docs"), pg_node("t1", "docs", "Router"), pg_node("t2", "docs", "router_table"),
             pg_node("t3", "docs", "the_router_x"), pg_node("t4", "docs", "zz", json::Object{{"path", "src/router.cpp"}}),
             pg_node("t5", "docs", "Something", json::Object{{"name", "router"}})};
  b.chunks = {pg_chunk("n1", 0, "the getUserById call", "1"), pg_chunk("n1", 1, "running runners", "2"),
              pg_chunk("n1", 2, "unrelated words", "3")};
  ASSERT_TRUE(s.apply(b));
  auto hits = s.lexical("user", 10);
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first, "n1#0");
  EXPECT_GT((*hits)[0].second, 0.0f);
  // "run" stems to the chunk's "running" in English, but that chunk has its
  // tokens, which hold no "run": it is not found.
  EXPECT_TRUE(s.lexical("run", 10)->empty());
  // Without tokens the English words find it, with the larger of the ranks.
  pg.sql("update rez.kg_chunks set lex = null where id = 'n1#1';");
  hits = s.lexical("run", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first, "n1#1");
  EXPECT_TRUE(s.lexical("   ", 10)->empty());
  EXPECT_TRUE(s.lexical("!!! ---", 10)->empty());

  auto names = s.name_match({"router"}, 10);
  ASSERT_TRUE(names) << names.error().message;
  std::vector<std::pair<std::string, float>> want{
      {"t1", 1.0f}, {"t5", 1.0f}, {"t2", 0.7f}, {"t4", 0.4f}, {"t3", 0.4f}};
  // Equal titles and names first (shorter title first), then the prefix,
  // then by title length alone (the path-only match has the shorter title).
  EXPECT_EQ(*names, want);
  EXPECT_EQ(s.name_match({"router"}, 2)->size(), 2u);
  EXPECT_TRUE(s.name_match({"%_"}, 10)->empty());
  EXPECT_TRUE(s.name_match({}, 10)->empty());
}

TEST_F(PgStoreTest, VectorsAreScoredHereByCosine) {
  PgStore s("p");
  model::Batch b;
  b.nodes = {pg_node("n", "docs")};
  for (std::uint32_t i = 0; i < 4; ++i) b.chunks.push_back(pg_chunk("n", i, "t" + std::to_string(i), "h"));
  ASSERT_TRUE(s.apply(b));
  for (std::size_t dims : {384u, 768u}) {
    const std::string model = "m" + std::to_string(dims);
    std::vector<float> q(dims), near(dims), far(dims, 0.0f);
    for (std::size_t i = 0; i < dims; ++i) {
      q[i] = std::sin(static_cast<float>(i) + 0.3f);
      near[i] = q[i] + (i % 7 == 0 ? 0.2f : 0.0f);
    }
    far[0] = -1;
    std::vector<graph_store::Embedding> items{{"n#0", "h", near}, {"n#1", "h", q}, {"n#2", "h", far},
                                              {"n#3", "h", std::vector<float>(dims, 0.0f)}};
    ASSERT_TRUE(s.put_embeddings(model, items));
    auto hits = s.vector(model, q, 10);
    ASSERT_TRUE(hits) << hits.error().message;
    ASSERT_EQ(hits->size(), 3u) << dims;  // the zero vector takes no part
    EXPECT_EQ((*hits)[0], (std::pair<std::string, float>{"n#1", 1.0f}));
    EXPECT_EQ((*hits)[1].first, "n#0");
    EXPECT_LT((*hits)[1].second, 1.0f);
    EXPECT_EQ((*hits)[2].first, "n#2");
    EXPECT_EQ(s.vector(model, q, 1)->size(), 1u);
  }
  EXPECT_TRUE(s.vector("m384", std::vector<float>(5, 1.0f), 10)->empty());  // another width
  EXPECT_TRUE(s.vector("nobody", {1, 2}, 10)->empty());
  // A changed chunk loses its vectors, and the next search sees it.
  model::Batch edit;
  edit.chunks = {pg_chunk("n", 1, "t1 again", "h2"), pg_chunk("n", 0, "t0", "h"), pg_chunk("n", 2, "t2", "h"),
                 pg_chunk("n", 3, "t3", "h")};
  ASSERT_TRUE(s.apply(edit));
  auto hits = s.vector("m384", std::vector<float>(384, 1.0f), 10);
  ASSERT_TRUE(hits);
  for (const auto& [id, _] : *hits) EXPECT_NE(id, "n#1");
}

TEST_F(PgStoreTest, TheOpenerChoosesTheDatabaseOnceConnected) {
  rez::testing::TempDir root;
  kg::reset_backend_for_tests();
  auto opened = kg::open_store(root.path(), "p");
  ASSERT_TRUE(opened) << opened.error().message;
  auto again = kg::open_store(root.path(), "p");
  ASSERT_TRUE(again);
  EXPECT_EQ(opened->get(), again->get());
  auto st = (*opened)->stats();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->backend, "postgres");
  db::disconnect();
  auto files = kg::open_store(root.path(), "p");
  ASSERT_FALSE(files);  // no project folder for the file store
}

}  // namespace
}  // namespace rez::pg_store
