/*
 * Runs replay against a real SQLite store in a temporary directory and checks the report, the rows
 * and the warnings. Project holds the store and the graph directory; a test fills that directory
 * through the authored calls or by writing files by hand, replays it, then reads single values
 * back with SQL. The first test replays onto a database that is nearly up to date, then onto an
 * empty one. The second feeds in conflicting and invalid entries.
 */
#include "zid/replay/replay.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "zid/authored/authored.hpp"
#include "zid/graph_files/graph_files.hpp"

namespace rez::replay {
namespace {

namespace fs = std::filesystem;

// Member order matters: db and gf are built from tmp, and s comes last so that the store is
// destroyed before the directory it lives in.
struct Project {
  rez::testing::TempDir tmp;
  fs::path db, gf;
  std::unique_ptr<sqlite_store::GraphStore> s;
  Project() : db(tmp.path() / "index" / "graph.sqlite"), gf(graph_files::graph_dir(tmp.path() / "p1")) { reopen(); }
  // The old store is let go before the same path is opened again, so two stores are not open on it
  // at once.
  void reopen() {
    s.reset();
    s = std::move(sqlite_store::from_opened(std::move(sqlite::open(db, "project").value()), db, "p1").value());
  }
  std::string one(const std::string& sql) {
    return s->with_conn([&](sqlite::Conn& c) {
      auto st = c.prepare(sql);
      auto row = st->step();
      return row && *row ? (st->is_null(0) ? std::string("NULL") : st->text(0)) : std::string("<none>");
    });
  }
};

template <class Body>
Body body(const char* text) {
  // The result is unwrapped unchecked, so the text must be a valid Body.
  return json::read<Body>(text).value();
}

TEST(Replay, FilesRebuildTheDatabaseAndReplayAgainChangesNothing) {
  Project p;
  ASSERT_TRUE(authored::set_node(*p.s, p.gf, body<authored::NodeSet>(R"({"actor":"agent:s1","id":"task:t1","title":"Fix login"})")));
  ASSERT_TRUE(authored::set_node(*p.s, p.gf, body<authored::NodeSet>(R"({"actor":"person:ann","id":"task:t1","locked":true})")));
  ASSERT_TRUE(authored::link(*p.s, p.gf, body<authored::LinkSet>(R"({"actor":"agent:s1","src":"task:t2","rel":"depends_on","dst":"task:zz"})")));
  rez::testing::write_file(p.gf / "nodes" / "concept~3Acache.md", "---\nid: concept:cache\ntitle: 'Cache'\n---\nBody text\n");

  // The authored calls already wrote their node and link to the database, so the handwritten
  // concept is the one change.
  auto r = replay(*p.s, p.gf);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(json::to_json(*r), R"({"nodes":2,"links":1,"unlinks":0,"removes":0,"changed":1,"warnings":[]})");
  EXPECT_EQ(p.one("SELECT source || '|' || summary FROM nodes WHERE id = 'concept:cache'"), "person:unknown|Body text");
  auto again = replay(*p.s, p.gf);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->changed, 0u);

  // With the database files gone, the graph files are the only source: two nodes and one link make
  // three changes, and revision 2 of task:t1 must come from its file.
  for (const auto& e : fs::directory_iterator(p.db.parent_path())) fs::remove(e.path());
  p.reopen();
  auto fresh = replay(*p.s, p.gf);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->changed, 3u);
  EXPECT_EQ(p.one("SELECT rev || '|' || locked FROM nodes WHERE id = 'task:t1'"), "2|1");
  EXPECT_EQ(p.one("SELECT count(*) FROM events WHERE kind = 'graph.replay'"), "1");
}

TEST(Replay, LastWordsWarningsAndSkippedFiles) {
  Project p;
  std::string log;
  log += R"({"op":"link","src":"a:1","rel":"calls","dst":"b:1","by":"agent:s1","at":"t"})" "\n";
  log += R"({"op":"unlink","src":"a:1","rel":"calls","dst":"b:1","by":"agent:s1","at":"t"})" "\n";
  log += R"({"op":"link","src":"a:1","rel":"calls","dst":"b:1","by":"agent:s1","at":"t"})" "\n";
  log += R"({"op":"link","src":"a:1","rel":"nope","dst":"b:1","by":"agent:s1","at":"t"})" "\n";
  log += R"({"op":"link","src":"a:1","rel":"calls","dst":"c:1","by":"scan:x","at":"t"})" "\n";
  log += R"({"op":"remove","id":"task:kept","by":"agent:s1","at":"t"})" "\n";
  log += "not json\n";
  rez::testing::write_file(p.gf / "links.jsonl", log);
  rez::testing::write_file(p.gf / "nodes" / "task~3Akept.md", "---\nid: task:kept\ntitle: K\nsource: agent:s1\n---\n");
  rez::testing::write_file(p.gf / "nodes" / "task~3Abad.md", "---\nid: task:bad\ntitle: K\nstatus: nope\n---\n");
  auto r = replay(*p.s, p.gf);
  ASSERT_TRUE(r) << r.error().message;
  // The counters count log entries, not outcomes: the three b:1 lines add two links and one
  // unlink, and the two rejected links count as well.
  EXPECT_EQ(r->links, 4u);
  EXPECT_EQ(r->unlinks, 1u);
  EXPECT_EQ(r->removes, 1u);
  EXPECT_EQ(r->changed, 2u);
  // Warnings come in the order of the work: unreadable log lines, then node files, then links.
  ASSERT_EQ(r->warnings.size(), 4u);
  EXPECT_EQ(r->warnings[0].substr(0, 23), "links.jsonl line 7: exp");
  EXPECT_EQ(r->warnings[1], "node file of task:bad: a task is todo, doing, blocked, review, done, not 'nope': skipped");
  EXPECT_EQ(r->warnings[2], "link a:1 -[nope]-> b:1: not a link of the registry: skipped");
  EXPECT_EQ(r->warnings[3], "link a:1 -[calls]-> c:1: the actor 'scan:x' is not an agent or a person: skipped");
  EXPECT_EQ(p.one("SELECT removed FROM edges WHERE dst = 'b:1'"), "0");
  // The node file still exists, so the logged remove does not win over it.
  EXPECT_EQ(p.one("SELECT removed FROM nodes WHERE id = 'task:kept'"), "0");
  EXPECT_EQ(entry_key(model::RemoveEntry{"x:1", "a", "t", {}}), std::string("n\x01x:1"));
}

}  // namespace
}  // namespace rez::replay
