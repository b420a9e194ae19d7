/*
 * Tests the pattern language from text to rows: parse and render_error for refusals, and run
 * against a real store for matches and limits. Graph owns a temporary store that the tests fill
 * node by node and edge by edge, and its ask() wraps a pattern in a query request and runs it.
 * Most checks compare the node ids along each path, the stored direction of its edges, or the
 * exact error text and column.
 */
#include "zid/pattern/pattern.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::pattern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member order matters: s is declared after tmp, so the store is destroyed before the directory
// that holds its file.
struct Graph {
  rez::testing::TempDir tmp;
  std::unique_ptr<sqlite_store::GraphStore> s;
  Graph() {
    const fs::path p = tmp.path() / "graph.sqlite";
    s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p2").value());
  }
  // Takes the kind from the id, so file:a becomes a file node. A failed ASSERT_TRUE here leaves
  // just this helper; the calling test goes on.
  void node(const std::string& id) {
    model::Node n;
    n.id = id;
    n.kind = std::string(model::kind_of(id));
    n.title = id;
    n.source = "code";
    n.updated_at = "t";
    ASSERT_TRUE(s->with_conn([&](sqlite::Conn& c) { return sqlite::put_node(c, n); }));
  }
  void edge(const std::string& from, const std::string& rel, const std::string& to) {
    model::Edge e;
    e.from = from;
    e.rel = rel;
    e.to = to;
    e.source = "code";
    ASSERT_TRUE(s->with_conn([&](sqlite::Conn& c) { return sqlite::put_edge(c, e); }));
  }
  // With depth unset the default limit applies, which the limits check below shows as 8. The
  // defaults for valve and time are meant to be out of the way unless a test lowers the valve.
  Result<PatternAnswer, queries::QueryError> ask(const std::string& pattern, std::optional<std::uint32_t> depth = {},
                                                 std::uint64_t valve = 20000) {
    queries::QueryReq q;
    q.pattern = pattern;
    q.depth = depth;
    return run(*s, q, valve, 3s);
  }
};

TEST(PatternRun, MatchesPathsWithTheirEdges) {
  Graph g;
  g.node("feature:f1");
  g.node("file:a");
  g.node("commit:c1");
  g.node("file:b");
  g.edge("feature:f1", "implemented_in", "file:a");
  g.edge("commit:c1", "touched", "file:a");
  auto a = g.ask("feature:f1 -[implemented_in]-> file <-[touched]- commit");
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->rows.size(), 1u);
  ASSERT_EQ(a->rows[0].edges.size(), 2u);
  EXPECT_TRUE(a->rows[0].edges[0].outgoing);
  // The step is written <-[touched]-, so the path goes from file:a to commit:c1 against the stored
  // edge, and outgoing is false.
  EXPECT_FALSE(a->rows[0].edges[1].outgoing);
  EXPECT_EQ(a->rows[0].nodes[2].id, "commit:c1");
  EXPECT_EQ(json::to_json(a->limits), R"({"depth":8,"maxDepth":32,"limit":200,"hit":[]})");
  // A pattern of one node and no steps is valid and lists the matching nodes, here file:a and
  // file:b.
  auto files = g.ask("file");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->total, 2u);
  auto either = g.ask("file:a -[touched]- *");
  ASSERT_TRUE(either);
  ASSERT_EQ(either->rows.size(), 1u);
  // An either-way step still reports how the edge is stored: touched runs from the commit into
  // file:a.
  EXPECT_FALSE(either->rows[0].edges[0].outgoing);
  // An id with no node gives an empty answer, not an error.
  EXPECT_TRUE(g.ask("task:none -[*]-> *")->rows.empty());
}

