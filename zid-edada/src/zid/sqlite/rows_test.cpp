/*
 * Runs the single-row writes and reads against a real database file and checks the outcome mostly
 * through raw SQL, so a mistake shared by a write and its matching read would still show. Each
 * test opens a database of its own, and no rows pass from one test to another. Within a test the
 * steps build on each other: the revisions, sources and removed flags asserted late depend on the
 * writes before them, so a step cannot be moved or dropped alone.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/graph_util/graph_util.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::sqlite {
namespace {

// tmp is declared before z because members are destroyed in reverse order: the connection closes
// before its folder is deleted.
struct Db {
  rez::testing::TempDir tmp;
  ZavavAb z;
  Db() : z(std::move(open(tmp.path() / "g.sqlite", "project").value())) {}
  Conn& c() { return z.conn(); }
  std::string one(const std::string& sql) {
    auto st = c().prepare(sql);
    auto row = st->step();
    return row && *row ? st->text(0) : std::string("<none>");
  }
};

// The kind follows from the id, so "task:1" gives "task". The default source has no colon; the row
// stores it as "scan:code".
model::Node node(std::string id, std::string hash, std::string source = "code") {
  model::Node n;
  n.id = std::move(id);
  n.kind = std::string(model::kind_of(n.id));
  n.title = "T";
  n.source = std::move(source);
  n.hash = std::move(hash);
  n.updated_at = "t";
  return n;
}

// The id stays empty and the weight keeps its default, as put_edge derives the row id from the two
// ends and the relation.
model::Edge edge(std::string from, std::string rel, std::string to, std::string source) {
  model::Edge e;
  e.from = std::move(from);
  e.rel = std::move(rel);
  e.to = std::move(to);
  e.source = std::move(source);
  return e;
}

TEST(GraphRows, ScanUpsertsRespectAuthoredRowsAndRevisions) {
  Db db;
  ASSERT_TRUE(put_node(db.c(), node("task:1", "h1")));
  ASSERT_TRUE(put_node(db.c(), node("task:1", "h1")));
  // The second put carried the same hash, so the revision is still 1; source and created_by follow
  // it in the joined text. Only the changed hash "h2" below raises it to 2.
  EXPECT_EQ(db.one("SELECT rev || source || created_by FROM nodes WHERE id = 'task:1'"), "1scan:codescan:code");
  ASSERT_TRUE(put_node(db.c(), node("task:1", "h2")));
  EXPECT_EQ(db.one("SELECT rev FROM nodes WHERE id = 'task:1'"), "2");

  AuthoredNodeWrite w;
  w.node = node("task:1", "h3");
  w.node.title = "Person's";
  // The blanks around the actor are trimmed before it is stored, and an actor of blanks alone is
  // refused at the end of this test.
  w.actor = " person:ann ";
  // An authored write takes its revision from the caller: the row goes from 2 to 7, not to 3.
  // created_by still names the scan that first made the row.
  w.rev = 7;
  ASSERT_TRUE(put_authored_node(db.c(), w));
  EXPECT_EQ(db.one("SELECT title || '|' || source || '|' || created_by || '|' || rev || '|' || ifnull(confidence, 'none') FROM nodes"),
            "Person's|person:ann|scan:code|7|none");
  model::Node scan = node("task:1", "h4");
  scan.title = "Scan";
  // The scan's put succeeds although it changes nothing: an authored row is passed over, not
  // reported as an error.
  ASSERT_TRUE(put_node(db.c(), scan));
  EXPECT_EQ(db.one("SELECT title FROM nodes"), "Person's");

  auto stored = get_node(db.c(), "task:1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->rev, 7);
  EXPECT_EQ((*stored)->created_by, "scan:code");
  EXPECT_FALSE(get_node(db.c(), "task:none").value());
  AuthoredNodeWrite nobody = w;
  nobody.actor = "  ";
  EXPECT_EQ(put_authored_node(db.c(), nobody).error().message, "an actor cannot be empty");
}

// A scan that changes a node's values but not its kind, status or source
// rewrites the row alone: the two indexes keep their pages. The lock and the
// revision rules hold as for the upsert, and a changed key is indexed anew.
TEST(GraphRows, ARescanUnderTheSameKeysWritesOnlyTheRowsPage) {
  Db db;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(put_node(db.c(), node("task:" + std::to_string(i), "h1")));
  int frames = 0;
  // SQLite calls the hook after a commit with the number of pages then in the write-ahead log. The
  // lambda stores that number and returns SQLITE_OK through the comma operator.
  sqlite3_wal_hook(
      db.c().raw(), [](void* to, sqlite3*, const char*, int n) { return *static_cast<int*>(to) = n, SQLITE_OK; },
      &frames);
  // Emptying the log first makes the count cover the next transaction alone.
  ASSERT_TRUE(db.c().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  // One transaction gives one commit, in which a page changed five times is logged once.
  ASSERT_TRUE(db.c().exec("BEGIN IMMEDIATE"));
  for (int i = 0; i < 5; ++i) {
    model::Node n = node("task:" + std::to_string(i), "h2");
    n.title = "T2";
    ASSERT_TRUE(put_node(db.c(), n));
  }
  ASSERT_TRUE(db.c().exec("COMMIT"));
  EXPECT_EQ(frames, 1);  // the table's one page; the upsert wrote both index pages too
  EXPECT_EQ(db.one("SELECT group_concat(title || rev, ',') FROM nodes"), "T22,T22,T22,T22,T22");

  ASSERT_TRUE(db.c().exec("UPDATE nodes SET locked = 1 WHERE id = 'task:0'"));
  model::Node locked = node("task:0", "h3");
  locked.title = "Scan";
  ASSERT_TRUE(put_node(db.c(), locked));
  // "T22h2" is title T2, revision 2 and hash h2: the locked row took nothing from the put.
  EXPECT_EQ(db.one("SELECT title || rev || hash FROM nodes WHERE id = 'task:0'"), "T22h2");

  model::Node opened = node("task:1", "h2");
  opened.title = "T2";
  opened.status = "open";
  // The hash is unchanged, so the revision stays 2, yet the new status is written. INDEXED BY
  // forces the following read through the index, where a stale entry would show.
  ASSERT_TRUE(put_node(db.c(), opened));
  EXPECT_EQ(db.one("SELECT group_concat(id) FROM nodes INDEXED BY nodes_kind WHERE kind = 'task' AND status = 'open'"),
            "task:1");
  EXPECT_EQ(db.one("SELECT rev FROM nodes WHERE id = 'task:1'"), "2");
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
}

// The source a read of that one column gives, as a node row holds it.
std::string node_row_from_first(Db& db, const char* select) {
  auto st = db.c().prepare(select);
  auto row = st->step();
  return row && *row ? node_row_from(*st).source : std::string("<none>");
}

// A node row is read by its columns' names, whatever their order, with the
// columns a read leaves out taken as empty.
TEST(GraphRows, NodeRowsAreReadByColumnName) {
  Db db;
  model::Node n = node("task:7", "h");
  n.family = "work";
  n.summary = "S";
  n.status = "open";
  n.origin = json::Value(json::Object{{"path", json::Value("a.md")}});
  ASSERT_TRUE(put_node(db.c(), n));
  struct Case {
    const char* select;
    bool whole;  // every column of the row is in the read
  } cases[] = {
      {"SELECT id, kind, family, title, summary, status, source, locator, updated_at FROM nodes", true},
      {"SELECT updated_at, locator, source, status, summary, title, family, kind, id, removed FROM nodes", true},
      {"SELECT * FROM nodes", true},
      {"SELECT 'x' AS other, id, kind, title FROM nodes", false},
  };
  // The stored value is "scan:code", but a node row gives it without the prefix.
  const std::string source = node_row_from_first(db, "SELECT source FROM nodes");
  ASSERT_EQ(source, "code");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.select);
    auto st = db.c().prepare(k.select);
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    const model::NodeRow r = node_row_from(*st);
    EXPECT_EQ(r.id, "task:7");
    EXPECT_EQ(r.kind, "task");
    EXPECT_EQ(r.title, "T");
    EXPECT_EQ(r.family, k.whole ? "work" : "");
    EXPECT_EQ(r.summary, k.whole ? "S" : "");
    // A status column left out of the read gives no value at all, while the other text columns
    // give an empty string.
    EXPECT_EQ(r.status, k.whole ? std::optional<std::string>("open") : std::nullopt);
    EXPECT_EQ(r.source, k.whole ? source : "");
    EXPECT_EQ(r.updated_at, k.whole ? "t" : "");
    if (k.whole) {
      ASSERT_TRUE(r.origin.is_object());
      EXPECT_EQ(json::write(r.origin), json::write(n.origin));
    } else {
      EXPECT_FALSE(r.origin.is_object());
    }
  }
}

TEST(GraphRows, EdgesChunksTombstonesAndEvents) {
  Db db;
  // Each part is preceded by its length, 13, 10 and 6 here, so that "ab" + "c" and "a" + "bc"
  // cannot give the same id.
  EXPECT_EQ(edge_id("file:src/a.ts", "implements", "task:1"),
            "e_" + graph_util::sha256_hex("13:file:src/a.ts10:implements6:task:1"));
  ASSERT_TRUE(put_edge(db.c(), edge("a:1", "calls", "b:1", "code")));
  model::Edge again = edge("a:1", "calls", "b:1", "code");
  // The id sent with an edge is ignored: the second put finds the row by its ends and relation and
  // changes its weight.
  again.id = "other";
  again.weight = 0.5f;
  ASSERT_TRUE(put_edge(db.c(), again));
  EXPECT_EQ(db.one("SELECT count(*) || '|' || weight || '|' || (id = '" + edge_id("a:1", "calls", "b:1") + "') FROM edges"),
            "1|0.5|1");

  model::Chunk ch;
  ch.node_id = "file:a";
  ch.ord = 3;
  ch.text = "See getUserById()";
  ASSERT_TRUE(put_chunk(db.c(), ch));
  // With no id given, the node and ord make "file:a#3". The indexed text holds the lowercased
  // identifier and also its separate words, so a search for either finds it.
  EXPECT_EQ(db.one("SELECT id || '|' || lex FROM chunks"), "file:a#3|see getuserbyid get user by id");
  ch.text = "other words";
  ASSERT_TRUE(put_chunk(db.c(), ch));
  EXPECT_EQ(db.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '\"user\"'"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '\"words\"'"), "1");

  // Removing an edge that was never stored inserts a row already marked removed, and returns true.
  // The second call finds it removed and returns false.
  EXPECT_TRUE(tombstone_edge(db.c(), "x:1", "calls", "y:1", "agent:s1", std::nullopt, 1).value());
  EXPECT_FALSE(tombstone_edge(db.c(), "x:1", "calls", "y:1", "agent:s1", std::nullopt, 2).value());
  EXPECT_EQ(db.one("SELECT weight || props || removed FROM edges WHERE src = 'x:1'"), "1.0{}1");

  // A node with chunks, vectors, an agent's edge and a scanner's edge.
  ASSERT_TRUE(put_node(db.c(), node("file:a", "h")));
  ASSERT_TRUE(db.c().exec("INSERT INTO vectors (chunk_id, model, dims, vec) VALUES ('file:a#3', 'm', 0, x'')"));
  AuthoredEdgeWrite ae;
  ae.edge = edge("file:a", "mentions", "b:1", "x");
  ae.actor = "agent:s1";
  ASSERT_TRUE(put_authored_edge(db.c(), ae));
  EXPECT_EQ(db.one("SELECT confidence FROM edges WHERE rel = 'mentions'"), "0.7");
  ASSERT_TRUE(put_edge(db.c(), edge("file:a", "imports", "b:1", "code")));
  // The node row stays as a tombstone while its chunks and vectors are deleted. The agent's edge
  // is marked removed at revision 2 ("12"); the scanner's edge is left live at revision 1 ("01").
  ASSERT_TRUE(tombstone_node(db.c(), "file:a", "person:ann", std::string("gone"), 2));
  EXPECT_EQ(db.one("SELECT count(*) FROM chunks"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM vectors"), "0");
  EXPECT_EQ(db.one("SELECT removed || rev FROM edges WHERE rel = 'mentions'"), "12");
  EXPECT_EQ(db.one("SELECT removed || rev FROM edges WHERE rel = 'imports'"), "01");
  EXPECT_EQ(db.one("SELECT removed || via || rev FROM nodes WHERE id = 'file:a'"), "1gone2");
  // Re-linked after removal, it starts over.
  ae.actor = "agent:s2";
  ae.rev = 3;
  ASSERT_TRUE(put_authored_edge(db.c(), ae));
  // The text reads as removed 0, creator agent:s2, confidence 0.7: the revived edge forgets its
  // first creator.
  EXPECT_EQ(db.one("SELECT removed || created_by || confidence FROM edges WHERE rel = 'mentions'"), "0agent:s20.7");

  const auto first = append_event(db.c(), "doz-irodaz", "graph.replay", "", json::Value());
  const auto second = append_event(db.c(), "doz-irodaz", "graph.replay", "", json::Value());
  ASSERT_TRUE(first && second);
  EXPECT_LT(*first, *second);
}

}  // namespace
}  // namespace rez::sqlite
