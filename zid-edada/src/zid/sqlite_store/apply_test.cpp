/*
 * Runs batches, embeddings and a clear against a real SQLite store file and reads the tables back
 * with plain SQL, so the checks see stored rows rather than what the API reports. Each test builds
 * its own store in a temporary directory, applies a small fixture batch or generated chunks,
 * changes something, and applies again. The chunk tests also write the same chunks one at a time
 * into a second store and compare the two. Several steps build on the rows, locks and triggers
 * left by the steps before them, so their order within a test matters.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/testing/testing.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/sqlite/rows.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

namespace rez::sqlite_store {
namespace {

// Members are destroyed in reverse order, so the store goes before the directory that holds its
// file. Keep tmp declared first.
struct Store {
  rez::testing::TempDir tmp;
  std::unique_ptr<GraphStore> s;
  Store() {
    const fs::path p = tmp.path() / "graph.sqlite";
    s = std::move(from_opened(std::move(sqlite::open(p, "project").value()), p, "p1").value());
  }
  std::string one(const std::string& sql) {
    return s->with_conn([&](Conn& c) {
      auto st = c.prepare(sql);
      auto row = st->step();
      return row && *row ? (st->is_null(0) ? std::string("NULL") : st->text(0)) : std::string("<none>");
    });
  }
  // ASSERT_TRUE needs a function returning void and leaves only this helper: after a failed
  // statement the test is marked as failed, but the calling test goes on.
  void exec(const std::string& sql) {
    ASSERT_TRUE(s->with_conn([&](Conn& c) { return c.exec(sql); }));
  }
};

// Builds a fresh batch on each call, so a test can edit its copy freely. The edge and the chunk
// carry no id: the store derives them, and the tests rely on the chunk becoming "file:src/a.ts#0",
// its node id plus its ord.
model::Batch batch_b() {
  auto b = json::read<model::Batch>(R"J({
    "nodes": [
      {"id":"file:src/a.ts","kind":"file","title":"a.ts","source":"code","updatedAt":"t"},
      {"id":"task:1","kind":"task","title":"T","source":"code","updatedAt":"t"}],
    "edges": [{"from":"file:src/a.ts","rel":"implements","to":"task:1","source":"code"}],
    "chunks": [{"nodeId":"file:src/a.ts","ord":0,"text":"See getUserById()"}]})J");
  // EXPECT is used because ASSERT cannot be placed in a function that returns a value.
  EXPECT_TRUE(b) << b.error().text();
  return *b;
}

// Follows one store through a first scan, an identical scan, and a scan that declares its source
// complete.
TEST(BatchApply, CountsKeepsEmbeddingsAndCompletesASource) {
  Store st;
  auto r = apply(*st.s, batch_b());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::to_json(*r),
            R"({"nodesUpserted":2,"edgesUpserted":1,"chunksUpserted":1,"nodesDeleted":0,"chunksKeptEmbedding":0})");
  // The batch says "code", but the stored actor carries the scan prefix. Reading a node back gives
  // "code" again, as the lookup test shows.
  EXPECT_EQ(st.one("SELECT group_concat(DISTINCT source) FROM nodes"), "scan:code");
  // The indexed text holds the lowercased identifier and also its camel-case parts, so both
  // "getuserbyid" and "user" can find the chunk.
  EXPECT_EQ(st.one("SELECT lex FROM chunks"), "see getuserbyid get user by id");
  // The hash input puts each part's length before it: 13 for "file:src/a.ts", 10 for "implements",
  // 6 for "task:1". Without the lengths, different splits of the same characters would share an
  // id.
  EXPECT_EQ(st.one("SELECT id FROM edges"), "e_" + graph_util::sha256_hex("13:file:src/a.ts10:implements6:task:1"));

  auto again = apply(*st.s, batch_b());
  ASSERT_TRUE(again);
  // The count follows the unchanged chunk hash, not stored vectors: no vector row exists in this
  // test.
  EXPECT_EQ(again->chunks_kept_embedding, 1u);
  EXPECT_EQ(st.one("SELECT max(rev) FROM nodes"), "1");

  // With a person as its source, task:1 is now out of a scan's reach, both for overwriting and for
  // deletion.
  st.exec("UPDATE nodes SET source = 'person:ann' WHERE id = 'task:1'");
  // The batch lists only task:1 and closes the source "code". The file node is not listed, so it
  // counts as gone from that source and is deleted; task:1 is sent with a new title that must not
  // land.
  auto x = json::read<model::Batch>(R"({"nodes":[{"id":"task:1","kind":"task","title":"X","source":"code",)"
                                    R"("updatedAt":"t"}],"completeForSource":"code"})");
  auto done = apply(*st.s, *x);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->nodes_deleted, 1u);
  EXPECT_EQ(st.one("SELECT title FROM nodes WHERE id = 'task:1'"), "T");
  EXPECT_EQ(st.one("SELECT count(*) FROM nodes WHERE id = 'file:src/a.ts'"), "0");
  // The chunk and the edge were never named for deletion; they go along with the file node.
  EXPECT_EQ(st.one("SELECT count(*) FROM chunks"), "0");
  EXPECT_EQ(st.one("SELECT count(*) FROM edges"), "0");
}

// The steps share one store: the lock set midway protects the file node for the rest of the test,
// and the trigger added later stays in force to the end.
TEST(BatchApply, ChunksOfProtectedNodesDeletesAndFailures) {
  Store st;
  ASSERT_TRUE(apply(*st.s, batch_b()));
  // A vector kept through an unchanged hash, dropped with a new one.
  st.exec("INSERT INTO vectors (chunk_id, model, dims, hash, vec) VALUES ('file:src/a.ts#0', 'm', 0, '', x'')");
  auto moved = batch_b();
  // Only the meta changes, so the chunk's hash stays the same and its vector must survive the
  // write.
  moved.chunks[0].meta.set("k", json::Value(1));
  auto r = apply(*st.s, moved);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunks_kept_embedding, 1u);
  EXPECT_EQ(st.one("SELECT count(*) FROM vectors"), "1");
  moved.chunks[0].hash = "new";
  ASSERT_TRUE(apply(*st.s, moved));
  EXPECT_EQ(st.one("SELECT count(*) FROM vectors"), "0");

  // A locked node's chunks are left alone by a scan.
  st.exec("UPDATE nodes SET locked = 1 WHERE id = 'file:src/a.ts'");
  model::Batch other;
  other.chunks.push_back(batch_b().chunks[0]);
  // Both ord and id move, so this would be a new row for the locked node rather than a match with
  // its stored chunk.
  other.chunks[0].ord = 5;
  other.chunks[0].id = "file:src/a.ts#5";
  auto left = apply(*st.s, other);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->chunks_upserted, 0u);
  // Deletes skip protected rows; three-part keys name scan edges.
  model::Batch del;
  // One id is locked and the other does not exist. Neither is an error; both simply add nothing to
  // the deleted count.
  del.delete_nodes = {"file:src/a.ts", "nothing:here"};
  // The key is from, rel and to joined by bars. The edge goes although the node it starts from is
  // locked.
  del.delete_edges = {"file:src/a.ts|implements|task:1"};
  auto d = apply(*st.s, del);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nodes_deleted, 0u);
  EXPECT_EQ(st.one("SELECT count(*) FROM nodes WHERE id = 'file:src/a.ts'"), "1");
  EXPECT_EQ(st.one("SELECT count(*) FROM edges"), "0");

  // A failing step leaves nothing of the batch.
  st.exec("CREATE TRIGGER no_edges BEFORE INSERT ON edges BEGIN SELECT RAISE(ABORT, 'refused'); END");
  model::Batch broken = batch_b();
  // A new task id gives the batch a node that could be stored by itself, so its absence afterwards
  // proves the rollback.
  broken.nodes[1].id = "task:2";
  broken.edges[0].to = "task:2";
  auto bad = apply(*st.s, broken);
  ASSERT_FALSE(bad);
  // The message is the name of the failing step followed by SQLite's own text from the trigger.
  EXPECT_EQ(bad.error().message, "put_edge: refused");
  EXPECT_EQ(st.one("SELECT count(*) FROM nodes WHERE id = 'task:2'"), "0");

  // The trigger is still in place, but an empty batch inserts no edge and so succeeds with all
  // counts at zero.
  EXPECT_EQ(json::to_json(apply(*st.s, model::Batch{}).value()),
            R"({"nodesUpserted":0,"edgesUpserted":0,"chunksUpserted":0,"nodesDeleted":0,"chunksKeptEmbedding":0})");
}

// Chunk rows are written many to a statement; the stored rows, their
// full-text entries and the kept vectors must be what one write per chunk
// gives, around the statement's row count and when one id comes twice.
// Chunk i of seven files: its ord is i, its text the words and i.
model::Chunk numbered_chunk(int i, const std::string& words, const std::string& hash) {
  model::Chunk c;
  // No id is set, so the store derives it: i = 8 gives node "file:f1.ts" and id "file:f1.ts#8",
  // with hash "h8" when the prefix is "h". Seven nodes make the chunks of one node lie scattered
  // through the batch.
  c.node_id = "file:f" + std::to_string(i % 7) + ".ts";
  c.ord = static_cast<std::uint32_t>(i);
  c.text = words + " item" + std::to_string(i);
  c.hash = hash + std::to_string(i);
  return c;
}

TEST(BatchApply, ChunksWrittenTogetherMatchOneByOne) {
  // The sizes lie on and beside multiples of 500. As one duplicate is appended below, 499 sends
  // 500 chunks and 500 sends 501. The minus sign only selects the low parameter limit; the size is
  // its absolute value.
  for (const int count : {1, 2, 499, 500, 501, 1001, 1203, -1203}) {
    SCOPED_TRACE(count);
    Store st;
    if (count < 0)  // a connection that takes 50 parameters to a statement: seven rows at a time
      st.s->with_conn([](Conn& c) { sqlite3_limit(c.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 50); });
    const int n = std::abs(count);
    model::Batch b;
    for (int i = 0; i < n; ++i) b.chunks.push_back(numbered_chunk(i, "readsConfig", "h"));
    // The same id again: the later text is the one kept.
    b.chunks.push_back(b.chunks.front());
    // The hash stays "h0" while the text differs, so the later text must win even when the hashes
    // agree.
    b.chunks.back().text = "latest words";
    auto r = apply(*st.s, b);
    ASSERT_TRUE(r) << r.error().message;
    // The report counts every chunk sent, n + 1, while the table holds n rows because two of them
    // share an id.
    EXPECT_EQ(r->chunks_upserted, static_cast<std::uint64_t>(n) + 1);
    EXPECT_EQ(st.one("SELECT count(*) FROM chunks"), std::to_string(n));
    // Chunk 0 lost "readsConfig" to "latest words", so one match fewer than the row count; an old
    // index entry left behind would show here as n.
    EXPECT_EQ(st.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'config'"), std::to_string(n - 1));
    EXPECT_EQ(st.one("SELECT text FROM chunks WHERE id = 'file:f0.ts#0'"), "latest words");
    // The reference store: the same chunks in the same order, each through its own put_chunk call.
    Store single;
    for (const model::Chunk& c : b.chunks)
      ASSERT_TRUE(single.s->with_conn([&](Conn& conn) { return sqlite::put_chunk(conn, c); }));
    // Rows are compared in id order and without their rowids, so the two ways of writing may
    // number rows differently.
    const std::string rows =
        "SELECT group_concat(id || '|' || node_id || '|' || ord || '|' || text || '|' || hash || '|' || meta || '|' || "
        "lex, ';') FROM (SELECT * FROM chunks ORDER BY id)";
    EXPECT_EQ(st.one(rows), single.one(rows));
    const std::string found = "SELECT group_concat(id) FROM (SELECT chunks.id FROM chunks_fts JOIN chunks ON chunks.rowid = "
                              "chunks_fts.rowid WHERE chunks_fts MATCH 'item OR latest' ORDER BY chunks.id)";
    EXPECT_EQ(st.one(found), single.one(found));
    // FTS5 runs this check as an insert into the table's own name. It raises an error when the
    // index is inconsistent, which exec turns into a test failure.
    st.exec("INSERT INTO chunks_fts (chunks_fts) VALUES ('integrity-check')");
  }

  // Stored chunks sent again with new texts under their ids, nodes and ords
  // are rewritten in place, as one by one; a chunk sent twice keeps its
  // later text, and a chunk that changes its ord goes the upsert's way.
  for (const int count : {1, 2, 501, -1203}) {
    SCOPED_TRACE("rewritten " + std::to_string(count));
    Store st, single;
    if (count < 0)
      st.s->with_conn([](Conn& c) { sqlite3_limit(c.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 50); });
    const int n = std::abs(count);
    // Both batches give the same ids, but "again" has new texts and hashes, so each stored row
    // must be rewritten along with its full-text entry.
    model::Batch first, again;
    for (int i = 0; i < n; ++i) {
      first.chunks.push_back(numbered_chunk(i, "oldWords", "h"));
      again.chunks.push_back(numbered_chunk(i, "readsConfig", "g"));
    }
    again.chunks.push_back(again.chunks.front());
    again.chunks.back().text = "latest words";
    again.chunks.back().hash = "later";
    if (n > 1) {
      // The id is fixed before the ord moves. Left empty, it would be derived from ord 9999 and
      // name a new row instead of changing the stored one.
      again.chunks[1].id = model::chunk_id(again.chunks[1].node_id, 1);
      again.chunks[1].ord = 9999;
    }
    ASSERT_TRUE(apply(*st.s, first));
    auto r = apply(*st.s, again);
    ASSERT_TRUE(r) << r.error().message;
    // The reference store replays both batches in full, so its rows pass through the same old
    // texts first.
    for (const model::Batch* b : {&first, &again})
      for (const model::Chunk& c : b->chunks)
        ASSERT_TRUE(single.s->with_conn([&](Conn& conn) { return sqlite::put_chunk(conn, c); }));
    const std::string rows =
        "SELECT group_concat(id || '|' || node_id || '|' || ord || '|' || text || '|' || hash || '|' || meta || '|' || "
        "lex, ';') FROM (SELECT * FROM chunks ORDER BY id)";
    EXPECT_EQ(st.one(rows), single.one(rows));
    EXPECT_EQ(st.one("SELECT text FROM chunks WHERE id = 'file:f0.ts#0'"), "latest words");
    // A rewrite must take the old words out of the index as well as add the new ones.
    EXPECT_EQ(st.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'oldwords'"), "0");
    EXPECT_EQ(st.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'config'"), std::to_string(n - 1));
    // INDEXED BY makes SQLite use chunks_node or fail, so the row is found only if that index was
    // updated with the new ord.
    if (n > 1)
      EXPECT_EQ(st.one("SELECT id FROM chunks INDEXED BY chunks_node WHERE node_id = 'file:f1.ts' AND ord = 9999"),
                "file:f1.ts#1");
    st.exec("INSERT INTO chunks_fts (chunks_fts) VALUES ('integrity-check')");
    EXPECT_EQ(st.one("PRAGMA integrity_check"), "ok");
  }

  // A chunk id stored under one node and sent under another moves with its
  // vectors: the later group of the old node no longer finds it as stale.
  Store st;
  model::Batch first;
  first.chunks.push_back(model::Chunk{});
  first.chunks[0].id = "shared";
  first.chunks[0].node_id = "file:b.ts";
  first.chunks[0].text = "old words";
  first.chunks[0].hash = "h";
  ASSERT_TRUE(apply(*st.s, first));
  st.exec("INSERT INTO vectors (chunk_id, model, dims, hash, vec) VALUES ('shared', 'm', 0, '', x'')");
  // The order matters: the shared chunk comes first under file:a.ts, and then a different chunk
  // arrives for file:b.ts, its former owner.
  model::Batch moved;
  moved.chunks.push_back(first.chunks[0]);
  moved.chunks[0].node_id = "file:a.ts";
  moved.chunks.push_back(model::Chunk{});
  moved.chunks[1].node_id = "file:b.ts";
  moved.chunks[1].text = "other words";
  auto r = apply(*st.s, moved);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(st.one("SELECT node_id || '|' || text FROM chunks WHERE id = 'shared'"), "file:a.ts|old words");
  // The hash "h" did not change, so the move to another node keeps the vector.
  EXPECT_EQ(st.one("SELECT count(*) FROM vectors WHERE chunk_id = 'shared'"), "1");
  EXPECT_EQ(st.one("SELECT count(*) FROM chunks"), "2");

  // A refused chunk write fails the batch with the chunk context and leaves nothing.
  st.exec("CREATE TRIGGER no_chunks BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  model::Batch more;
  // The nodes would be accepted without the chunks, so finding no task node below shows that the
  // whole batch was rolled back.
  for (int i = 0; i < 3; ++i) {
    more.nodes.push_back(model::Node{});
    more.nodes.back().id = "task:" + std::to_string(i);
    more.nodes.back().kind = "task";
    more.nodes.back().source = "code";
    more.nodes.back().updated_at = "t";
    more.chunks.push_back(model::Chunk{});
    more.chunks.back().node_id = more.nodes.back().id;
    more.chunks.back().text = "words";
  }
  auto bad = apply(*st.s, more);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "put_chunk: refused");
  EXPECT_EQ(st.one("SELECT count(*) FROM nodes WHERE kind = 'task'"), "0");
  EXPECT_EQ(st.one("SELECT count(*) FROM chunks"), "2");
}

TEST(BatchApply, ARescanWritesOnlyWhatChanged) {
  // Each case changes one thing in batch B and sends it again over B as
  // stored: the change lands, and B sent unchanged writes no row at all.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(model::Batch&);
    const char* read;
    const char* want;
    bool settles = true;  // sent again as it is, it writes nothing
  };
  // The first three rows fix the rule for rev: a new title under the same hash leaves it at 1,
  // while a new hash raises it to 2.
  const Case cases[] = {
      {"nothing", [](model::Batch&) {}, "SELECT title || '|' || rev FROM nodes WHERE id = 'task:1'", "T|1"},
      {"a title under the same hash", [](model::Batch& b) { b.nodes[1].title = "T2"; },
       "SELECT title || '|' || rev FROM nodes WHERE id = 'task:1'", "T2|1"},
      {"a new hash", [](model::Batch& b) { b.nodes[1].hash = "h2"; },
       "SELECT title || '|' || rev FROM nodes WHERE id = 'task:1'", "T|2"},
      {"a status", [](model::Batch& b) { b.nodes[1].status = "open"; }, "SELECT status FROM nodes WHERE id = 'task:1'",
       "open"},
      {"props", [](model::Batch& b) { b.nodes[1].props.set("k", json::Value(1)); },
       "SELECT props FROM nodes WHERE id = 'task:1'", R"({"k":1})"},
      {"an updatedAt", [](model::Batch& b) { b.nodes[1].updated_at = "t2"; },
       "SELECT updated_at FROM nodes WHERE id = 'task:1'", "t2"},
      {"a validTo", [](model::Batch& b) { b.nodes[0].valid_to = "v"; },
       "SELECT valid_to FROM nodes WHERE id = 'file:src/a.ts'", "v"},
      {"a link's weight", [](model::Batch& b) { b.edges[0].weight = 0.5f; },
       "SELECT weight || '|' || (updated_at != 'then') FROM edges", "0.5|1"},
      {"a link's props", [](model::Batch& b) { b.edges[0].props.set("ambiguous", json::Value(true)); },
       "SELECT props || '|' || (updated_at != 'then') FROM edges", R"({"ambiguous":true}|1)"},
      {"a link's validFrom", [](model::Batch& b) { b.edges[0].valid_from = "v"; },
       "SELECT valid_from || '|' || (updated_at != 'then') FROM edges", "v|1"},
      {"a chunk's meta under the same hash", [](model::Batch& b) { b.chunks[0].meta.set("k", json::Value(2)); },
       "SELECT meta || '|' || ord FROM chunks", R"({"k":2}|0)"},
      // An ord moves under a chunk's own id (the default id would move with it).
      {"a chunk's ord under the same hash",
       [](model::Batch& b) {
         b.chunks[0].id = "file:src/a.ts#0";
         b.chunks[0].ord = 4;
       },
       "SELECT meta || '|' || ord FROM chunks", "{}|4"},
      // The same chunk twice: the first moves it, the second moves it back.
      {"a chunk sent twice",
       [](model::Batch& b) {
         b.chunks[0].id = "file:src/a.ts#0";
         // The copy is taken before the next line, so the batch holds ord 4 and then ord 0. The
         // stored ord is 0 each time the batch begins, so it moves away and back on every send and
         // never settles.
         b.chunks.push_back(b.chunks[0]);
         b.chunks[0].ord = 4;
       },
       "SELECT meta || '|' || ord FROM chunks", "{}|0", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Store st;
    ASSERT_TRUE(apply(*st.s, batch_b()));
    // Marks the stored edge with a known time. In the edge cases, updated_at != 'then' yields 1
    // only if the edge row was really rewritten.
    st.exec("UPDATE edges SET updated_at = 'then'");
    st.exec("INSERT INTO vectors (chunk_id, model, dims, hash, vec) VALUES ('file:src/a.ts#0', 'm', 0, '', x'')");
    // SQLite counts rows inserted, updated or deleted per connection since it was opened, so the
    // number must be read on the store's own connection.
    const auto changes = [&] { return st.s->with_conn([](Conn& c) { return sqlite3_total_changes(c.raw()); }); };
    const int before = changes();
    model::Batch b = batch_b();
    k.change(b);
    auto r = apply(*st.s, b);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(st.one(k.read), k.want);
    // No case touches a chunk's hash, so each chunk sent counts as kept: 2 for the case that sends
    // one twice, otherwise 1.
    EXPECT_EQ(r->chunks_kept_embedding, b.chunks.size());
    EXPECT_EQ(st.one("SELECT count(*) FROM vectors"), "1");
    if (std::string_view(k.name) == "nothing") {
      EXPECT_EQ(changes(), before);
      EXPECT_EQ(st.one("SELECT updated_at FROM edges"), "then");
    } else {
      EXPECT_GT(changes(), before);
    }
    // Sent once more as it now is, it writes nothing.
    const int settled = changes();
    ASSERT_TRUE(apply(*st.s, b));
    if (k.settles) EXPECT_EQ(changes(), settled);
    EXPECT_EQ(st.one(k.read), k.want);
    st.exec("INSERT INTO chunks_fts (chunks_fts) VALUES ('integrity-check')");
  }
}

TEST(StoreOps, EmbeddingsClearAndLookups) {
  Store st;
  ASSERT_TRUE(apply(*st.s, batch_b()));
  // Two embeddings for the same chunk, the first under a hash the chunk does not have; the row
  // read back is the second one.
  ASSERT_TRUE(put_embeddings(*st.s, "m", {{"file:src/a.ts#0", "stale", {1.0f}}, {"file:src/a.ts#0", "", {1.0f, 2.0f}}}));
  // Two floats take 8 bytes, low byte first: 1.0 is 0x3F800000 and reads 0000803F, 2.0 is
  // 0x40000000 and reads 00000040.
  EXPECT_EQ(st.one("SELECT dims || '|' || length(vec) || '|' || hex(vec) FROM vectors"), "2|8|0000803F00000040");
  auto n = node(*st.s, "task:1");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->source, "code");
  auto many = nodes(*st.s, {"task:1", "none:1", "task:1"});
  ASSERT_TRUE(many);
  // The unknown id is dropped and the repeated one answered twice, so three ids give two nodes.
  EXPECT_EQ(many->size(), 2u);
  st.exec("INSERT INTO events (at, actor, kind) VALUES ('t', 'a', 'k')");
  // Clearing empties the graph tables but leaves the event log and the store's scope entry.
  ASSERT_TRUE(clear(*st.s));
  EXPECT_EQ(st.one("SELECT (SELECT count(*) FROM nodes) + (SELECT count(*) FROM chunks) + (SELECT count(*) FROM vectors)"), "0");
  EXPECT_EQ(st.one("SELECT count(*) FROM events"), "1");
  EXPECT_EQ(st.one("SELECT value FROM meta WHERE key = 'scope'"), "project");
  // The damage text is recognized in any letter case, while a full disk does not count as damage.
  // A recognized report leaves the store's path marked as suspect.
  EXPECT_TRUE(report_damage(*st.s, "Database Disk Image Is Malformed"));
  EXPECT_TRUE(report_damage(*st.s, "database disk image is malformed"));
  EXPECT_FALSE(report_damage(*st.s, "database or disk is full"));
  EXPECT_TRUE(sqlite::is_suspect(st.s->path()));
}

}  // namespace
}  // namespace rez::sqlite_store
