// rezdev graph against real databases and graph files in a temporary root.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/pattern.hpp"

namespace {

namespace fs = std::filesystem;
using rez::testing::Ran;

// Drives the graph command end to end: each test makes a Root, feeds JSON to the command as stdin,
// and compares its output, error text and exit code. Alongside that it opens the SQLite file
// directly to see what was really stored. A Root owns one temporary directory, so the files there
// are the only state carried from one command to the next. Statements inside a test therefore
// depend on their order: later revisions, counts and generation numbers follow from the writes
// above them.
struct Root {
  rez::testing::TempDir tmp;
  // op may hold a second word: "app-view map" reaches the command as the operation and its view.
  // The default empty input suits operations that read an empty body as {}.
  Ran g(const std::string& scope, const std::string& op, const std::string& input = "") {
    return rez::testing::rezdev("graph " + tmp.path().string() + " " + scope + " " + op, input);
  }
  // Has to name the same file the command derives from its root and scope, or the direct SQL would
  // look at a different database.
  fs::path db(const std::string& p) { return tmp.path() / ".rez" / "index" / p / "graph.sqlite"; }
  fs::path gf(const std::string& p) { return tmp.path() / p / ".rez" / "graph"; }
  std::string sql(const std::string& p, const std::string& q) { return sql_at(db(p), q); }
  std::string machine_sql(const std::string& q) { return sql_at(tmp.path() / ".rez" / "machine.sqlite", q); }
  std::string sql_at(const fs::path& file, const std::string& q) {
    sqlite3* d = nullptr;
    sqlite3_open(file.c_str(), &d);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(d, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "NULL";
    // Comes before the close because sqlite3_close refuses to close a connection that still has a
    // statement. Finalizing the null left by a failed prepare does nothing.
    sqlite3_finalize(st);
    sqlite3_exec(d, "", nullptr, nullptr, nullptr);
    sqlite3_close(d);
    return out;
  }
  // Returns void because ASSERT_EQ leaves the enclosing function with a bare return. A failed
  // statement ends this helper and marks the test failed, but the calling test goes on.
  void exec(const std::string& p, const std::string& q) {
    sqlite3* d = nullptr;
    sqlite3_open(db(p).c_str(), &d);
    ASSERT_EQ(sqlite3_exec(d, q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << q;
    sqlite3_close(d);
  }
};

// For commands that must succeed. It uses EXPECT because a function with a return value cannot
// hold ASSERT; on unparsable output it hands back an empty Value, for which member gives
// "<missing>".
rez::json::Value out_of(const Ran& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  auto v = rez::json::parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : rez::json::Value();
}

// Answers JSON text, not the bare value: a string keeps its quotes ("\"done\""), a number is its
// digits, and a null member is "null", distinct from "<missing>".
std::string member(const rez::json::Value& v, const char* key) {
  const rez::json::Value* m = v.get_object() ? v.get_object()->find(key) : nullptr;
  return m ? rez::json::write(*m) : "<missing>";
}

// Takes one database through three states: newly created, marked as a later schema, and with its
// header destroyed. Only the last may replace the file.
TEST(GraphCli, OpenMigratesRefusesNewerAndMovesDamageAside) {
  Root r;
  EXPECT_EQ(r.g("p1", "open").out, "{\"movedTo\":null}\n");
  EXPECT_EQ(r.sql("p1", "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
  EXPECT_EQ(r.sql("p1", "SELECT value FROM meta WHERE key = 'scope'"), "project");
  // WAL mode is recorded in the database file, so this separate connection sees what the command
  // set.
  EXPECT_EQ(r.sql("p1", "PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(rez::testing::matches(r.sql("p1", "SELECT value FROM meta WHERE key = 'created_at'"),
                                    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  // The underscore is a LIKE wildcard and needs the escape to match literally. The inner ORDER BY
  // fixes the order in which group_concat joins the names.
  EXPECT_EQ(r.sql("p1", "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                        "AND name LIKE 'app\\_%' ESCAPE '\\' ORDER BY name)"),
            "app_current app_edge app_generation app_layer app_node app_tour");
  // The command marks an open database with a "-open" file beside it; none may remain after a
  // normal exit.
  for (const auto& e : fs::directory_iterator(r.db("p1").parent_path()))
    EXPECT_EQ(e.path().filename().string().find("-open"), std::string::npos) << e.path();

  r.exec("p1", "UPDATE meta SET value = '5' WHERE key = 'schema_version'");
  // exec has closed its connection by now, and the last close moves the WAL into the main file, so
  // these bytes include the 5. The comparison further down shows that a refused open leaves the
  // file as it was.
  const std::string before = rez::testing::read_file(r.db("p1"));
  const Ran newer = r.g("p1", "open");
  EXPECT_EQ(newer.code, 1);
  EXPECT_EQ(newer.err, "the graph database is at schema 5, newer than this build understands (4): update doz-irodaz\n");
  EXPECT_EQ(r.sql("p1", "SELECT value FROM meta WHERE key = 'schema_version'"), "5");
  EXPECT_EQ(rez::testing::read_file(r.db("p1")), before);

  {
    // What `printf '...' | dd of=$DB conv=notrunc` does: the header overwritten in place.
    FILE* f = std::fopen(r.db("p1").c_str(), "r+b");
    ASSERT_TRUE(f);
    // These 29 bytes cover the 16-byte signature at the start of an SQLite file, so it no longer
    // opens as a database.
    std::fputs("not a database at all, really", f);
    std::fclose(f);
  }
  const auto moved = out_of(r.g("p1", "open"));
  const std::string to = member(moved, "movedTo");
  // member keeps the JSON quotes, so the pattern has them too. The path goes through quote to be
  // matched as plain text, and the suffix must end in digits.
  EXPECT_TRUE(rez::testing::matches(to, "\"" + rez::testing::quote(r.db("p1").string()) + R"(\.corrupt-\d+")")) << to;
  // Schema 4 again at the old path: a new database took the place of the one moved aside, which
  // had said 5.
  EXPECT_EQ(r.sql("p1", "SELECT value FROM meta WHERE key = 'schema_version'"), "4");
}

// Follows one project through scanner batches, authored edits and a rebuild from its graph files.
// The revision and change counts near the end add up the writes made before them.
TEST(GraphCli, StoreAuthoredWritesAndReplay) {
  Root r;
  const std::string batch = R"J({"op":"apply","batch":{
    "nodes":[{"id":"file:src/a.ts","kind":"file","title":"a.ts","source":"code","updatedAt":"t"},
             {"id":"task:1","kind":"task","title":"T","source":"code","updatedAt":"t"}],
    "edges":[{"from":"file:src/a.ts","rel":"implements","to":"task:1","source":"code"}],
    "chunks":[{"nodeId":"file:src/a.ts","ord":0,"text":"See getUserById()"}]}})J";
  EXPECT_EQ(r.g("p1", "store", batch).out,
            "{\"nodesUpserted\":2,\"edgesUpserted\":1,\"chunksUpserted\":1,\"nodesDeleted\":0,\"chunksKeptEmbedding\":0}\n");
  // Source and revision are joined without a space: "scan:code1" is source scan:code at revision
  // 1. The batch said only "code"; the prefix is added on storing.
  EXPECT_EQ(r.sql("p1", "SELECT group_concat(source || rev, ' ') FROM nodes"), "scan:code1 scan:code1");
  // The indexed text holds the identifier twice, once whole in lower case and once split at its
  // capitals, so both "getuserbyid" and "user" can find it.
  EXPECT_EQ(r.sql("p1", "SELECT lex FROM chunks"), "see getuserbyid get user by id");
  // "e_" + sha256 of the length-prefixed (src, rel, dst).
  EXPECT_EQ(r.sql("p1", "SELECT id FROM edges"), "e_b418676577807a292daa47a148d0ede71119306cfbe292a368d6cf8f74c6b60b");
  // The same batch again: the chunk's text has not changed, so its embedding is kept, and the next
  // line shows both nodes still at revision 1.
  EXPECT_EQ(member(out_of(r.g("p1", "store", batch)), "chunksKeptEmbedding"), "1");
  EXPECT_EQ(r.sql("p1", "SELECT group_concat(rev, ' ') FROM nodes"), "1 1");
  // The service's store operations, answers and refusals alike.
  EXPECT_EQ(r.g("p1", "store", R"({"op":"node_ids"})").out, "[\"file:src/a.ts\",\"task:1\"]\n");
  EXPECT_EQ(r.g("p1", "store", R"({"op":"Meta"})").err, "400 bad_request: no such store operation 'Meta'\n");
  EXPECT_EQ(r.g("p1", "store", R"({"op":"nodes"})").err, "400 bad_request: 'ids' is required\n");
  // An array has no members, so it gets the same refusal as an object without 'op'.
  EXPECT_EQ(r.g("p1", "store", "[1]").err, "400 bad_request: 'op' is required\n");
  // A person's node outlives a complete batch of its scanner; what the
  // scanner alone wrote goes, with its chunks and links.
  r.exec("p1", "UPDATE nodes SET source = 'person:ann' WHERE id = 'task:1'");
  // completeForSource declares the batch to be everything that source knows. file:src/a.ts is not
  // in it and is deleted, while task:1 is listed but belongs to a person.
  EXPECT_EQ(member(out_of(r.g("p1", "store", R"J({"op":"apply","batch":{"completeForSource":"code",
    "nodes":[{"id":"task:1","kind":"task","title":"X","source":"code","updatedAt":"t"}]}})J")), "nodesDeleted"), "1");
  // The title is still T although the batch offered X: a scanner does not overwrite a node whose
  // source is a person.
  EXPECT_EQ(r.sql("p1", "SELECT group_concat(id || '=' || title) FROM nodes"), "task:1=T");
  EXPECT_EQ(r.sql("p1", "SELECT (SELECT count(*) FROM chunks) || '|' || (SELECT count(*) FROM edges)"), "0|0");

  // The status is trimmed and put in lower case, " Done " becoming "done". The confidence of 0.7
  // is filled in, since the request gives none.
  const auto n = out_of(r.g("p1", "node-set", R"({"actor":"agent:s1","id":"task:t1","title":"Fix login","status":" Done "})"));
  EXPECT_EQ(member(n, "status"), "\"done\"");
  EXPECT_EQ(member(n, "rev"), "1");
  EXPECT_EQ(member(n, "confidence"), "0.7");
  const Ran none = r.g("p1", "node-set", R"({"id":"task:t1","title":"x"})");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "400 actor_required: every write names its actor: \"actor\": \"agent:<seat>\" or \"person:<id>\"\n");
  // A person's lock is itself a change and takes task:t1 from revision 1 to 2, the number the last
  // line of this test expects.
  EXPECT_EQ(r.g("p1", "node-set", R"({"actor":"person:ann","id":"task:t1","locked":true})").code, 0);
  EXPECT_EQ(r.g("p1", "node-set", R"({"actor":"agent:s1","id":"task:t1","title":"Y"})").err,
            "403 locked: node task:t1 is locked: only a person changes or unlocks it\n");
  // No node task:t2 exists, so the kind being refused comes from the id's prefix.
  EXPECT_EQ(r.g("p1", "link", R"({"actor":"agent:s1","src":"task:t2","rel":"touched","dst":"file:x"})").err,
            "422 rel_not_allowed: 'touched' cannot start from a task (it starts from: work, commit, session, "
            "cli_session, agent_work)\n");
  // Authored links may point at nodes that do not exist yet. The link is stored, and both ends are
  // reported as dangling instead of being refused.
  const auto linked = out_of(r.g("p1", "link", R"({"actor":"agent:s1","src":"task:t2","rel":"depends_on","dst":"task:zz"})"));
  EXPECT_EQ(member(linked, "dangling"), R"(["task:t2","task:zz"])");
  EXPECT_EQ(member(out_of(r.g("p1", "link", R"({"actor":"agent:s1","src":"task:t2","rel":"depends_on","dst":"task:zz"})")),
                   "changed"),
            "false");
  // The repeated link answered changed false and appended no second line to the file.
  EXPECT_EQ(rez::testing::read_lines(r.gf("p1") / "links.jsonl").size(), 1u);

  // A file written by hand, as a person might add one. The colon of the id appears in the file
  // name as ~3A, its hexadecimal ASCII code.
  rez::testing::write_file(r.gf("p1") / "nodes" / "concept~3Acache.md", "---\nid: concept:cache\ntitle: 'Cache'\n---\nBody text\n");
  // Two node files, task:t1 and concept:cache, and one link are read. Only the concept is new to
  // the database, so changed is 1.
  EXPECT_EQ(r.g("p1", "replay").out,
            "{\"nodes\":2,\"links\":1,\"unlinks\":0,\"removes\":0,\"changed\":1,\"warnings\":[]}\n");
  // The file names no actor, so the node is credited to an unknown person.
  EXPECT_EQ(r.sql("p1", "SELECT source FROM nodes WHERE id = 'concept:cache'"), "person:unknown");
  EXPECT_EQ(member(out_of(r.g("p1", "replay")), "changed"), "0");
  // Empties the index directory, database included. The graph files live in another directory, so
  // the next replay has to restore both nodes and the link: changed is 3.
  for (const auto& e : fs::directory_iterator(r.db("p1").parent_path())) fs::remove(e.path());
  EXPECT_EQ(member(out_of(r.g("p1", "replay")), "changed"), "3");
  // Revision and lock come back from the files: 1 for the creation, 2 for the lock. The agent's
  // refused edit in between added nothing.
  EXPECT_EQ(r.sql("p1", "SELECT rev || '|' || locked FROM nodes WHERE id = 'task:t1'"), "2|1");
}

// Loads one small graph into p2, then reads it by pattern, by named query and by search. The last
// part uses the machine-wide database, which shares no data with p2.
TEST(GraphCli, QueriesSearchAndIngest) {
  Root r;
  const std::string batch = R"J({"op":"apply","batch":{
    "nodes":[{"id":"feature:f1","kind":"feature","title":"F","source":"code","updatedAt":"t"},
             {"id":"file:a","kind":"file","title":"a","source":"code","updatedAt":"t"},
             {"id":"commit:c1","kind":"commit","title":"c1","source":"code","updatedAt":"t"},
             {"id":"symbol:getUserById","kind":"symbol","title":"getUserById","source":"code","updatedAt":"t"},
             {"id":"symbol:find","kind":"symbol","title":"find","source":"code","updatedAt":"t"},
             {"id":"task:1","kind":"task","title":"T","source":"code","updatedAt":"t"}],
    "edges":[{"from":"feature:f1","rel":"implemented_in","to":"file:a","source":"code"},
             {"from":"commit:c1","rel":"touched","to":"file:a","source":"code"},
             {"from":"task:1","rel":"implemented_in","to":"symbol:getUserById","source":"code"},
             {"from":"symbol:getUserById","rel":"calls","to":"symbol:find","source":"code","props":{"ambiguous":true}}],
    "chunks":[{"nodeId":"symbol:getUserById","ord":0,"text":"function getUserById(id)"}]}})J";
  ASSERT_EQ(r.g("p2", "store", batch).code, 0);
  // The second arrow points backwards, so the commit's edge is walked against its direction. That
  // is why the outgoing flags read true, then false.
  const auto p = out_of(r.g("p2", "query", R"({"pattern":"feature:f1 -[implemented_in]-> file <-[touched]- commit"})"));
  // The request sets no limits, so these are the defaults, and the empty hit list says none of
  // them cut the answer short.
  EXPECT_EQ(member(p, "limits"), R"({"depth":8,"maxDepth":32,"limit":200,"hit":[]})");
  const auto& rows = *p.get_object()->find("rows")->get_array();
  ASSERT_EQ(rows.size(), 1u);
  std::string outgoing;
  for (const auto& e : *rows[0].get_object()->find("edges")->get_array()) outgoing += member(e, "outgoing") + " ";
  EXPECT_EQ(outgoing, "true false ");
  // The two hops need 5 + 4 = 9 edges, one more than the default depth of 8, and the pattern is
  // refused before it could come back silently empty.
  EXPECT_EQ(r.g("p2", "query", R"({"pattern":"task -[part_of*5]-> epic -[part_of*4]-> project"})").err,
            "400 bad_request: this pattern needs at least 9 edges and the depth limit is 8 (the most is 32): raise "
            "'depth'\n");
  // "task -[touched]" is 15 characters long, so the stray space is column 16. The caret stands
  // below it, moved right by the two spaces of indent.
  EXPECT_EQ(r.g("p2", "query", R"({"pattern":"task -[touched] -> file"})").err,
            "400 bad_pattern: pattern: expected '->' (out) or '-' (either way) after ']' at column 16, found ' '\n"
            "  task -[touched] -> file\n                 ^\n");
  EXPECT_EQ(r.g("p2", "query", R"({"name":"nope"})").err,
            "400 bad_request: no such query 'nope': the queries are neighbours, walk, path, impact, subtree, orphans, "
            "unfinished_under\n");
  // An ambiguous call is followed only when asked.
  auto impact = [&](const char* extra) {
    // extra is pasted in just before the closing brace, so it must be empty or start with a comma.
    const auto a = out_of(r.g("p2", "query", std::string(R"({"name":"impact","id":"symbol:find")") + extra + "}"));
    std::string ids;
    for (const auto& h : *a.get_object()->find("hits")->get_array())
      ids += member(*h.get_object()->find("node"), "id");
    return ids;
  };
  // The only edge into symbol:find is the call marked ambiguous, so without the flag nothing is
  // found.
  EXPECT_EQ(impact(""), "");
  EXPECT_EQ(impact(R"(,"includeAmbiguous":true)"), R"("symbol:getUserById")");
  const auto s = out_of(r.g("p2", "search", R"({"q":"getUserById"})"));
  const auto& hits = *s.get_object()->find("hits")->get_array();
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(member(*hits[0].get_object()->find("node"), "id"), R"("symbol:getUserById")");
  EXPECT_EQ(member(hits[0], "why"), R"(["lexical","name"])");
  // A node linked to a hit ranks at 0.35 of the hit's score.
  const rez::json::Value* task = nullptr;
  // task points into the array owned by s, which outlives its use below.
  for (const auto& h : hits)
    if (member(*h.get_object()->find("node"), "id") == R"("task:1")") task = &h;
  ASSERT_TRUE(task);
  EXPECT_EQ(member(*task, "why"), R"(["graph:implemented_in:symbol:getUserById"])");
  double top = 0, linked = 0;
  ASSERT_TRUE(hits[0].get_object()->find("score")->get_f64(top));
  ASSERT_TRUE(task->get_object()->find("score")->get_f64(linked));
  // The tolerance is scaled by the top score, so the check does not depend on how large scores
  // are.
  EXPECT_NEAR(linked, 0.35 * top, 1e-6 * top);

  // Unlike an authored link, an ingested edge needs both ends to exist. step:gone does not, so the
  // edge is dropped and reported while the node is stored and the command succeeds.
  const auto in = out_of(r.g("@machine", "ingest", R"({"source":"zuzaro",
    "nodes":[{"id":"work_order:w1","kind":"work_order","title":"W","status":"done"}],
    "edges":[{"from":"work_order:w1","rel":"part_of","to":"step:gone"}]})"));
  EXPECT_EQ(rez::json::write(in),
            R"({"nodes":1,"edges":0,"deletedNodes":0,"deletedEdges":0,"dropped":["dropped edge work_order:w1 --part_of--> )"
            R"(step:gone: endpoint 'step:gone' does not exist"],"conflicts":[]})");
  // The ingest command creates these indexes itself after storing the batch.
  EXPECT_EQ(r.machine_sql("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'nodes_zuzaro_%'"), "3");
  EXPECT_EQ(r.g("@machine", "history", R"({"question":"count"})").out, "{\"nodes\":1,\"edges\":0,\"byKind\":{\"work_order\":1}}\n");
}