// Each step reads the edges of its direction and relations only: every
// form (out, in, either way; named relations or any) gives exactly its paths.
TEST(PatternRun, EachDirectionAndRelationFormFindsItsPaths) {
  Graph g;
  for (const char* id : {"file:a", "file:b", "file:c", "task:t", "epic:e"}) g.node(id);
  g.edge("file:a", "calls", "file:b");
  g.edge("file:b", "imports", "file:c");
  g.edge("file:c", "calls", "file:a");
  g.edge("task:t", "touches", "file:a");
  g.edge("task:t", "part_of", "epic:e");
  struct Case {
    const char* pattern;
    const char* paths;  // each row's node ids, rows by depth then ids
  };
  // A length covers the step's whole relation list: calls|imports*2 finds a, b, c through one
  // calls edge and one imports edge. In the case starting at file:b, the second step could go from
  // file:a straight back to file:b, but that path is not expected, so a path does not visit a node
  // twice.
  const Case cases[] = {
      {"file:a -[calls]-> file", "file:a>file:b"},
      {"file:a <-[calls]- file", "file:a>file:c"},
      {"file:a -[calls]- file", "file:a>file:b file:a>file:c"},
      {"file:a -[*]-> *", "file:a>file:b"},
      {"file:a <-[*]- *", "file:a>file:c file:a>task:t"},
      {"file:a -[*]- *", "file:a>file:b file:a>file:c file:a>task:t"},
      {"file:a -[calls|imports*2]-> file", "file:a>file:b>file:c"},
      {"file:a -[calls|imports*1..2]-> file", "file:a>file:b file:a>file:b>file:c"},
      {"task -[touches]-> file -[calls]-> file", "task:t>file:a>file:b"},
      {"epic <-[part_of]- task -[*]-> file", "epic:e>task:t>file:a"},
      {"file:a -[part_of]-> *", ""},
      // Each way the first term reads its nodes: any node, kinds, one id.
      {"* -[part_of]-> epic", "task:t>epic:e"},
      {"epic|task -[part_of|touches]-> *", "task:t>epic:e task:t>file:a"},
      {"task:t -[part_of]-> epic", "task:t>epic:e"},
      {"task:nope -[part_of]-> epic", ""},
      // Steps of different forms in one pattern: each step keeps to its own.
      {"file:b <-[calls]- file -[*]- *", "file:b>file:a>file:c file:b>file:a>task:t"},
      {"task -[*]-> file <-[calls]- file", "task:t>file:a>file:c"},
  };
  for (const Case& c : cases) {
    auto a = g.ask(c.pattern);
    ASSERT_TRUE(a) << c.pattern << ": " << a.error().message;
    std::string got;
    for (const PatternRow& r : a->rows) {
      if (!got.empty()) got += " ";
      for (std::size_t k = 0; k < r.nodes.size(); ++k) got += (k ? ">" : "") + r.nodes[k].id;
    }
    EXPECT_EQ(got, c.paths) << c.pattern;
    // No case reaches a row limit, so the total must equal the rows returned.
    EXPECT_EQ(a->total, a->rows.size()) << c.pattern;
  }
  // A pair linked both ways is one path either way round; its edge is the
  // one leaving the path's node.
  g.edge("file:b", "calls", "file:a");
  auto both = g.ask("file:a -[calls]- file:b");
  ASSERT_TRUE(both) << both.error().message;
  ASSERT_EQ(both->rows.size(), 1u);
  EXPECT_TRUE(both->rows[0].edges[0].outgoing);
  EXPECT_EQ(both->rows[0].edges[0].src, "file:a");
}

