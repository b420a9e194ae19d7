// The in-memory graph's build, lookups and helpers.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "zid/graph/graph.hpp"

namespace {

using namespace rez;

// The kind comes from the id's prefix, so a test picks a node's kind by its id: "file:a.ts" makes
// a "file".
graph::NodeLite lite(const std::string& id, const std::string& title = "") {
  graph::NodeLite n;
  n.id = id;
  n.kind = std::string(graph::id_kind(id));
  n.title = title;
  return n;
}

// The id must have the "from|rel|to" form, since the graph indexes edges by id and looks them up
// by that key. `props` has to be the text of a JSON object.
model::Edge link(const std::string& from, const std::string& rel, const std::string& to, const char* props) {
  model::Edge e;
  e.id = from + "|" + rel + "|" + to;
  e.from = from;
  e.to = to;
  e.rel = rel;
  e.props = json::parse(props).value().as_object();
  return e;
}

// The first node id is given twice and the second edge ends at a node that does not exist, so one
// build covers replacement, dangling edges and props of the wrong type.
TEST(Graph, BuildLinksFlagsAndDanglingEdges) {
  auto g = graph::Graph::build({lite("symbol:a", "first"), lite("symbol:b"), lite("symbol:a", "second")},
                               {link("symbol:a", "calls", "symbol:b", R"({"confidence":"inferred","ambiguous":true})"),
                                link("symbol:b", "calls", "symbol:gone", R"({"ambiguous":true})"),
                                link("symbol:b", "uses", "symbol:a", R"({"confidence":3,"ambiguous":"true"})")});
  EXPECT_EQ(g->node("symbol:a")->title, "second");
  // Three nodes given leave 2, as the repeated id replaces; all 3 edges count, the dangling one
  // too.
  EXPECT_EQ(g->counts(), (std::pair<std::size_t, std::size_t>{2, 3}));
  ASSERT_EQ(g->links("symbol:a", true).size(), 1u);
  EXPECT_EQ(g->links("symbol:a", true)[0].other, "symbol:b");
  ASSERT_EQ(g->links("symbol:b", true).size(), 1u);  // the dangling edge gives no link
  EXPECT_EQ(g->links("symbol:b", false)[0].other, "symbol:a");
  EXPECT_TRUE(g->links("symbol:none", true).empty());
  EXPECT_TRUE(g->edge_ambiguous("symbol:a", "calls", "symbol:b"));
  EXPECT_EQ(g->edge_confidence("symbol:a", "calls", "symbol:b"), "inferred");
  // Its props do say true, but a dangling edge is not indexed and so is not found.
  EXPECT_FALSE(g->edge_ambiguous("symbol:b", "calls", "symbol:gone"));
  // The text "true" is not the boolean, and the number 3 below is not a text; neither is
  // converted.
  EXPECT_FALSE(g->edge_ambiguous("symbol:b", "uses", "symbol:a"));
  EXPECT_EQ(g->edge_confidence("symbol:b", "uses", "symbol:a"), std::nullopt);
  // Each link carries its edge's flags and its far node, both ways.
  const auto& out = g->links("symbol:a", true)[0];
  const auto& in = g->links("symbol:b", false)[0];
  for (const auto* l : {&out, &in}) {
    EXPECT_TRUE(l->ambiguous);
    ASSERT_NE(l->confidence, nullptr);
    EXPECT_EQ(*l->confidence, "inferred");
  }
  // Comparing addresses shows that a link leads to the graph's own node, not to a copy.
  EXPECT_EQ(out.node, g->node("symbol:b"));
  EXPECT_EQ(in.node, g->node("symbol:a"));
  // This is the "uses" link: the dangling edge before it in the list left no entry.
  const auto& plain = g->links("symbol:b", true)[0];
  EXPECT_FALSE(plain.ambiguous);
  EXPECT_EQ(plain.confidence, nullptr);
}

// Asks three times: a load that fails, one that succeeds, and one answered from what was kept.
TEST(Graph, SymbolNamesLoadOnceAndKeepAFailureUnkept) {
  auto g = graph::Graph::build({lite("symbol:a.ts#Run", "Run"), lite("symbol:b.ts#x", "x"), lite("file:a.ts")}, {});
  int loads = 0;
  bool broken = true;
  auto load = [&](const std::vector<std::string>& ids) -> Result<std::vector<model::Node>> {
    ++loads;
    if (broken) return fail("the store is closed");
    // Just the symbols are asked for, in id order; the file node is left out.
    EXPECT_EQ(ids, (std::vector<std::string>{"symbol:a.ts#Run", "symbol:b.ts#x"}));
    // Filled in reverse id order, so the sorted lists expected below cannot come from the loader's
    // order.
    std::vector<model::Node> out(2);
    out[0].id = "symbol:b.ts#x";
    out[0].title = "x";
    out[0].props = json::parse(R"({"name":"Run"})").value().as_object();  // props name wins over the title
    out[1].id = "symbol:a.ts#Run";
    out[1].title = "Run";
    return out;
  };
  auto failed = g->symbol_names(load);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "the store is closed");
  broken = false;
  auto names = g->symbol_names(load);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ((*names)->exact.at("Run"), (std::vector<std::string_view>{"symbol:a.ts#Run", "symbol:b.ts#x"}));
  EXPECT_EQ((*names)->lower.at("run").size(), 2u);
  // The title "x" is not a name here, because that node's props carry one.
  EXPECT_FALSE((*names)->exact.contains("x"));
  ASSERT_TRUE(g->symbol_names(load).has_value());
  // The failed load and the good one make 2; the third ask did not load.
  EXPECT_EQ(loads, 2);
}

