// The graph view's and the search's decoded queries: defaults, clamps, lists
// and the refusals of numbers; the node groups of the graph view.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/embed/embed.hpp"
#include "zid/file_store/store.hpp"
#include "kg/kg_api/queries.hpp"
#include "kg/kg_api/params.hpp"
#include "kg/kg_api/shapes.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;

// The search's record decoded from a query string, then normalised.
std::optional<search::SearchRequest> searched(std::string_view query) {
  // A refused query gives nothing and its message is lost, so the tests of refusal texts call
  // read_query themselves.
  auto q = json::read_query<kg_api::KgSearchQuery>(query);
  if (!q) return std::nullopt;
  return kg_api::search_params(*q);
}

// The graph view's record decoded from a query string, then normalised.
std::optional<kg_api::GraphParams> graphed(std::string_view query) {
  auto q = json::read_query<kg_api::KgGraphQuery>(query);
  if (!q) return std::nullopt;
  return kg_api::graph_params(*q);
}

// One `depth` key feeds two fields with different defaults and floors: absent gives 1 and 2, 0
// gives 0 and 1, and 7 gives 3 for both. In the last row %2B12 decodes to +12, so a leading plus
// is accepted, and the given limit beats the 250 of the lens.
TEST(KgReadQuery, GraphDefaultsAndClamps) {
  struct Case {
    const char* query;
    std::uint64_t limit;
    unsigned depth, impact_depth;
  } cases[] = {
      {"", 400, 1, 2},
      {"lens=code", 250, 1, 2},
      {"limit=0&depth=0", 1, 0, 1},
      {"limit=99999&depth=7", 1500, 3, 3},
      {"lens=code&limit=%2B12&depth=2", 12, 2, 2},
  };
  for (const auto& c : cases) {
    auto p = graphed(c.query);
    ASSERT_TRUE(p) << c.query;
    EXPECT_EQ(p->view.limit, c.limit) << c.query;
    EXPECT_EQ(p->view.depth, c.depth) << c.query;
    EXPECT_EQ(p->impact_depth, c.impact_depth) << c.query;
  }
  // Unknown words fall back without an error: "sideways" becomes Both. In `kinds` the blank item
  // and the empty one after the last comma are dropped, which leaves two.
  auto p = graphed(
      "kinds=task,%20,step,&source=code&direction=sideways&groupBy=none&mode=Impact&center=file:src/a.rs&path=src/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->view.kinds, (std::vector<std::string>{"task", "step"}));
  EXPECT_EQ(p->view.sources, std::vector<std::string>{"code"});
  EXPECT_EQ(p->view.direction, graph::Direction::Both);
  EXPECT_FALSE(p->group_by);
  EXPECT_FALSE(p->impact);  // only exactly "impact"
  EXPECT_EQ(p->view.center, "file:src/a.rs");
  EXPECT_EQ(p->view.path, "src/");
  // The accepted spellings of the same keys; the space before the second path is trimmed.
  p = graphed("groupBy=folder&mode=impact&paths=src/a.rs,%20src/b.rs&base=main&direction=in");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->group_by, "folder");
  EXPECT_TRUE(p->impact);
  EXPECT_EQ(p->paths, (std::vector<std::string>{"src/a.rs", "src/b.rs"}));
  EXPECT_EQ(p->base, "main");
  EXPECT_EQ(p->view.direction, graph::Direction::In);
  // An empty value means no grouping, just as "none" does.
  EXPECT_FALSE(graphed("groupBy=").value().group_by);
}

