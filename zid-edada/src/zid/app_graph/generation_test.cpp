/*
 * Checks the generation store against a real SQLite file: each test opens its own AppDb, writes
 * small graphs built by g1, and reads the outcome back through the library calls or with raw SQL.
 * Ids count up from 1 in each fresh database, and a refused write uses one up too, so the expected
 * ids, list sizes and error texts depend on the exact number and order of write_generation calls
 * before them. The last test also covers the helpers that check types, complexities, line ranges,
 * edge groups and sources, which take no database.
 */
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/app_graph/app_graph.hpp"

namespace rez::app_graph {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so tmp has to stay declared before z: the database is
// let go before the directory that holds its file.
struct AppDb {
  rez::testing::TempDir tmp;
  sqlite::ZavavAb z;
  AppDb() : z(std::move(sqlite::open(tmp.path() / "graph.sqlite", "project").value())) {}
  // Reads the first column of the first row as text. A null column and a missing row give two
  // different marker texts, so a test can tell them apart; a failed step looks like a missing row.
  // The SQL must prepare, since that result is not checked.
  std::string one(const std::string& sql) {
    auto st = z.conn().prepare(sql);
    auto row = st->step();
    return row && *row ? (st->is_null(0) ? std::string("NULL") : st->text(0)) : std::string("<none>");
  }
};

// Without the function the graph is one file node and no edges, which lets a later write drop a
// node that an earlier one had. The tour names an unknown node on purpose, to provoke the warning.
GenerationInput g1(bool with_function = true) {
  std::string nodes = R"({"id":"file:src/a.ts","type":"file","name":"a.ts","filePath":"src/a.ts"})";
  if (with_function)
    nodes += R"(,{"id":"function:src/a.ts:main","type":"function","name":"main","filePath":"src/a.ts","complexity":" HARD "})";
  const std::string edges =
      with_function ? R"([{"source":"file:src/a.ts","target":"function:src/a.ts:main","type":"contains"}])" : "[]";
  auto in = json::read<GenerationInput>(R"({"graph":{"nodes":[)" + nodes + R"(],"edges":)" + edges +
                                        R"(,"layers":[{"id":"core","name":"Core","nodeIds":["file:src/a.ts"]}],)"
                                        R"("tour":[{"title":"Start","nodeIds":["file:nope","file:src/a.ts"]}]}})");
  EXPECT_TRUE(in) << in.error().text();
  return *in;
}

TEST(AppGeneration, WritesCarriesRetiresAndPrunes) {
  AppDb db;
  auto first = write_generation(db.z.conn(), g1());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->first.id, 1);
  EXPECT_EQ(first->first.status, "ready");
  EXPECT_TRUE(first->first.current);
  EXPECT_EQ(first->second.warnings,
            std::vector<std::string>{"tour step 'Start': node 'file:nope' is not in the graph, left out"});
  // The input said " HARD " with blanks and capitals, so this covers trimming, case and the
  // synonym in one go.
  EXPECT_EQ(db.one("SELECT complexity FROM app_node WHERE id = 'function:src/a.ts:main'"), "complex");
  EXPECT_EQ(db.one("SELECT layer FROM app_node WHERE id = 'file:src/a.ts'"), "core");
  EXPECT_EQ(db.one("SELECT node_ids FROM app_tour"), R"(["file:src/a.ts"])");

  GenerationInput empty;
  auto refused = write_generation(db.z.conn(), empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 422);
  EXPECT_EQ(refused.error().message,
            "the graph was refused, nothing was stored; 1 problem: the graph has no nodes: a generation with nothing in "
            "it would retire the whole application");
  // The refused write still leaves a row with its reason, under id 2.
  EXPECT_EQ(db.one("SELECT status || '|' || error FROM app_generation WHERE id = 2"),
            "failed|invalid_graph: the graph was refused, nothing was stored; 1 problem: the graph has no nodes: a "
            "generation with nothing in it would retire the whole application");

