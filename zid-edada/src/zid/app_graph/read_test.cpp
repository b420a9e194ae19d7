// The read views over a real graph database: node list, neighbours, focus,
// the layer graph, flows, tour and features.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/app_graph/app_graph.hpp"

namespace rez::app_graph {
namespace {

// Reads an optional counter. A missing key and a value that is not an unsigned integer both come
// back as 0, so it only proves something where a number other than 0 is expected.
std::uint64_t view_n(const json::Value* v) {
  std::uint64_t u = 0;
  return v && v->get_u64(u) ? u : 0;
}

// A fresh database for one test. tmp stands before z because members are built in order and
// destroyed in reverse: the directory exists before the file is opened in it, and the database
// goes before the directory does.
struct ViewDb {
  rez::testing::TempDir tmp;
  sqlite::ZavavAb z;
  ViewDb() : z(std::move(sqlite::open(tmp.path() / "graph.sqlite", "project").value())) {}
  Conn& c() { return z.conn(); }
  // Wraps the graph text as {"graph":...} and stores it as a new generation. The ASSERTs return
  // from this helper only, so after a failed write the calling test is marked failed but still
  // runs on.
  void write(const std::string& graph) {
    auto in = json::read<GenerationInput>(R"({"graph":)" + graph + "}");
    ASSERT_TRUE(in) << in.error().text();
    auto w = write_generation(c(), *in);
    ASSERT_TRUE(w) << w.error().message;
  }
};

// Takes the type from the id, up to its first colon: "function:src/app/main.ts:parse" gives
// "function". The extra text is pasted in raw before the closing brace, so it must start with a
// comma, and nothing is escaped.
std::string node(const std::string& id, const std::string& name, const std::string& extra = "") {
  const std::string type = id.substr(0, id.find(':'));
  return R"({"id":")" + id + R"(","type":")" + type + R"(","name":")" + name + "\"" + extra + "}";
}

// Edges weigh 0.5 unless the caller says otherwise, so a test gives a weight only where it should
// decide something. The ids go in unescaped.
std::string edge(const std::string& s, const std::string& d, const std::string& type, double w = 0.5) {
  return R"({"source":")" + s + R"(","target":")" + d + R"(","type":")" + type + R"(","weight":)" + json::format_f64(w) +
         "}";
}

// Collects one string per list entry, in list order and with repeats kept, so a comparison also
// checks order and duplicates. Every entry must hold the key as a string, since the lookup is
// dereferenced unchecked.
template <class V>
std::vector<std::string> ids_of(const V& list, const char* key = "id") {
  std::vector<std::string> out;
  for (const json::Value& v : list.as_array()) out.push_back(*v.find(key)->get_string());
  return out;
}

// A small application: two layers, a file with symbols, a config without
// a layer whose file shares the layer of its file node.
std::string app_graph_text() {
  // Seven nodes and five edges. The two edges from main.ts to db.ts differ only in type and
  // weight, walk has a loop to itself, and README and the cache concept are in no layer.
  return R"({"nodes":[)" + node("file:src/app/main.ts", "main.ts", R"(,"filePath":"src/app/main.ts")") + "," +
         node("function:src/app/main.ts:parseTree", "Parse tree", R"(,"filePath":"src/app/main.ts","summary":"Über alles")") +
         "," + node("function:src/app/main.ts:parse", "parse tree walker", R"(,"filePath":"src/app/main.ts")") + "," +
         node("function:src/app/main.ts:walk", "walk", R"(,"filePath":"src/app/main.ts","summary":"a parse of the tree")") +
         "," + node("file:src/db/db.ts", "db.ts", R"(,"filePath":"src/db/db.ts","complexity":"simple")") + "," +
         node("config:README", "README", R"(,"filePath":"README")") + "," +
         node("concept:cache", "Cache", R"(,"summary":"a layer-less idea")") + R"(],"edges":[)" +
         edge("file:src/app/main.ts", "file:src/db/db.ts", "imports", 0.9) + "," +
         edge("file:src/app/main.ts", "file:src/db/db.ts", "calls", 0.8) + "," +
         edge("function:src/app/main.ts:walk", "function:src/app/main.ts:walk", "calls", 0.2) + "," +
         edge("function:src/app/main.ts:walk", "function:src/app/main.ts:parse", "calls") + "," +
         edge("file:src/db/db.ts", "concept:cache", "depends_on") +
         R"(],"layers":[{"id":"db","name":"Data","nodeIds":["file:src/db/db.ts"]},)"
         R"({"id":"app","name":"App","nodeIds":["file:src/app/main.ts"]}]})";
}

TEST(AppReadViews, NodeListFiltersRanksAndPages) {
  ViewDb db;
  // No generation: the asked limit comes back as it was asked.
  NodesQuery none;
  // Far above the 500 that the same request is cut to further down, once a generation exists.
  none.limit = 10000;
  EXPECT_EQ(json::write(list_nodes(db.c(), none).value()),
            R"({"generation":null,"nodes":[],"total":0,"truncated":false,"limit":10000,"offset":0})");
  db.write(app_graph_text());

  // The text in what labels a failure, since all cases run through the same loop.
  struct Case {
    const char* what;
    NodesQuery q;
    std::vector<std::string> ids;
  };
  // Builds a default query and lets the lambda change it, so each case spells out only the field
  // it is about.
  auto with = [](auto set) {
    NodesQuery q;
    set(q);
    return q;
  };
  // The unranked cases expect id order. By id alone parse would come before parseTree, so the
  // "Parse Tree" case passes only if ranking by name works. In the nine-word case no node holds
  // "nowhere", so a hit means the ninth word was dropped; the two hits then tie and fall back to
  // id order.
  const std::vector<Case> cases = {
      {"types with a blank piece", with([](NodesQuery& q) { q.type = "file, ,config"; }),
       {"config:README", "file:src/app/main.ts", "file:src/db/db.ts"}},
      // main.ts's symbols have no layer of their own: they belong to their file's.
      {"a named layer", with([](NodesQuery& q) { q.layer = " app "; }),
       {"file:src/app/main.ts", "function:src/app/main.ts:parse", "function:src/app/main.ts:parseTree",
        "function:src/app/main.ts:walk"}},
      {"no layer", with([](NodesQuery& q) { q.layer = "(none)"; }), {"concept:cache", "config:README"}},
      {"a prefix with doubled slashes", with([](NodesQuery& q) { q.path_prefix = "src/app//"; }),
       {"file:src/app/main.ts", "function:src/app/main.ts:parse", "function:src/app/main.ts:parseTree",
        "function:src/app/main.ts:walk"}},
      {"complexity", with([](NodesQuery& q) { q.complexity = "simple"; }), {"file:src/db/db.ts"}},
      // Ranked: the exact name, a name that starts with the text, then one
      // holding both words apart.
      {"two words, ranked", with([](NodesQuery& q) { q.q = "Parse Tree"; }),
       {"function:src/app/main.ts:parseTree", "function:src/app/main.ts:parse", "function:src/app/main.ts:walk"}},
      // Lower-cased with full Unicode rules on both sides.
      {"a word with an umlaut", with([](NodesQuery& q) { q.q = "ÜBER"; }), {"function:src/app/main.ts:parseTree"}},
      {"nine words filter on eight", with([](NodesQuery& q) { q.q = "walk walk walk walk walk walk walk walk nowhere"; }),
       {"function:src/app/main.ts:parse", "function:src/app/main.ts:walk"}},
  };
  for (const auto& c : cases) {
    auto r = list_nodes(db.c(), c.q);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    // Compares whole lists, so an extra node or a wrong order fails as well as a missing one.
    EXPECT_EQ(ids_of(*r->find("nodes")), c.ids) << c.what;
  }

  NodesQuery page;
  // A limit of 0 is raised to 1 rather than refused. The total still counts all seven nodes, not
  // the page, and one of seven shown means truncated.
  page.limit = 0;
  auto one = list_nodes(db.c(), page).value();
  EXPECT_EQ(view_n(one.find("limit")), 1u);
  EXPECT_EQ(one.find("nodes")->as_array().size(), 1u);
  EXPECT_EQ(view_n(one.find("total")), 7u);
  EXPECT_TRUE(*one.find("truncated")->get_bool());
  page.limit = 10000;
  EXPECT_EQ(view_n(list_nodes(db.c(), page)->find("limit")), 500u);

  // Types are matched with their case, so 'File' is refused although 'file' exists. In a comma
  // list the message names only the bad piece: 'hard', not 'simple,hard'.
  const std::vector<std::pair<NodesQuery, std::string>> refused = {
      {with([](NodesQuery& q) { q.type = "File"; }),
       "'File' is not a node type (types: file, function, class, module, concept, config, document, service, table, "
       "endpoint, pipeline, schema, resource, domain, flow, step, feature)"},
      {with([](NodesQuery& q) { q.complexity = "simple,hard"; }),
       "complexity must be one of simple, moderate, complex, not 'hard'"},
      {with([](NodesQuery& q) { q.source = "robot"; }), "source must be one of scan, person, agent, not 'robot'"},
  };
  for (const auto& [q, message] : refused) {
    auto r = list_nodes(db.c(), q);
    // Must stop the test here, because the lines below read the error, which exists only on a
    // refusal.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, message);
  }
  // Only generation 1 has been written, so asking for 7 must fail rather than fall back to the
  // newest.
  NodesQuery old;
  old.generation = 7;
  EXPECT_EQ(list_nodes(db.c(), old).error().code, "unknown_generation");
}

TEST(AppReadViews, NeighboursWalkHopsOnceAnEdge) {
  ViewDb db;
  NeighboursQuery q;
  // The same unknown id gives two messages: before the first write there is no generation to look
  // in, afterwards the message names the generation searched.
  EXPECT_EQ(node_view(db.c(), "file:x", q).error().message, "no node 'file:x': the application has no generation yet");
  db.write(app_graph_text());
  EXPECT_EQ(node_view(db.c(), "file:x", q).error().message, "no node 'file:x' in generation 1");
  // Directions are matched with their case too: "IN" is not taken for "in".
  q.dir = "IN";
  EXPECT_EQ(node_view(db.c(), "file:src/app/main.ts", q).error().message, "dir must be out, in or both, not 'IN'");

  // The loop on walk shows once, as out.
  q.dir.reset();
  auto w = node_view(db.c(), "function:src/app/main.ts:walk", q).value();
  std::vector<std::string> seen;
  // Each neighbour entry wraps the edge with the direction it was followed in, so the text joins
  // the two and a loop listed twice would show up as an extra line.
  for (const auto& it : w.find("neighbours")->as_array())
    seen.push_back(*it.find("direction")->get_string() + " " + *it.find("edge")->find("target")->get_string());
  EXPECT_EQ(seen, (std::vector<std::string>{"out function:src/app/main.ts:parse", "out function:src/app/main.ts:walk"}));
  // The layer filter of the node list counts walk under its file's layer, but the view of a single
  // node leaves the layer null, as no layer lists the function itself.
  EXPECT_TRUE(w.find("layer")->is_null());

  // Two hops out of main.ts: both edges to db.ts at hop 1, db.ts's edge at hop 2.
  q.hops = 9;
  q.dir = "out";
  // Asking for 9 hops is not refused. The walk ends after two because the cache concept has no
  // edge leading out.
  auto m = node_view(db.c(), "file:src/app/main.ts", q).value();
  EXPECT_EQ(json::write(*m.find("layer")), R"({"id":"app","name":"App"})");
  std::vector<std::string> hops;
  for (const auto& it : m.find("neighbours")->as_array())
    hops.push_back(std::to_string(view_n(it.find("hop"))) + " " + *it.find("edge")->find("type")->get_string() + " " +
                   *it.find("from")->get_string());
  // Both parallel edges at hop 1 are kept although they reach the same node, with the 0.9 one
  // ahead of the 0.8 one. "from" is the node the walk stood on, so the last entry names db.ts and
  // not the start.
  EXPECT_EQ(hops, (std::vector<std::string>{"1 imports file:src/app/main.ts", "1 calls file:src/app/main.ts",
                                            "2 depends_on file:src/db/db.ts"}));
  // The walk finds three edges in all: a limit of 2 leaves one out and truncates, while 3 fits
  // exactly and must not be reported as cut.
  q.limit = 2;
  EXPECT_TRUE(*node_view(db.c(), "file:src/app/main.ts", q)->find("truncated")->get_bool());
  q.limit = 3;
  EXPECT_FALSE(*node_view(db.c(), "file:src/app/main.ts", q)->find("truncated")->get_bool());
}

// The walk's cut: limit + 1 rows are read per node, so exactly `limit`
// edges fit and one more truncates.
TEST(AppReadViews, NeighboursCutAtTheLimit) {
  ViewDb db;
  std::string nodes, edges;
  // Targets t0 to t299, shared by all hubs, so the largest hub has 300 different neighbours.
  for (int i = 0; i < 300; ++i) nodes += std::string(i ? "," : "") + node("service:t" + std::to_string(i), "t");
  // One hub exactly at the default limit of 200, one a single edge over it and one well past it.
  for (int hub : {200, 201, 300}) {
    const std::string id = "service:hub" + std::to_string(hub);
    nodes += "," + node(id, id);
    // The comma depends on the whole edge text and not on i, because the text grows across the
    // hubs: the second hub's first edge, with i at 0, still needs one before it.
    for (int i = 0; i < hub; ++i) edges += std::string(edges.empty() ? "" : ",") + edge(id, "service:t" + std::to_string(i), "calls");
  }
  db.write(R"({"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}");
  struct Case {
    const char* hub;
    std::optional<std::uint64_t> limit;
    std::size_t items;
    bool truncated;
  };
  // Without a limit 200 applies: 200 edges fit, 201 give 200 and truncated. A limit of 0 acts as
  // 1, 5000 lets all 300 through, and 199 against 200 edges is cut by just one.
  const std::vector<Case> cases = {
      {"service:hub200", std::nullopt, 200, false}, {"service:hub201", std::nullopt, 200, true},
      {"service:hub300", std::nullopt, 200, true},  {"service:hub300", 5000, 300, false},
      {"service:hub300", 0, 1, true},               {"service:hub200", 199, 199, true},
  };
  for (const auto& c : cases) {
    NeighboursQuery q;
    q.limit = c.limit;
    q.dir = "out";
    auto r = node_view(db.c(), c.hub, q);
    ASSERT_TRUE(r) << c.hub << ": " << r.error().message;
    // A case without a limit prints 0 in the label.
    EXPECT_EQ(r->find("neighbours")->as_array().size(), c.items) << c.hub << " " << c.limit.value_or(0);
    EXPECT_EQ(*r->find("truncated")->get_bool(), c.truncated) << c.hub << " " << c.limit.value_or(0);
  }
}

TEST(AppReadViews, FocusKeepsTheStrongestAndCutsToTheLimit) {
  ViewDb db;
  std::string nodes = node("service:hub", "hub"), edges;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "service:s" + std::to_string(i);
    nodes += "," + node(id, id);
    // Only s7 is heavier, and it is neither first nor last by id, so its place right after the
    // seed can come only from the weight.
    edges += std::string(i ? "," : "") + edge("service:hub", id, "calls", i == 7 ? 0.9 : 0.5);
  }
  // Two edges that do not touch the seed: s7 to s0 has both ends kept after the cut, while s7 to
  // s1 loses an end.
  edges += "," + edge("service:s7", "service:s0", "calls") + "," + edge("service:s7", "service:s1", "calls");
  FocusQuery q;
  q.id = "service:hub";
  // The seed is asked for twice, through id and through ids, and must still count once.
  q.ids = {"service:hub", "service:gone"};
  // With no generation every asked id is missing. The list has no repeats and is in id order, gone
  // before hub, although hub was asked first.
  auto empty = focus_view(db.c(), q).value();
  EXPECT_EQ(json::write(empty),
            R"({"generation":null,"nodes":[],"edges":[],"truncated":false,"totalNodes":0,"missing":["service:gone","service:hub"]})");
  db.write(R"({"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}");