// Stores a good generation and a refused one, then reads the good one through the views.
TEST(GraphCli, ApplicationGenerations) {
  Root r;
  // Carries two irregular values on purpose: a complexity of " HARD ", which is stored as
  // "complex", and a tour step naming a node that does not exist, which yields a warning and not a
  // refusal.
  const std::string g1 = R"({"graph":{"nodes":[{"id":"file:src/a.ts","type":"file","name":"a.ts","filePath":"src/a.ts"},
    {"id":"function:src/a.ts:main","type":"function","name":"main","filePath":"src/a.ts","complexity":" HARD "}],
    "edges":[{"source":"file:src/a.ts","target":"function:src/a.ts:main","type":"contains"}],
    "layers":[{"id":"core","nodeIds":["file:src/a.ts"]}],"tour":[{"title":"Start","nodeIds":["file:nope"]}]}})";
  const auto a = out_of(r.g("p3", "app-generation", g1));
  const auto& gen = *a.get_object()->find("generation");
  EXPECT_EQ(member(gen, "id"), "1");
  EXPECT_EQ(member(gen, "status"), "\"ready\"");
  EXPECT_EQ(member(gen, "current"), "true");
  EXPECT_EQ(member(*a.get_object()->find("report"), "warnings"),
            R"(["tour step 'Start': node 'file:nope' is not in the graph, left out"])");
  EXPECT_EQ(member(*out_of(r.g("p3", "app-view node", R"({"id":"function:src/a.ts:main"})")).get_object()->find("node"),
                   "complexity"),
            R"("complex")");
  EXPECT_EQ(r.g("p3", "app-generation", R"({"graph":{}})").err,
            "422 invalid_graph: the graph was refused, nothing was stored; 1 problem: the graph has no nodes: a "
            "generation with nothing in it would retire the whole application\n");
  // The refused graph still uses up number 2, kept as a failed generation; number 1 stays current,
  // and the views below read it.
  EXPECT_EQ(r.sql("p3", "SELECT group_concat(id || ':' || status, ' ') FROM app_generation"), "1:ready 2:failed");

  // The read views, their query as JSON on stdin.
  const auto map = out_of(r.g("p3", "app-view map"));
  // With no node or path given, the map shows the layers, whose ids get the prefix "L:". The two
  // nodes inside the layer are not items at this level.
  EXPECT_EQ(member(*map.get_object()->find("items")->get_array()->begin(), "id"), R"("L:core")");
  EXPECT_EQ(map.get_object()->find("items")->get_array()->size(), 1u);
  EXPECT_EQ(r.g("p3", "app-view map", R"({"path":"Root"})").err,
            "404 unknown_node: no node 'Root' in this generation\n");
  const auto file = out_of(r.g("p3", "app-view map", R"({"node":"function:src/a.ts:main"})"));
  EXPECT_EQ(member(*file.get_object()->find("parent"), "id"), R"("file:src/a.ts")");
  // The search ignores case: MAIN finds main.
  const auto nodes = out_of(r.g("p3", "app-view nodes", R"({"q":"MAIN"})"));
  EXPECT_EQ(member(nodes, "total"), "1");
  const auto node = out_of(r.g("p3", "app-view node", R"({"id":"file:src/a.ts"})"));
  EXPECT_EQ(member(*node.get_object()->find("layer"), "id"), R"("core")");
  // The step lost its missing node but is still counted.
  EXPECT_EQ(member(out_of(r.g("p3", "app-view tour")), "count"), "1");
  EXPECT_EQ(r.g("p3", "app-view focus", R"({"ids":[]})").err,
            "400 bad_request: give 1 to 500 node ids in 'ids' (or one 'id')\n");
}