// Without `perNode` the lens decides, 2 for "code" and else 1; a given 9 is cut to 5 and a given 0
// raised to 1. A limit of 0 also becomes 1, but `expand` may stay 0. "vectors" is not exactly
// "vector", so it falls back to Hybrid.
TEST(KgReadQuery, SearchDefaultsClampsAndModes) {
  struct Case {
    const char* query;
    std::uint64_t limit;
    unsigned expand, per_node;
    search::Mode mode;
  } cases[] = {
      {"q=x", 20, 1, 1, search::Mode::Hybrid},
      {"q=x&lens=code", 20, 1, 2, search::Mode::Hybrid},
      {"q=x&lens=code&perNode=9&limit=0&expand=0&mode=lexical", 1, 0, 5, search::Mode::Lexical},
      {"q=x&limit=99999&expand=255&perNode=0&mode=vector", 100, 2, 1, search::Mode::Vector},
      {"q=x&mode=vectors", 20, 1, 1, search::Mode::Hybrid},
  };
  for (const auto& c : cases) {
    auto r = searched(c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->limit, c.limit) << c.query;
    EXPECT_EQ(r->expand, c.expand) << c.query;
    EXPECT_EQ(r->per_node, c.per_node) << c.query;
    EXPECT_EQ(r->mode, c.mode) << c.query;
  }
  auto r = searched("q=%20%20&families=code,&kinds=file&status=done&path=src/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->q, "  ");  // passed on; the search refuses it
  EXPECT_EQ(r->lens, "all");
  EXPECT_EQ(r->families, std::vector<std::string>{"code"});
  EXPECT_EQ(r->status, "done");
}

// These fail while the query is decoded, before any clamp: depth is held in eight bits, so 256 is
// refused although 255 would be cut to 3.
TEST(KgReadQuery, NumbersOutOfTheirRangeAreRefused) {
  struct Case {
    const char* query;
    const char* text;
  } cases[] = {
      {"depth=256", "number too large to fit in target type"},
      {"limit=-1", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"limit=99999999999999999999", "number too large to fit in target type"},
      {"depth=1.5", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // Decoded directly, since `graphed` would drop the message.
    auto q = json::read_query<kg_api::KgGraphQuery>(c.query);
    ASSERT_FALSE(q) << c.query;
    EXPECT_EQ(q.error().message, c.text) << c.query;
  }
  // The largest values the two fields hold still decode; the clamps then bring them down.
  EXPECT_TRUE(graphed("depth=255&limit=18446744073709551615"));
}

// The search's record: what an absent key holds, the widths of its
// numbers, the one spelling of perNode, and the words of a value.
TEST(KgReadQuery, SearchRecordDecoding) {
  // An absent `q` becomes an empty text while the other keys stay null, so a missing and an empty
  // `q` cannot be told apart afterwards.
  auto none = json::read_query<kg_api::KgSearchQuery>("");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_json(*none),
            R"({"q":"","lens":null,"kinds":null,"families":null,"status":null,"source":null,"path":null,"limit":null,)"
            R"("expand":null,"mode":null,"perNode":null})");
  // Keys are matched exactly: pernode, per_node and zz are unknown and ignored, along with their
  // bad values and the broken escape %ZZ. A known key given twice is refused even when both values
  // agree.
  struct Case {
    const char* query;
    const char* refusal;  // empty: decodes
  } cases[] = {
      {"q=x&expand=255&perNode=255", ""},
      {"q=x&expand=256", "number too large to fit in target type"},
      {"q=x&perNode=256", "number too large to fit in target type"},
      {"q=x&perNode=-1", "invalid digit found in string"},
      {"q=x&limit=18446744073709551616", "number too large to fit in target type"},
      {"q=x&pernode=zz&per_node=zz&zz=%ZZ", ""},
      {"q=x&q=x", "duplicate field `q`"},
  };
  for (const auto& c : cases) {
    auto q = json::read_query<kg_api::KgSearchQuery>(c.query);
    // An empty text stands for a query that decoded, so one comparison covers both outcomes.
    EXPECT_EQ(q ? std::string() : q.error().message, c.refusal) << c.query;
  }
  // In a value both + and %20 are spaces while %2B is a real plus, so perNode reads "+7". The
  // later pernode=3 does not overwrite it.
  auto q = json::read_query<kg_api::KgSearchQuery>("q=a+b%20c&perNode=%2B7&pernode=3");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->q, "a b c");
  EXPECT_EQ(q->per_node, 7);
}