// Compares whole walks as text, so order, depths and steps are checked together.
TEST(Graph, NeighbourhoodLevelsFiltersAndLimits) {
  auto g = graph::Graph::build(
      {lite("task:s1"), lite("task:s2"), lite("symbol:a"), lite("symbol:b"), lite("adr:c")},
      {link("task:s1", "touched", "task:s2", "{}"), link("task:s1", "about", "symbol:a", "{}"),
       link("symbol:b", "calls", "symbol:a", "{}"), link("task:s2", "about", "symbol:b", "{}"),
       link("symbol:b", "mentions", "adr:c", "{}"), link("adr:c", "about", "symbol:gone", "{}")});
  // Writes a node as id@depth[steps]. A step ends in ">" when the link was followed forwards and
  // "<" when backwards: "calls<symbol:a<" means a "calls" link entering symbol:a was followed
  // back.
  auto text = [](const std::vector<graph::Reached>& rs) {
    std::string s;
    for (const auto& r : rs) {
      s += r.id + "@" + std::to_string(r.depth) + "[";
      for (const auto& v : r.via) s += v.rel + "<" + v.from + (v.outgoing ? ">" : "<") + " ";
      s += "] ";
    }
    return s;
  };
  // The seeds are linked to each other by "touched", yet neither shows up as reached.
  EXPECT_EQ(text(g->neighbourhood({"task:s1", "task:s2"}, 1, {}, 200)),
            "symbol:a@1[about<task:s1> ] symbol:b@1[about<task:s2> ] ");
  // symbol:b is reached twice at depth 2, and its steps follow the frontier's id order, symbol:a
  // before task:s2. adr:c lies one step further and stays out.
  EXPECT_EQ(text(g->neighbourhood({"task:s1"}, 2, {}, 200)),
            "symbol:a@1[about<task:s1> ] task:s2@1[touched<task:s1> ] symbol:b@2[calls<symbol:a< about<task:s2> ] ");
  // symbol:b also has an "about" link, but it comes from task:s2, which only "touched" leads to.
  EXPECT_EQ(text(g->neighbourhood({"task:s1"}, 2, {{"about"}, {}}, 200)),
            "symbol:a@1[about<task:s1> ] ");
  // task:s2 fails the kind filter and is not walked through, so symbol:b loses the step that came
  // from it.
  EXPECT_EQ(text(g->neighbourhood({"task:s1"}, 2, {{}, {"symbol"}}, 200)),
            "symbol:a@1[about<task:s1> ] symbol:b@2[calls<symbol:a< ] ");
  EXPECT_TRUE(g->neighbourhood({"task:s1"}, 0, {}, 200).empty());
  EXPECT_TRUE(g->neighbourhood({"task:s1"}, 2, {}, 0).empty());
  // Three nodes lie within depth 2; the limit stops the walk at one.
  EXPECT_EQ(g->neighbourhood({"task:s1"}, 2, {}, 1).size(), 1u);
}

// Checks the free helpers on values alone, without building a graph.
TEST(Graph, OriginsPathsIdsAndStatuses) {
  auto origin = json::parse(R"({"path":"src/a.ts","line":12,"neg":-3,"half":12.5})").value();
  EXPECT_EQ(graph::origin_text(origin, "path"), "src/a.ts");
  EXPECT_EQ(graph::origin_int(origin, "line"), 12);
  EXPECT_EQ(graph::origin_int(origin, "neg"), -3);
  EXPECT_EQ(graph::origin_int(origin, "half"), std::nullopt);
  // A text has no members, so an origin that is not an object gives none.
  EXPECT_EQ(graph::origin_int(json::Value("src"), "line"), std::nullopt);
  struct {
    const char* path;
    const char* dir;
  } dirs[] = {{"src/a/b.ts", "src/a"}, {"b.ts", "."}, {"/b.ts", "."}, {"src/x", "src"}};
  for (const auto& d : dirs) EXPECT_EQ(graph::dir_of(d.path), d.dir) << d.path;
  EXPECT_EQ(graph::id_kind("plain"), "plain");
  EXPECT_EQ(graph::id_kind("symbol:a:b"), "symbol");
  EXPECT_EQ(graph::node_id("file", "x/y"), "file:x/y");
  EXPECT_TRUE(graph::status_closed(std::string("Archived")));
  // A done status is a class of its own and does not count as closed.
  EXPECT_FALSE(graph::status_closed(std::string("done")));
  EXPECT_FALSE(graph::status_closed(std::nullopt));
  EXPECT_TRUE(graph::is_inferred(std::string("inferred")));
  EXPECT_FALSE(graph::is_inferred(std::string("extracted")));
}

}  // namespace
