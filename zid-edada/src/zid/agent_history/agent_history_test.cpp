/*
 * Runs ingest against a real SQLite file in a temporary directory: batches are read from JSON,
 * written through the store, and checked both in the returned report and by direct SQL on the
 * tables. The first test follows one batch from the write to the report, the indexes and the count
 * question. The second keeps one store throughout, so its later steps depend on the rows and edges
 * that earlier steps left behind.
 */
#include "zid/agent_history/agent_history.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::agent_history {
namespace {

namespace fs = std::filesystem;

// tmp is declared before s on purpose: members are destroyed in reverse order, so the store goes
// before the directory that holds its file.
struct Machine {
  rez::testing::TempDir tmp;
  std::unique_ptr<sqlite_store::GraphStore> s;
  Machine() {
    const fs::path p = tmp.path() / ".rez" / "machine.sqlite";
    s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "machine").value()), p, "@machine").value());
  }
  std::string one(const std::string& sql) {
    return s->with_conn([&](sqlite::Conn& c) {
      auto st = c.prepare(sql);
      auto row = st->step();
      return row && *row ? st->text(0) : std::string("<none>");
    });
  }
};

TEST(AgentWorkIngest, WritesReportsDropsAndIndexes) {
  Machine m;
  // step:gone is neither in this batch nor in the new store, so the edge has no endpoint to land
  // on. The ingest still succeeds: the node counts as 1, the edges stay at 0 and the loss is
  // spelled out in dropped.
  auto req = json::read<Ingest>(R"({"source":"zuzaro",
    "nodes":[{"id":"work_order:w1","kind":"work_order","title":"W","status":"done"}],
    "edges":[{"from":"work_order:w1","rel":"part_of","to":"step:gone"}]})");
  ASSERT_TRUE(req) << req.error().text();
  auto r = ingest(*m.s, *req);
  ASSERT_TRUE(r) << r.error().message;
  // Comparing the whole JSON text also pins the key names and their order.
  EXPECT_EQ(json::to_json(*r),
            R"({"nodes":1,"edges":0,"deletedNodes":0,"deletedEdges":0,"dropped":["dropped edge work_order:w1 --part_of--> step:gone: endpoint 'step:gone' does not exist"],"conflicts":[]})");
  ASSERT_TRUE(m.s->with_conn([](sqlite::Conn& c) { return ensure_indexes(c); }));
  EXPECT_EQ(m.one("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'nodes_zuzaro_%'"), "3");
  EXPECT_EQ(json::write(ask(*m.s, "count", json::Value()).value()), R"({"nodes":1,"edges":0,"byKind":{"work_order":1}})");
  // The request says zuzaro, but the stored source carries the scan: prefix.
  EXPECT_EQ(m.one("SELECT source FROM nodes"), "scan:zuzaro");
}

TEST(AgentWorkIngest, RefusalsConflictsAndAtomicWithdrawals) {
  Machine m;
  // One case for each stage of refusal: an id of the wrong shape, a well-formed id that is not on
  // the allowed list, and a good source whose node has an unregistered kind.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"source":"ZuzarO"})", "source 'ZuzarO' is not a source id: lowercase letters, digits, '_' and '-', at most 32"},
      {R"({"source":"code"})", "source 'code' may not ingest here (allowed: zuzaro); a scanner's id is never one of them"},
      {R"({"source":"zuzaro","nodes":[{"id":"x:1","kind":"widget"}]})", "'widget' is not a kind of the graph registry (node x:1)"},
  };
  for (const auto& [body, msg] : refused) {
    auto r = ingest(*m.s, json::read<Ingest>(body).value());
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, msg);
    EXPECT_TRUE(r.error().callers_fault);
  }
  // Another source's node is a conflict; an owned edge is withdrawn.
  ASSERT_TRUE(m.s->apply(json::read<model::Batch>(
      R"({"nodes":[{"id":"task:a","kind":"task","title":"A","source":"agent:ann","updatedAt":"t"}]})").value()));
  ASSERT_TRUE(ingest(*m.s, json::read<Ingest>(R"({"source":"zuzaro",
    "nodes":[{"id":"work:1","kind":"work","title":"W"},{"id":"work:2","kind":"work","title":"V"}],
    "edges":[{"from":"work:1","rel":"followed_by","to":"work:2"}]})").value()));
  // The batch mixes a conflict with a legitimate withdrawal, showing that the conflict is reported
  // without failing or undoing the rest.
  auto conflict = ingest(*m.s, json::read<Ingest>(R"({"source":"zuzaro",
    "nodes":[{"id":"task:a","kind":"task","title":"Mine now"}],"deleteEdges":[["work:1","followed_by","work:2"]]})").value());
  ASSERT_TRUE(conflict) << conflict.error().message;
  EXPECT_EQ(conflict->conflicts, std::vector<std::string>{"task:a"});
  EXPECT_EQ(conflict->deleted_edges, 1u);
  EXPECT_EQ(m.one("SELECT title FROM nodes WHERE id = 'task:a'"), "A");

  // A failing batch leaves the withdrawal undone.
  ASSERT_TRUE(m.s->with_conn([](sqlite::Conn& c) {
    // Makes SQLite itself refuse work:3 and nothing else, so the next batch passes the request
    // checks and fails during the write.
    return c.exec("CREATE TRIGGER no_work BEFORE INSERT ON nodes WHEN new.id = 'work:3' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  // The edge was withdrawn above and has to be put back first. Its two nodes are still stored, so
  // a batch with no nodes is enough.
  ASSERT_TRUE(ingest(*m.s, json::read<Ingest>(R"({"source":"zuzaro",
    "edges":[{"from":"work:1","rel":"followed_by","to":"work:2"}]})").value()));
  auto failed = ingest(*m.s, json::read<Ingest>(R"({"source":"zuzaro",
    "nodes":[{"id":"work:3","kind":"work","title":"X"}],"deleteEdges":[["work:1","followed_by","work:2"]]})").value());
  ASSERT_FALSE(failed);
  // The request was well formed and the database failed, so the blame is not the caller's.
  EXPECT_FALSE(failed.error().callers_fault);
  EXPECT_EQ(m.one("SELECT count(*) FROM edges WHERE rel = 'followed_by'"), "1");
  EXPECT_TRUE(is_source_id("zuzaro"));
  // Digits are allowed inside an id but not as its first character.
  EXPECT_FALSE(is_source_id("9zuzaro"));
}

}  // namespace
}  // namespace rez::agent_history
