/*
 * Tests hand edits to a stored graph through set_node, remove_node and set_edge, each on a fresh
 * SQLite file in a temporary directory. Requests are JSON text parsed into the body types, and
 * results are checked as fields, error codes or whole JSON. The first test depends on its order,
 * since later steps rely on the generations, lock and retirement made earlier.
 */
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/app_graph/app_graph.hpp"

namespace rez::app_graph {
namespace {

struct EditDb {
  // Declared before the database handle, so the directory outlives it: members are destroyed in
  // reverse order.
  rez::testing::TempDir tmp;
  sqlite::ZavavAb z;
  EditDb() : z(std::move(sqlite::open(tmp.path() / "graph.sqlite", "project").value())) {}
  Conn& c() { return z.conn(); }
};

// The function node belongs to no layer; 'core' lists just the file node.
GenerationInput edits_g1() {
  return json::read<GenerationInput>(R"({"graph":{"nodes":[
    {"id":"file:src/a.ts","type":"file","name":"a.ts","filePath":"src/a.ts"},
    {"id":"function:src/a.ts:main","type":"function","name":"main","filePath":"src/a.ts"}],
    "edges":[{"source":"file:src/a.ts","target":"function:src/a.ts:main","type":"contains"}],
    "layers":[{"id":"core","nodeIds":["file:src/a.ts"]}]}})").value();
}

template <class T>
T edits_body(const char* text) {
  return json::read<T>(text).value();
}

TEST(AppEdits, AuthoredTextLocksAndRemoval) {
  EditDb db;
  // With no generation stored yet, an edit has nothing to apply to.
  EXPECT_EQ(set_node(db.c(), edits_body<NodePut>(R"({"actor":"person:ann","id":"function:x:y"})")).error().code,
            "no_generation");
  ASSERT_TRUE(write_generation(db.c(), edits_g1()));
  auto changed = set_node(db.c(), edits_body<NodePut>(
                                      R"({"actor":"person:ann","id":"function:src/a.ts:main","summary":"Ann's words"})"));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->source, "person");
  // Writing the same graph again must not overwrite the person's summary. One row counts as kept,
  // because the file node is still an unlocked scan row.
  auto next = write_generation(db.c(), edits_g1());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->second.kept_authored_text, 1u);
  // Sends just the lock, then checks that an agent can't rename the node.
  ASSERT_TRUE(set_node(db.c(), edits_body<NodePut>(R"({"actor":"person:ann","id":"function:src/a.ts:main","locked":true})")));
  auto agent = set_node(db.c(), edits_body<NodePut>(R"({"actor":"agent:s1","id":"function:src/a.ts:main","name":"x"})"));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().status, 403);
  EXPECT_EQ(agent.error().message, "'function:src/a.ts:main' is locked by a person: only a person can change it");

  auto removed = remove_node(db.c(), edits_body<NodeRemove>(R"({"actor":"person:ann","id":"file:src/a.ts"})"));
  ASSERT_TRUE(removed) << removed.error().message;
  // A scanned node is retired, not deleted; the one dropped edge is the 'contains' edge.
  EXPECT_EQ(json::to_json(*removed), R"({"id":"file:src/a.ts","mode":"retired","edgesDropped":1})");
  auto node = node_by_id(db.c(), 2, "file:src/a.ts").value();
  ASSERT_TRUE(node);
  // The lock matters: the next write keeps a retirement only on a locked row, otherwise a scan
  // that finds the file would revive it.
  EXPECT_TRUE(node->retired && node->locked);
  EXPECT_EQ(remove_node(db.c(), edits_body<NodeRemove>(R"({"actor":"agent:s1","id":"nope:1"})")).error().message,
            "no node 'nope:1' in the application");

  auto made = set_node(db.c(), edits_body<NodePut>(R"({"actor":"agent:s1","id":"function:src/app.ts:main","layer":"core"})"));
  ASSERT_TRUE(made) << made.error().message;
  // No name was sent, so it comes from the id: 'function' is the type and the rest,
  // 'src/app.ts:main', the name.
  EXPECT_EQ(made->name, "src/app.ts:main");
  EXPECT_EQ(made->type, "function");
  EXPECT_EQ(set_node(db.c(), edits_body<NodePut>(R"({"actor":"agent:s1","id":"function:q","layer":"nope"})")).error().message,
            "no layer 'nope' in the application");
  EXPECT_EQ(set_node(db.c(), edits_body<NodePut>(R"({"id":"function:q"})")).error().code, "actor_required");
}

TEST(AppEdits, EdgesBetweenLiveNodes) {
  EditDb db;
  ASSERT_TRUE(write_generation(db.c(), edits_g1()));
  // This edge already exists from the scan, so the call changes its weight and makes its origin
  // 'agent'.
  auto e = set_edge(db.c(), edits_body<EdgePut>(
                                R"({"actor":"agent:s1","source":"file:src/a.ts","target":"function:src/a.ts:main","type":"contains","weight":0.5})"));
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(json::to_json(*e),
            R"({"source":"file:src/a.ts","target":"function:src/a.ts:main","type":"contains","direction":"forward","weight":0.5,"description":null,"origin":"agent","sourceProject":null,"crossProject":false})");
  // These bodies say 'src' and 'dst' where the one above says 'source' and 'target'. Type names
  // are case-sensitive, so 'CALLS' is refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"actor":"agent:s1","src":"file:src/a.ts","dst":"function:src/a.ts:main","type":"CALLS"})", "the edge type 'CALLS'"},
      {R"({"actor":"agent:s1","src":"file:src/a.ts","dst":"function:src/a.ts:main","type":"calls","direction":"up"})",
       "the direction 'up' is not one of forward, backward, bidirectional"},
      {R"({"actor":"agent:s1","src":"file:src/a.ts","dst":"nope:1","type":"calls"})", "no live node 'nope:1' in the application"},
  };
  for (const auto& [body, msg] : refused) {
    auto r = set_edge(db.c(), edits_body<EdgePut>(body));
    ASSERT_FALSE(r) << body;
    // rfind from position 0 equals 0 just when the message starts with the expected text, so an
    // entry may give the beginning alone.
    EXPECT_EQ(r.error().message.rfind(msg, 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace rez::app_graph
