/*
 * Runs the store's read side against real SQLite files in temporary directories. One small batch
 * goes through apply, and the tests then check what the list, search, vector, stats and presence
 * reads answer from it. Expected values depend on state left by earlier calls, such as the
 * embedding cursor, the stored vectors and the index metadata, so the order of statements within a
 * test matters. The last test covers the read-ahead, both called directly and through its
 * background queue.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::sqlite_store {
namespace {

// Members are destroyed in reverse order, so s closes its database before tmp goes. Keep tmp
// declared first.
struct ReadsStore {
  rez::testing::TempDir tmp;
  std::unique_ptr<GraphStore> s;
  ReadsStore() {
    const fs::path p = tmp.path() / "graph.sqlite";
    s = std::move(from_opened(std::move(sqlite::open(p, "project").value()), p, "p1").value());
  }
  void exec(const std::string& sql) { ASSERT_TRUE(s->with_conn([&](Conn& c) { return c.exec(sql); })) << sql; }
};

// Nodes are listed out of id order and use both "code" and "scan:code", so sorting and source
// folding show in the answers. Chunks carry no id: it is built from node and ord, so task:1 with
// ord 1 is read back as "task:1#1".
model::Batch reads_batch() {
  return json::read<model::Batch>(R"J({
    "nodes": [
      {"id":"symbol:getUserById","kind":"symbol","title":"getUserById","source":"code","updatedAt":"t","props":{"path":"src/users.ts"}},
      {"id":"task:1","kind":"task","title":"Fix users","source":"scan:code","updatedAt":"t"},
      {"id":"file:src/users.ts","kind":"file","title":"Users.ts","source":"code","updatedAt":"t","props":{"name":7}}],
    "edges": [{"from":"task:1","rel":"implemented_in","to":"symbol:getUserById","source":"code","props":{"ambiguous":true,"confidence":"inferred"}}],
    "chunks": [{"nodeId":"symbol:getUserById","ord":0,"text":"function getUserById(id)","hash":"h0"},
               {"nodeId":"task:1","ord":0,"text":"users are slow","hash":"h1"},
               {"nodeId":"task:1","ord":1,"text":"nothing here","hash":"h2"}]})J").value();
}

TEST(StoreReads, ListsRanksAndGraphReads) {
  ReadsStore st;
  ASSERT_TRUE(st.s->apply(reads_batch()));
  EXPECT_EQ(st.s->node_ids().value(), (std::vector<std::string>{"file:src/users.ts", "symbol:getUserById", "task:1"}));
  // The node written as "scan:code" counts under "code" too, which makes three, and either
  // spelling may be used to ask.
  EXPECT_EQ(st.s->nodes_of_source("code").value().size(), 3u);
  EXPECT_EQ(st.s->nodes_of_source("scan:code").value()[0].source, "code");
  // The answer follows the request: the unknown id is skipped and the repeated one comes back
  // twice, so four ids give three chunks.
  auto chunks = st.s->chunks({"task:1#1", "none", "task:1#0", "task:1#1"}).value();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].id, "task:1#0");
  EXPECT_EQ(st.s->chunks_of("task:1").value().size(), 2u);
  EXPECT_EQ(st.s->all_chunks_lite().value().size(), 3u);
  auto snap = st.s->snapshot().value();
  EXPECT_EQ(snap.nodes.size(), 3u);
  ASSERT_EQ(snap.edges.size(), 1u);
  EXPECT_EQ(snap.edges[0].id, "task:1|implemented_in|symbol:getUserById");

  // Tokens are lowercased, and a camel-case name gives the whole word followed by its parts.
  EXPECT_EQ(fts_query("find getUserById"), "\"find\" OR \"getuserbyid\" OR \"get\" OR \"user\" OR \"by\" OR \"id\"");
  // Single letters make no token, so there is no MATCH expression at all, and lexical below
  // answers empty rather than failing.
  EXPECT_FALSE(fts_query("a b c"));
  auto lex = st.s->lexical("user", 10).value();
  ASSERT_FALSE(lex.empty());
  EXPECT_EQ(lex[0].first, "symbol:getUserById#0");
  EXPECT_TRUE(st.s->lexical("a b", 10).value().empty());

  // Matching ignores case, and the numeric "name" prop on the file node must not break the read.
  // Both nodes score 1.0, and the tie comes out in id order.
  auto names = st.s->name_match({"getuserbyid", "users.ts"}, 10).value();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], (std::pair<std::string, float>{"file:src/users.ts", 1.0f}));
  EXPECT_EQ(names[1], (std::pair<std::string, float>{"symbol:getUserById", 1.0f}));
  // A token at the start of the text scores 0.7. Inside the text it scores 0.4, but a short one
  // counts for nothing there: "pars" matches within "myparser", "par" does not.
  EXPECT_FLOAT_EQ(name_score(std::string("parser"), {"par"}), 0.7f);
  EXPECT_FLOAT_EQ(name_score(std::string("myparser"), {"pars"}), 0.4f);
  EXPECT_FLOAT_EQ(name_score(std::string("myparser"), {"par"}), 0.0f);

  EXPECT_EQ(st.s->edge_ambiguous("task:1", "implemented_in", "symbol:getUserById").value(), std::optional<bool>(true));
  // An edge that does not exist gives nullopt, which is distinct from an existing edge whose flag
  // is false.
  EXPECT_EQ(st.s->edge_ambiguous("task:1", "calls", "symbol:getUserById").value(), std::nullopt);
  EXPECT_EQ(st.s->edge_confidence("task:1", "implemented_in", "symbol:getUserById").value(),
            std::optional<std::optional<std::string>>(std::string("inferred")));
  EXPECT_FALSE(st.s->node_row("none:1").value());
}

TEST(StoreReads, VectorsCursorsStatsAndPresence) {
  ReadsStore st;
  ASSERT_TRUE(st.s->apply(reads_batch()));
  // A cursor moves on between calls even though nothing gets embedded: with three chunks and a
  // limit of 2, the calls give 2, then the remaining 1, then start over with 2.
  auto first = st.s->chunks_missing_embedding("m", 2).value();
  auto second = st.s->chunks_missing_embedding("m", 2).value();
  auto third = st.s->chunks_missing_embedding("m", 2).value();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_EQ(third.size(), 2u);
  // The third vector has four dimensions where the query below has three. It stays in the hits
  // with score 0 and ranks last, while task:1#0 leads with a cosine of about 0.995.
  ASSERT_TRUE(st.s->put_embeddings("m", {{"task:1#0", "h1", {1, 0, 0}}, {"task:1#1", "h2", {0, 1, 0}},
                                         {"symbol:getUserById#0", "h0", {1, 1, 0, 0}}}));
  auto hits = st.s->vector("m", {1, 0.1f, 0}, 10).value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].first, "task:1#0");
  EXPECT_EQ(hits[2].first, "symbol:getUserById#0");
  EXPECT_FLOAT_EQ(hits[2].second, 0.0f);
  // A query of zero length has no direction to compare, so it yields no hits instead of dividing
  // by zero.
  EXPECT_TRUE(st.s->vector("m", {0, 0, 0}, 10).value().empty());

  // Three vectors are stored, yet embedded is 0 because the metadata names no model so far. Once
  // put_meta sets "m" they count, so a stats answer kept from before that write must not be served
  // again.
  auto s0 = st.s->stats().value();
  EXPECT_EQ(s0.embedded, 0u);
  EXPECT_EQ(s0.vectors, "none");
  EXPECT_EQ(json::to_json(s0.per_source), R"({"code":3})");
  model::IndexMeta m = st.s->meta().value();
  EXPECT_EQ(m.project_id, "p1");
  m.model = "m";
  ASSERT_TRUE(st.s->put_meta(m));
  auto s1 = st.s->stats().value();
  EXPECT_EQ(s1.embedded, 3u);
  EXPECT_EQ(s1.vectors, "brute");
  EXPECT_EQ(s1.backend, "sqlite");
  EXPECT_GT(s1.bytes, 0u);
  EXPECT_TRUE(st.s->presence("m").value().vectors);
  EXPECT_FALSE(st.s->presence("other").value().vectors);
  EXPECT_TRUE(st.s->presence("other").value().chunks);
}

}  // namespace
}  // namespace rez::sqlite_store

namespace rez::sqlite_store {
namespace {

TEST(StoreWarm, ReadAheadLogsAndTheQueueStaysBounded) {
  rez::testing::TempDir tmp;
  const fs::path p = tmp.path() / "graph.sqlite";
  auto s = std::move(from_opened(std::move(sqlite::open(p, "project").value()), p, "p1").value());
  ::testing::internal::CaptureStderr();
  read_ahead(p, "p1");
  const std::string line = ::testing::internal::GetCapturedStderr();
  // The fields are matched as one run of text, so their order in the log line is part of the
  // check.
  EXPECT_NE(line.find(R"("msg":"graph pages a search reads first were read ahead","project":"p1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("nodes":0)"), std::string::npos) << line;
  schedule_warm(*s);
  schedule_warm(*s);
  // Queueing the same store twice may leave one entry at most. It can already be 0 if a worker has
  // taken it.
  EXPECT_LE(warm_waiting(), 1u);
  // Polls for about a second at most, so a stuck worker fails the test instead of hanging it.
  for (int k = 0; k < 100 && warm_waiting() > 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(warm_waiting(), 0u);
}

}  // namespace
}  // namespace rez::sqlite_store