  // Room for the seed and two of its ten neighbours.
  q.limit = 3;
  auto f = focus_view(db.c(), q).value();
  // The seed, the heaviest neighbour, then the rest by id.
  EXPECT_EQ(ids_of(*f.find("nodes")), (std::vector<std::string>{"service:hub", "service:s7", "service:s0"}));
  // Counts what was reached before the cut: the hub and its ten neighbours, not the three nodes
  // returned.
  EXPECT_EQ(view_n(f.find("totalNodes")), 11u);
  EXPECT_TRUE(*f.find("truncated")->get_bool());
  EXPECT_EQ(json::write(*f.find("missing")), R"(["service:gone"])");
  std::vector<std::string> kept_edges;
  for (const auto& e : f.find("edges")->as_array())
    kept_edges.push_back(*e.find("source")->get_string() + ">" + *e.find("target")->get_string());
  // An edge is returned only if both its ends survived the cut. The hub's edge to s1 and the one
  // from s7 to s1 therefore drop out together with s1, and s7 to s0 stays.
  EXPECT_EQ(kept_edges, (std::vector<std::string>{"service:hub>service:s0", "service:hub>service:s7",
                                                  "service:s7>service:s0"}));

  // Each entry breaks one thing in a query that is otherwise good, so the message can come only
  // from that change.
  const std::vector<std::pair<std::function<void(FocusQuery&)>, std::string>> refused = {
      {[](FocusQuery& x) { x.hops = 0; }, "hops must be 1 to 4, not 0"},
      {[](FocusQuery& x) { x.dir = "up"; }, "dir must be out, in or both, not 'up'"},
      {[](FocusQuery& x) {
         x.id.reset();
         x.ids.clear();
         // x0 to x500 are 501 different ids, one over the limit. The single id was reset first, so
         // the list alone is at fault.
         for (int i = 0; i < 501; ++i) x.ids.push_back("service:x" + std::to_string(i));
       },
       "give 1 to 500 node ids in 'ids' (or one 'id')"},
      {[](FocusQuery& x) { x.edge_types = {"calls", "rings"}; }, "'rings' is not an edge type"},
  };
  for (const auto& [set, message] : refused) {
    // A fresh copy each time, or the fault of one case would carry over into the next.
    FocusQuery bad = q;
    set(bad);
    auto r = focus_view(db.c(), bad);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message, message);
  }
  // The body: null where the record allows it, never for a list.
  EXPECT_TRUE(json::read<FocusQuery>(R"({"id":null,"hops":null,"dir":null})"));
  EXPECT_FALSE(json::read<FocusQuery>(R"({"ids":null})"));
  // Hops must be written as an integer: 2.0 is refused though its value is whole.
  EXPECT_FALSE(json::read<FocusQuery>(R"({"hops":2.0})"));
}

