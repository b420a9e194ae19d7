#include "zid/search/search.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "zid/sqlite/rows.hpp"

namespace rez::search {
namespace {

namespace fs = std::filesystem;

struct SearchGraph {
  rez::testing::TempDir tmp;
  std::unique_ptr<sqlite_store::GraphStore> s;
  SearchGraph() {
    const fs::path p = tmp.path() / "graph.sqlite";
    s = std::move(sqlite_store::from_opened(std::move(sqlite::open(p, "project").value()), p, "p2").value());
  }
};

TEST(GraphSearch, RanksFusesAndWidensThroughTheGraph) {
  SearchGraph g;
  auto batch = json::read<model::Batch>(R"J({
    "nodes": [{"id":"symbol:getUserById","kind":"symbol","title":"getUserById","source":"code","updatedAt":"t",
               "origin":{"path":"src/users.ts","line":3}},
              {"id":"task:1","kind":"task","title":"Fix lookups","source":"code","updatedAt":"t"},
              {"id":"symbol:find","kind":"symbol","title":"find","source":"code","updatedAt":"t"}],
    "edges": [{"from":"task:1","rel":"implemented_in","to":"symbol:getUserById","source":"code"},
              {"from":"symbol:getUserById","rel":"calls","to":"symbol:find","source":"code","props":{"ambiguous":true}}],
    "chunks": [{"nodeId":"symbol:getUserById","ord":0,"text":"export function getUserById(id) { return find(id) }"}]})J");
  ASSERT_TRUE(batch);
  ASSERT_TRUE(g.s->apply(*batch));
  Reader reader(*g.s);
  SearchRequest req;
  req.q = "getUserById";
  auto a = run(*g.s, reader, req, std::nullopt);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_FALSE(reader.take_error());
  ASSERT_GE(a->hits.size(), 2u);
  EXPECT_EQ(a->hits[0].node.id, "symbol:getUserById");
  EXPECT_EQ(a->hits[0].why, (std::vector<std::string>{"lexical", "name"}));
  ASSERT_TRUE(a->hits[0].chunk);
  EXPECT_EQ(json::write(json::Value(a->hits[0].chunk->meta)), R"({"path":"src/users.ts","line":3})");
  const SearchHit* task = nullptr;
  for (const auto& h : a->hits)
    if (h.node.id == "task:1") task = &h;
  ASSERT_TRUE(task);
  EXPECT_EQ(task->why, std::vector<std::string>{"graph:implemented_in:symbol:getUserById"});
  EXPECT_FLOAT_EQ(task->score, a->hits[0].score * 0.35f);
  EXPECT_EQ(a->candidates, 1u);
  ASSERT_FALSE(a->hits[0].related.empty());
  EXPECT_EQ(a->hits[0].related[0].dir, "out");

  SearchRequest blank;
  blank.q = "   ";
  EXPECT_EQ(run(*g.s, reader, blank, std::nullopt).error().message,
            "type something to search \xE2\x80\x94 the knowledge graph needs a query");
  SearchRequest vec_only;
  vec_only.q = "x";
  vec_only.mode = Mode::Vector;
  auto v = run(*g.s, reader, vec_only, std::nullopt);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->hits.empty());
  EXPECT_EQ(json::to_json(v->engine), R"({"lexical":true,"vector":false,"model":null})");
}

TEST(GraphSearch, NeighbourEdgesByDirectionAndRelation) {
  SearchGraph g;
  auto batch = json::read<model::Batch>(R"({"nodes":[{"id":"a:1","kind":"task","title":"A","source":"code","updatedAt":"t"},
      {"id":"b:1","kind":"task","title":"B","source":"code","updatedAt":"t"}],
    "edges":[{"from":"a:1","rel":"calls","to":"b:1","source":"code"},{"from":"b:1","rel":"uses","to":"a:1","source":"code"},
             {"from":"a:1","rel":"calls","to":"a:1","source":"code"}]})");
  ASSERT_TRUE(g.s->apply(*batch));
  g.s->with_conn([&](sqlite::Conn& c) {
    EXPECT_EQ(neighbour_edges(c, "a:1", "both", {}, 10).value().size(), 3u);
    auto out = neighbour_edges(c, "a:1", "out", {"calls", "uses"}, 10).value();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, "a:1|calls|a:1");
    EXPECT_EQ(neighbour_edges(c, "a:1", "in", {}, 0).value().size(), 1u);
  });
}

TEST(GraphSearch, FusionSnippetsAndFilters) {
  auto f = fuse({{"lexical", {"a", "b"}, 1.0f}, {"name", {"b"}, 2.0f}, {"vector", {}, 1.0f}});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].id, "b");
  EXPECT_FLOAT_EQ(f[0].score, 1.0f / 62 + 2.0f / 61);
  EXPECT_EQ(f[0].reasons, (std::vector<std::string>{"lexical", "name"}));
  auto ties = fuse({{"lexical", {"z"}, 1.0f}, {"vector", {"a"}, 1.0f}});
  EXPECT_EQ(ties[0].id, "a");

  std::string long_text(1000, 'x');
  long_text.replace(600, 6, "needle");
  const std::string cut = snippet(long_text, {"needle"}, 240);
  EXPECT_EQ(cut, "\xE2\x80\xA6" + long_text.substr(576, 240) + "\xE2\x80\xA6");
  EXPECT_EQ(snippet("  short text  ", {"text"}, 240), "short text");

  SearchRequest req;
  req.status = "done";
  model::NodeRow n;
  n.kind = "task";
  n.status = "done";
  EXPECT_TRUE(matches(req, {}, n));
  n.status = "Done";
  EXPECT_FALSE(matches(req, {}, n));
  req.status = "Done";
  EXPECT_TRUE(matches(req, {}, n));
  EXPECT_FALSE(matches(req, {"file"}, n));
  EXPECT_EQ(filter_terms({"how", "parser"}), std::vector<std::string>{"parser"});
}

}  // namespace
}  // namespace rez::search