TEST(KgReadQuery, NodeGroupsByFolderAndByScope) {
  using traverse_test::file;
  using traverse_test::sym;
  // Two files share a folder, one lies at the root, and the task has a scope but no path.
  traverse_test::Project p(
      {file("src/kg/api.rs", "rust"), file("src/kg/mod.rs", "rust"), file("README.md", "markdown"),
       R"({"id":"task:t","kind":"task","title":"T","source":"tasks","updatedAt":"2026-01-01T00:00:00Z",
           "props":{"scope":"web"}})"},
      {});
  auto g = p.host.open_graph("p1");
  ASSERT_TRUE(g);
  std::vector<graph::NodeLite> nodes;
  for (const auto& [id, n] : g->graph->nodes()) nodes.push_back(n);
  // Writes the list of groups and the map from node to group side by side, so each check covers
  // both.
  auto text = [](const kg_api::NodeGroups& ng) {
    return json::write(json::Value(ng.groups)) + " " + json::write(json::Value(ng.node_groups));
  };
  // By folder, the file at the root falls into the group "."; the task has no path and appears in
  // neither part.
  auto dir = kg_api::group_nodes(*g->store, nodes, "dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(text(*dir),
            R"([{"id":".","label":"."},{"id":"src/kg","label":"src/kg"}] )"
            R"({"file:README.md":".","file:src/kg/api.rs":"src/kg","file:src/kg/mod.rs":"src/kg"})");
  // By scope, only the task is grouped, under the "scope" of its props; the files are left out.
  auto scope = kg_api::group_nodes(*g->store, nodes, "scope");
  ASSERT_TRUE(scope);
  EXPECT_EQ(text(*scope), R"([{"id":"web","label":"web"}] {"task:t":"web"})");
  // An unknown grouping is not an error and gives empty groups.
  EXPECT_EQ(text(kg_api::group_nodes(*g->store, nodes, "folder").value()), "[] {}");
}

// The hub has 250 "contains" edges and two more, so 252 links compete for the 200 places.
TEST(KgReadQuery, NodeViewOfAHubIsCutAt200Entries) {
  using traverse_test::edge;
  using traverse_test::file;
  using traverse_test::sym;
  std::vector<std::string> nodes{file("src/hub.ts", "typescript")}, edges;
  for (int i = 0; i < 250; ++i) {
    char name[8];
    // Padding to three digits makes byte order equal to number order, s000 to s249; the four
    // characters and the closing zero fit the buffer.
    std::snprintf(name, sizeof name, "s%03d", i);
    nodes.push_back(sym("src/hub.ts", name, i + 1, i + 1));
    edges.push_back(edge("file:src/hub.ts", "contains", std::string("symbol:src/hub.ts#") + name));
  }
  // Gives s000 a second edge out of the hub, and the next line gives s001 one back into it, to
  // show that a neighbour with two edges takes two entries.
  edges.push_back(edge("file:src/hub.ts", "defines", "symbol:src/hub.ts#s000"));
  edges.push_back(edge("symbol:src/hub.ts#s001", "calls", "file:src/hub.ts"));
  traverse_test::Project p(nodes, edges);
  auto g = p.host.open_graph("p1");
  ASSERT_TRUE(g);
  auto view = kg_api::node_view(*g->store, *g->graph, "file:src/hub.ts");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->node.id, "file:src/hub.ts");
  // The project was built from nodes and edges alone, so there is no chunk to show.
  EXPECT_TRUE(view->chunks.empty());
  ASSERT_EQ(view->neighbors.size(), 200u);
  auto entry = [&](std::size_t k) {
    const auto& n = view->neighbors[k];
    return n.rel + " " + n.dir + " " + n.node.id;
  };
  // One entry per linking edge: out links of the walk first, then in links.
  EXPECT_EQ(entry(0), "contains out symbol:src/hub.ts#s000");
  EXPECT_EQ(entry(1), "defines out symbol:src/hub.ts#s000");
  EXPECT_EQ(entry(2), "contains out symbol:src/hub.ts#s001");
  EXPECT_EQ(entry(3), "calls in symbol:src/hub.ts#s001");
  // The two extra edges take entries 1 and 3, so from entry 4 on the symbol's number is two lower:
  // entry 199 is s197.
  EXPECT_EQ(entry(199), "contains out symbol:src/hub.ts#s197");
  EXPECT_EQ(json::write(json::to_value(*view)).substr(0, 30), R"({"node":{"id":"file:src/hub.ts)");

  // This symbol lies beyond the hub's cut, yet its own view still finds the hub, with the same
  // edge now seen as "in".
  auto leaf = kg_api::node_view(*g->store, *g->graph, "symbol:src/hub.ts#s249");
  ASSERT_TRUE(leaf);
  ASSERT_EQ(leaf->neighbors.size(), 1u);
  EXPECT_EQ(leaf->neighbors[0].dir, "in");
  auto none = kg_api::node_view(*g->store, *g->graph, "nope:x");
  ASSERT_FALSE(none);
  // The words "no such" matter: error_reply_for turns a text that holds them into a 404.
  EXPECT_EQ(none.error().message, "no such kg node: nope:x");
}