TEST(PatternRun, RefusalsAndRenderedErrors) {
  Graph g;
  auto bad = g.ask("task -[touched] -> file");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "bad_pattern");
  // The caret line has 17 spaces: two of indent and 15 to reach column 16.
  EXPECT_EQ(bad.error().message,
            "pattern: expected '->' (out) or '-' (either way) after ']' at column 16, found ' '\n"
            "  task -[touched] -> file\n"
            "                 ^");
  // The minimum lengths are added up, 5 + 4 = 9, and refused against the depth limit although the
  // graph is empty. The same pattern passes below with depth 9.
  auto deep = g.ask("task -[part_of*5]-> epic -[part_of*4]-> project");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message,
            "this pattern needs at least 9 edges and the depth limit is 8 (the most is 32): raise 'depth'");
  EXPECT_TRUE(g.ask("task -[part_of*5]-> epic -[part_of*4]-> project", 9));
  // A blank pattern gets bad_request, while the malformed one above gets bad_pattern.
  EXPECT_EQ(g.ask("  ").error().code(), "bad_request");

  struct Case {
    const char* text;
    const char* expected;
    const char* found;
    std::size_t column;
  };
  // The column depends on the kind of error. A number too big to hold points at its first digit
  // (16), a zero or reversed range just past the length (17 and 20), and an unclosed quote one
  // past the last character (8).
  const Case cases[] = {
      {"task||epic", "a kind of the graph registry (kg-registry.json: task, epic, feature, file, commit, person, ...)", "''", 6},
      {"task|tas", "a kind of the graph registry (kg-registry.json: task, epic, feature, file, commit, person, ...)", "'tas'", 6},
      {"nokind:t1", "an id whose kind is in the graph registry (kg-registry.json: task, epic, feature, file, commit, person, ...)",
       "'nokind' in 'nokind:t1'", 1},
      {"task:", "a node id of the form kind:name", "'task:'", 1},
      {"task -[]-> file", "a relation (implemented_in, touched, depends_on, ...), or '*' for any", "']'", 8},
      {"task -[touched*0]-> file", "a length of at least 1 (a step is at least one edge)", "0", 17},
      {"task -[touched*3..2]-> file", "a length from 1 to 32, the minimum no more than the maximum", "3..2", 20},
      {"task -[touched*99999999999]-> file", "a length of at most 32", "'9'", 16},
      {"\"task:a\\x\"", "'\\\"' or '\\\\' after a backslash", "'x'", 9},
      {"\"task:a", "a closing '\"' for the quoted id", "the end of the pattern", 8},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().expected, c.expected) << c.text;
    EXPECT_EQ(r.error().found, c.found) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  // Covers several rules at once: a repeated relation is kept once, a space may stand before the
  // length star, 2.. leaves the maximum empty, and ]- sets both directions.
  auto steps = parse("task -[touched|touched *2..]- file <-[*]- *");
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->steps[0].rels, std::vector<std::string>{"touched"});
  EXPECT_EQ(steps->steps[0].minh, 2u);
  EXPECT_FALSE(steps->steps[0].maxh);
  EXPECT_TRUE(steps->steps[0].o && steps->steps[0].i);
  EXPECT_EQ(std::get<IdNode>(parse("\"task:a\\\"b\"")->nodes[0]).id, "task:a\"b");
  // Each step takes eight parameters starting at ?7, so the second step begins at 7 + 8 = 15.
  EXPECT_EQ(spec_rows(2), "spec(seg, o, i, rels, minh, maxh, nks, nid) AS (VALUES (?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14), "
                          "(?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22))");
}

// Many anchors do not eat the valve: it bounds what the steps add.
TEST(PatternRun, TheValveCountsStepRowsNotAnchors) {
  Graph g;
  // Thirty starting nodes against a valve of 10: if they counted, the first query would already
  // report a hit. Its single edge adds one row.
  for (int k = 0; k < 30; ++k) g.node("task:t" + std::to_string(k));
  g.node("epic:e");
  g.edge("task:t29", "part_of", "epic:e");
  auto a = g.ask("task -[part_of]-> epic", std::nullopt, 10);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->rows.size(), 1u);
  EXPECT_TRUE(a->limits.hit.empty());
  // Twelve more edges make 13 step rows with the one from task:t29, which is over 10, so the
  // answer still succeeds but lists valve among the limits hit.
  for (int k = 0; k < 12; ++k) g.edge("task:t" + std::to_string(k), "part_of", "epic:e");
  auto full = g.ask("task -[part_of]-> epic", std::nullopt, 10);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->limits.hit, std::vector<std::string>{"valve"});
}

}  // namespace
}  // namespace rez::pattern