TEST(AppReadViews, LayerGraphFlowsTourAndFeatures) {
  ViewDb db;
  // Every view's empty form.
  EXPECT_EQ(json::write(layers_view(db.c(), std::nullopt).value()),
            R"({"generation":null,"layers":[],"edges":[],"unassigned":0})");
  EXPECT_EQ(json::write(flows_view(db.c(), std::nullopt).value()),
            R"({"generation":null,"domains":[],"unassignedFlows":[],"crossDomain":[],"counts":{"domains":0,"flows":0,"steps":0}})");
  EXPECT_EQ(json::write(tour_view(db.c(), std::nullopt).value()), R"({"generation":null,"steps":[],"count":0})");
  // Here unassigned is null without a generation, while the layer view gives the count 0. Once a
  // graph is written it turns into a list of folders.
  EXPECT_EQ(json::write(features_view(db.c(), std::nullopt).value()),
            R"({"generation":null,"layers":[],"unassigned":null,"featureNodes":[]})");

  // The order in meta runs against the edge weights below: check has order 1 and weight 0.9,
  // charge has order 2 and weight 0.1. The path of main.ts has a leading dot and a doubled slash
  // on purpose, to show where it is tidied and where it is not.
  std::string nodes = node("domain:billing", "Billing", R"(,"domainMeta":{"entities":["Invoice"],"entryPoint":"api"})") +
                      "," + node("flow:pay", "Pay") + "," + node("flow:refund", "Refund") + "," +
                      node("step:charge", "Charge", R"(,"meta":{"order":2})") + "," +
                      node("step:check", "Check", R"(,"meta":{"order":1},"filePath":"src/pay.ts","lineRange":[3,9])") +
                      "," + node("step:log", "Log") + "," +
                      node("file:src/app/main.ts", "main.ts", R"(,"filePath":"./src//app/main.ts","meta":{"featureId":"login"})");
  // 150 files, more than the 100 a folder lists. Counting from 1000 keeps every number at four
  // digits, so order by text and order by number agree.
  for (int i = 0; i < 150; ++i) {
    const std::string p = "lib/f" + std::to_string(1000 + i) + ".ts";
    nodes += "," + node("file:" + p, p, R"(,"filePath":")" + p + "\"");
  }
  // In no layer and in no folder, to fill the unassigned part of the feature view.
  nodes += "," + node("file:top.ts", "top.ts", R"(,"filePath":"top.ts")");
  // Of these edges only the last three join nodes that have a layer, so only they can show up in
  // the layer graph. No contains_flow edge leads to flow:refund, which leaves it without a domain.
  std::string edges = edge("domain:billing", "flow:pay", "contains_flow") + "," +
                      edge("flow:pay", "step:charge", "flow_step", 0.1) + "," +
                      edge("flow:pay", "step:check", "flow_step", 0.9) + "," +
                      edge("flow:refund", "step:log", "flow_step") + "," +
                      edge("flow:pay", "flow:refund", "cross_domain", 0.3) + "," +
                      edge("file:src/app/main.ts", "file:lib/f1000.ts", "imports") + "," +
                      edge("file:src/app/main.ts", "file:lib/f1001.ts", "calls") + "," +
                      edge("file:lib/f1002.ts", "file:src/app/main.ts", "calls");
  std::string lib_ids;
  for (int i = 0; i < 150; ++i) lib_ids += std::string(i ? "," : "") + "\"file:lib/f" + std::to_string(1000 + i) + ".ts\"";
  // The tour step names a node that does not exist and names flow:pay twice.
  db.write(R"({"nodes":[)" + nodes + R"(],"edges":[)" + edges + R"(],"layers":[)" +
           R"({"id":"ui","name":"UI","nodeIds":["file:src/app/main.ts"]},{"id":"lib","name":"Lib","nodeIds":[)" + lib_ids +
           R"(]}],"tour":[{"title":"Begin","nodeIds":["flow:pay","step:none","flow:pay"]}]})");

  auto layers = layers_view(db.c(), std::nullopt).value();
  // Edges are grouped by direction: imports and calls from ui to lib add up to one entry with
  // count 2 and its types sorted, while the single call back gets an entry of its own.
  EXPECT_EQ(json::write(*layers.find("edges")),
            R"([{"from":"ui","to":"lib","count":2,"types":["calls","imports"]},{"from":"lib","to":"ui","count":1,"types":["calls"]}])");
  EXPECT_EQ(view_n(layers.find("generation")), 1u);

  auto flows = flows_view(db.c(), std::nullopt).value();
  const json::Value& billing = flows.find("domains")->as_array().at(0);
  EXPECT_EQ(json::write(*billing.find("entities")), R"(["Invoice"])");
  // The node's domainMeta has no businessRules, and the view answers with an empty list rather
  // than leaving the key out.
  EXPECT_EQ(json::write(*billing.find("businessRules")), "[]");
  EXPECT_EQ(*billing.find("entryPoint")->get_string(), "api");
  const json::Value& pay = billing.find("flows")->as_array().at(0);
  // The steps' own order wins over the edge weights.
  EXPECT_EQ(ids_of(*pay.find("steps")), (std::vector<std::string>{"step:check", "step:charge"}));
  EXPECT_EQ(json::write(*pay.find("steps")->as_array().at(0).find("lineRange")), "[3,9]");
  // The cross_domain edge from flow:pay does not give flow:refund a domain; only contains_flow
  // would.
  EXPECT_EQ(ids_of(*flows.find("unassignedFlows")), std::vector<std::string>{"flow:refund"});
  EXPECT_EQ(json::write(*flows.find("crossDomain")),
            R"([{"from":"flow:pay","to":"flow:refund","description":null,"weight":0.3}])");
  // Three steps, because step:log counts even though its flow belongs to no domain.
  EXPECT_EQ(json::write(*flows.find("counts")), R"({"domains":1,"flows":2,"steps":3})");

  auto tour = tour_view(db.c(), std::nullopt).value();
  EXPECT_EQ(view_n(tour.find("count")), 1u);
  const json::Value& step = tour.find("steps")->as_array().at(0);
  // The unknown step:none is dropped, but the repeated flow:pay stays twice, in the order written.
  EXPECT_EQ(ids_of(*step.find("nodes")), (std::vector<std::string>{"flow:pay", "flow:pay"}));

  auto features = features_view(db.c(), std::nullopt).value();
  const auto& fl = features.find("layers")->as_array();
  // An ASSERT, since both entries are indexed below.
  ASSERT_EQ(fl.size(), 2u);
  // The folder comes from the tidied path: "./src//app/main.ts" falls under "src/app".
  EXPECT_EQ(json::write(*fl[0].find("folders")->as_array().at(0).find("folder")), R"("src/app")");
  const json::Value& lib = fl[1].find("folders")->as_array().at(0);
  // The count covers all 150 files, while the list stops at 100 and the flag says so.
  EXPECT_EQ(view_n(lib.find("count")), 150u);
  EXPECT_TRUE(*lib.find("filesTruncated")->get_bool());
  EXPECT_EQ(lib.find("files")->as_array().size(), 100u);
  // A file without a folder goes under ".". step:check also has a path and no layer, yet it is not
  // listed here.
  EXPECT_EQ(json::write(*features.find("unassigned")),
            R"([{"folder":".","count":1,"filesTruncated":false,"files":[{"id":"file:top.ts","name":"top.ts","type":"file","filePath":"top.ts","complexity":null,"summary":"","sourceProject":null}]}])");
  // The path is given back as it was written, dot and doubled slash included, unlike the folder
  // name above.
  EXPECT_EQ(json::write(*features.find("featureNodes")),
            R"([{"id":"file:src/app/main.ts","name":"main.ts","type":"file","layer":"ui","filePath":"./src//app/main.ts","featureId":"login"}])");
}

}  // namespace
}  // namespace rez::app_graph