// The search's query vector: asked of the embedder only when the store
// holds vectors of the configured model, named by the embedder's model and
// matched against the configured model's table.
TEST(KgReadQuery, QueryVectorForTheConfiguredModelsVectors) {
  rez::testing::TempDir tmp;
  auto store = file_store::FileStore::open(tmp.path() / "kg", "p1");
  ASSERT_TRUE(store);
  auto batch = json::read<model::Batch>(R"({"nodes":[{"id":"doc:a","kind":"doc","title":"A","source":"docs","updatedAt":"t"}],
      "chunks":[{"id":"doc:a#0","nodeId":"doc:a","ord":0,"text":"how users are found"}]})");
  ASSERT_TRUE(batch);
  ASSERT_TRUE((*store)->apply(*batch));
  // The batch gives no hash, so the store's own is read back and handed in with the vector.
  const auto hash = (*store)->chunks({"doc:a#0"}).value().at(0).hash;
  ASSERT_TRUE((*store)->put_embeddings("bge-small-en-v1.5", {{"doc:a#0", hash, {1.0f, 0.0f}}}));
  auto meta = (*store)->meta().value();
  meta.model = "bge-small-en-v1.5";  // the reindex records the model its vectors are kept under
  ASSERT_TRUE((*store)->put_meta(meta));

  // The embedding library's state outlives a single test, so it is reset here and again at the
  // end.
  embed::reset_for_tests();
  std::vector<std::string> asked;
  // Captured by reference in the hook below, so the test can change the reply's status later on.
  long status = 200;
  // The hooks replace the network: each post is recorded by its URL and answered with the vector
  // 1, 0, the same as the stored one.
  embed::set_host_hooks(embed::HostHooks{
      [](const std::string& name) -> Result<std::string> { return fail("no secret " + name); },
      [&](const embed::HttpPost& p) -> Result<embed::HttpReply> {
        asked.push_back(p.url);
        return embed::HttpReply{status, R"({"data":[{"embedding":[1.0,0.0]}]})"};
      }});
  embed::KgSettings settings;
  settings.remote = embed::RemoteEmbedConfig{"http://127.0.0.1:9/v1/", "stub-embed", ""};
  search::SearchRequest req;
  req.q = "who finds users";

  // Neither of the next two requests may reach the embedder: a lexical search needs no vector, and
  // a model without stored vectors has nothing to compare one with. The empty `asked` below proves
  // it.
  req.mode = search::Mode::Lexical;
  EXPECT_FALSE(kg_api::query_vector_for(settings, **store, req));
  embed::KgSettings other = settings;
  other.model = "bge-base-en-v1.5";  // the store holds no vectors of it
  req.mode = search::Mode::Hybrid;
  EXPECT_FALSE(kg_api::query_vector_for(other, **store, req));
  EXPECT_TRUE(asked.empty());

  req.mode = search::Mode::Vector;
  auto vec = kg_api::query_vector_for(settings, **store, req);
  ASSERT_TRUE(vec);
  EXPECT_EQ(vec->model, "stub-embed");
  EXPECT_EQ(vec->table, "bge-small-en-v1.5");
  // One request so far, and the base URL's trailing slash is not doubled when the path is added.
  EXPECT_EQ(asked, std::vector<std::string>{"http://127.0.0.1:9/v1/embeddings"});
  // Built from the stored nodes without edges, so the hit cannot come from a neighbour.
  auto g = graph::Graph::build((*store)->snapshot().value().nodes, {});
  search::MemoryReader reader(*g);
  auto found = search::run(**store, reader, req, vec, search::file_store_names());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(json::to_json(found->engine), R"({"lexical":true,"vector":true,"model":"stub-embed"})");
  ASSERT_EQ(found->hits.size(), 1u);
  // Question and passage share the word "users", yet in vector mode the hit is credited to the
  // vector alone.
  EXPECT_EQ(found->hits[0].why, std::vector<std::string>{"vector"});

  status = 500;  // an embedder that fails leaves the search without vectors
  // A new question, so that a vector kept from the first one could not answer in place of the
  // failing embedder.
  req.q = "another question";
  EXPECT_FALSE(kg_api::query_vector_for(settings, **store, req));
  embed::reset_for_tests();
  // The hooks refer to locals of this test, so they must be gone before it returns.
  embed::set_host_hooks({});
}

}  // namespace