// Every accepted graph adds a generation, and the pruning checks rely on the count: 1 to 3 come
// from the report calls, 4 to 6 from the loop.
TEST(GraphCli, ApplicationRetiresPrunesAndKeepsAuthoredText) {
  Root r;
  const std::string g1 = R"({"graph":{"nodes":[{"id":"file:src/a.ts","type":"file","name":"a.ts","filePath":"src/a.ts"},
    {"id":"function:src/a.ts:main","type":"function","name":"main","filePath":"src/a.ts"}],
    "edges":[{"source":"file:src/a.ts","target":"function:src/a.ts:main","type":"contains"}],
    "layers":[{"id":"core","nodeIds":["file:src/a.ts"]}]}})";
  // Not a plain read: each call stores the graph as a new generation before picking one member of
  // its report.
  auto report = [&](const std::string& graph, const char* key) {
    return member(*out_of(r.g("p3", "app-generation", graph)).get_object()->find("report"), key);
  };
  ASSERT_EQ(report(g1, "retired"), "0");
  const std::string without_function = R"({"graph":{"nodes":[{"id":"file:src/a.ts","type":"file","name":"a.ts",
    "filePath":"src/a.ts"}],"layers":[{"id":"core","nodeIds":["file:src/a.ts"]}]}})";
  // Generation 2 leaves the function out, so one node is retired.
  EXPECT_EQ(report(without_function, "retired"), "1");

  // A person's summary outlives the next generation; a person's lock holds against an agent.
  ASSERT_EQ(r.g("p3", "app-node", R"({"actor":"person:ann","id":"function:src/a.ts:main","summary":"Entry point"})").code, 0);
  // Generation 3 brings the function back without a summary, and the person's text is carried over
  // to it.
  EXPECT_EQ(report(g1, "keptAuthoredText"), "1");
  EXPECT_EQ(member(*out_of(r.g("p3", "app-view node", R"({"id":"function:src/a.ts:main"})")).get_object()->find("node"),
                   "summary"),
            R"("Entry point")");
  ASSERT_EQ(r.g("p3", "app-node", R"({"actor":"person:ann","id":"function:src/a.ts:main","locked":true})").code, 0);
  const Ran agent = r.g("p3", "app-node", R"({"actor":"agent:s1","id":"function:src/a.ts:main","summary":"x"})");
  EXPECT_EQ(agent.code, 1);
  EXPECT_EQ(agent.err, "403 locked: 'function:src/a.ts:main' is locked by a person: only a person can change it\n");

  // Generations 1 to 3 behind, then three more: the first one's rows are pruned.
  for (int k = 0; k < 3; ++k) ASSERT_EQ(r.g("p3", "app-generation", g1).code, 0);
  EXPECT_EQ(r.g("p3", "app-view nodes", R"({"generation":1})").err,
            "404 unknown_generation: generation 1 was pruned: only the current one and the last 3 before it keep their "
            "rows\n");
  // Generation 6 is current and 3, 4 and 5 are the three before it, so 3 is the oldest that can
  // still be read.
  EXPECT_EQ(r.g("p3", "app-view nodes", R"({"generation":3})").code, 0);
  // The overview reads the generation it is asked for: a pruned one is not the current one.
  const Ran pruned = r.g("p3", "app-view overview", R"({"generation":1})");
  EXPECT_EQ(pruned.code, 1);
  EXPECT_EQ(pruned.err,
            "404 unknown_generation: generation 1 was pruned: only the current one and the last 3 before it keep their "
            "rows\n");
  EXPECT_EQ(member(*out_of(r.g("p3", "app-view overview", R"({"generation":3})")).get_object()->find("generation"), "id"),
            "3");
  // With no generation asked for, the current one answers. It is 6, so the app-node edits above
  // did not create generations.
  EXPECT_EQ(member(*out_of(r.g("p3", "app-view overview")).get_object()->find("generation"), "id"), "6");

  // The node is retired, and the one edge that touched it, "contains", is dropped with it.
  EXPECT_EQ(r.g("p3", "app-remove", R"({"actor":"person:ann","id":"file:src/a.ts"})").out,
            "{\"id\":\"file:src/a.ts\",\"mode\":\"retired\",\"edgesDropped\":1}\n");
}

}  // namespace