  // A person's text survives the next scan.
  ASSERT_TRUE(db.z.conn().exec(
      "UPDATE app_node SET summary = 'by ann', source = 'person' WHERE generation = 1 AND id = 'function:src/a.ts:main'"));
  // This is generation 3. The edit was made in generation 1, which is still the one to carry from
  // because 2 failed.
  auto again = write_generation(db.z.conn(), g1());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second.kept_authored_text, 1u);
  auto without = write_generation(db.z.conn(), g1(false));
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_EQ(without->second.carried, 1u);  // the person's node is carried, not retired

  // Four more writes make generations 5 to 8. With 8 current and 5, 6 and 7 kept before it,
  // generation 1 falls out of the window.
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(write_generation(db.z.conn(), g1()));
  auto gone = resolve_generation(db.z.conn(), 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "unknown_generation");
  EXPECT_EQ(gone.error().message, "generation 1 was pruned: only the current one and the last 3 before it keep their rows");
  EXPECT_EQ(resolve_generation(db.z.conn(), 2).error().message, "generation 2 is failed: only a ready generation can be read");
  EXPECT_EQ(resolve_generation(db.z.conn(), 99).error().message, "no generation 99");
  EXPECT_EQ(db.one("SELECT count(*) FROM app_node WHERE generation = 1"), "0");
  const json::Value list = generations(db.z.conn()).value();
  const json::Array& gens = *list.get_object()->find("generations")->get_array();
  // Pruning removes a generation's nodes but not its entry here, so all eight are listed, newest
  // first: index 0 is generation 8 and index 6 is the failed 2.
  EXPECT_EQ(gens.size(), 8u);
  EXPECT_EQ(json::write(*gens[0].get_object()->find("current")), "true");
  EXPECT_EQ(json::write(*gens[6].get_object()->find("status")), "\"failed\"");
  EXPECT_EQ(json::write(*list.get_object()->find("current")), "8");
  EXPECT_EQ(json::write(layer_list(db.z.conn(), 8).value()), R"([{"id":"core","name":"Core","description":"","count":1}])");
}

TEST(AppGeneration, Overview) {
  AppDb db;
  // With nothing stored and no id asked for, the overview is a full object of zeros and empties,
  // not an error; asking for an absent id, as at the end of this test, is one.
  const std::string empty = json::write(overview(db.z.conn(), std::nullopt).value());
  EXPECT_EQ(empty,
            R"({"generation":null,"counts":{"nodes":0,"edges":0,"retired":0,"byType":{},"byComplexity":{},"byLayer":{},)"
            R"("bySourceProject":{},"byEdgeType":{},"crossProjectEdges":0,"authored":0},"project":{"name":null,)"
            R"("description":null,"languages":[],"frameworks":[]},"mostConnected":[],"hotspots":[],"layers":[],"flows":0,)"
            R"("domains":0,"tourSteps":0})");
  ASSERT_TRUE(write_generation(db.z.conn(), g1()));
  const json::Value o = overview(db.z.conn(), std::nullopt).value();
  const json::Object& counts = *o.get_object()->find("counts")->get_object();
  EXPECT_EQ(json::write(*counts.find("nodes")), "2");
  EXPECT_EQ(json::write(*counts.find("byComplexity")), R"J({"(none)":1,"complex":1})J");
  EXPECT_EQ(json::write(*counts.find("crossProjectEdges")), "0");
  const json::Array& hot = *o.get_object()->find("hotspots")->get_array();
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(json::write(*hot[0].get_object()->find("lines")), "null");
  EXPECT_EQ(json::write(*o.get_object()->find("tourSteps")), "1");
  EXPECT_EQ(overview(db.z.conn(), 7).error().code, "unknown_generation");
}

TEST(AppGeneration, ScannedNodesRetireAndVocabularies) {
  AppDb db;
  ASSERT_TRUE(write_generation(db.z.conn(), g1()));
  // Here nobody edited the function node, so leaving it out retires it. Its row is still written
  // to generation 2, with the retired flag set.
  auto without = write_generation(db.z.conn(), g1(false));
  ASSERT_TRUE(without);
  EXPECT_EQ(without->second.retired, 1u);
  EXPECT_EQ(db.one("SELECT retired FROM app_node WHERE generation = 2 AND id = 'function:src/a.ts:main'"), "1");
  EXPECT_NE(check_type("topic:x", "topic")->find("which the reference keeps for its knowledge and design graphs"), std::string::npos);
  EXPECT_NE(check_type("x:1", "File")->find("has the unknown type 'File'"), std::string::npos);
  EXPECT_EQ(normalize_complexity(std::string("  ")).value(), std::nullopt);
  EXPECT_EQ(normalize_complexity(std::string("trivial")).error().message,
            "the complexity 'trivial' is not one of simple, moderate, complex");
  // A true result means a problem was found; a range of a single line, 5 to 5, is accepted.
  EXPECT_TRUE(check_line_range(-1, 3));
  EXPECT_FALSE(check_line_range(5, 5));
  EXPECT_EQ(edge_group("calls"), "behavioural");
  EXPECT_FALSE(edge_group("CALLS"));
  // The flag decides whether the claim "person" is honoured or turned into "scan".
  EXPECT_EQ(normalize_source(std::string("person"), false).value(), "scan");
  EXPECT_EQ(normalize_source(std::string("person"), true).value(), "person");
}

}  // namespace
}  // namespace rez::app_graph
