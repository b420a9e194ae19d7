// The features source over a real projects root: feature records made
// through the collection writers, then collected.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/feature_graph/kg_source.hpp"
#include "project/collections/feature_spec.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"

namespace rez::sources {
namespace {

// Collects the features source from a temporary projects root and compares the resulting nodes,
// chunks, edges and warnings with exact values. SetUp saves a project that declares the features
// collection and points the context at it. Each test then writes its records with make, whose
// returned ids go into the expected strings, and only afterwards calls collect. The edges helper
// flattens one node's outgoing edges to text in batch order, so the comparisons fix their order as
// well.
class FeaturesSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.meta.id = "p1";
    project_.meta.title = "P1";
    project_.meta.domain = "coding";
    project_.meta.difficulty = "beginner";
    // Declared before the save, because create is given only the root and the project id, not this
    // object.
    project_.collections = {features::canonical_spec()};
    ASSERT_TRUE(project::save(dir_.path(), project_));
    cx_.root = dir_.path();
    cx_.project_id = "p1";
    cx_.project = &project_;
  }
  std::string make(const std::string& body) {
    auto made = collections::create(dir_.path(), "p1", "features", json::parse(body)->as_object());
    // EXPECT rather than ASSERT: a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(made) << (made ? "" : made.error().text);
    if (!made) return "";
    const json::Value* rec = made->find("record");
    return (rec ? rec : &*made)->find("id")->as_string();
  }
  std::vector<std::string> edges(const model::Batch& b, const std::string& from) {
    std::vector<std::string> out;
    for (const auto& e : b.edges)
      if (e.from == from) out.push_back(e.rel + " " + e.to + (e.props.empty() ? "" : " " + json::write(json::Value(e.props))));
    return out;
  }
  rez::testing::TempDir dir_;
  project::Project project_;
  SourceContext cx_;
};

TEST_F(FeaturesSourceTest, EmptyTreeAndTheDeclaration) {
  EXPECT_TRUE(features_source().applies(cx_));
  auto out = features_source().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->batch.nodes.empty());
  EXPECT_TRUE(out->warnings.empty());
  EXPECT_EQ(out->batch.complete_for_source, "features");
  ASSERT_NE(out->cursor.find("at"), nullptr);
}

// A page, an area and a feature under the page: the nodes, the chunk, and
// the edges to the project, the tree, the work and the code.
TEST_F(FeaturesSourceTest, MirrorsRecordsWithTheirEdges) {
  // Creation order matters: the three records are read back below by index, as 0, 1 and 2.
  const std::string page = make(R"({"title":"Users","fields":{"kind":"page","route":"/users","locked":true}})");
  const std::string area = make(R"({"title":"People","fields":{"kind":"area"}})");
  const std::string f = make(R"({"title":"User list","fields":{"kind":"feature","parent":")" + page +
                             R"(","summary":"  Lists users  ","prd":["s1"],"commits":["abcdef1"],"realizes":[")" + page +
                             R"(",")" + area + R"(","nope"],"parts":{"frontend":[{"ref":"src/app.ts#Login","prd":["s2"]}],"data":[{"ref":"db/u.sql"}]}}})");
  // The graph knows the file but no node for #Login, so the expected edge ends at the file;
  // db/u.sql is unknown too and still gets its edge.
  cx_.has_node = [](std::string_view id) { return id == "file:src/app.ts"; };
  auto out = features_source().collect(cx_);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->batch.nodes.size(), 3u);
  const model::Node& pn = out->batch.nodes[0];
  EXPECT_EQ(pn.id, "page:" + page);
  // Position 1 is just after the opening brace, so route must be the first property.
  EXPECT_EQ(json::write(json::Value(pn.props)).find(R"("route":"/users")"), 1u);
  EXPECT_NE(pn.props.find("locked"), nullptr);
  const model::Node& fn = out->batch.nodes[2];
  EXPECT_EQ(fn.id, "feature:" + f);
  // The node keeps the summary's padding, while the chunk text below has it trimmed.
  EXPECT_EQ(fn.summary, "  Lists users  ");
  // The record was made without a status.
  EXPECT_EQ(fn.status, std::optional<std::string>("planned"));
  EXPECT_EQ(fn.source, "features");
  EXPECT_EQ(json::write(fn.origin), R"({"kind":"record","collection":"features","id":")" + f + R"("})");
  EXPECT_EQ(json::write(*fn.props.find("parent")), "\"page:" + page + "\"");
  EXPECT_EQ(fn.props.find("locked"), nullptr);
  // C2 B7 is the middle dot in UTF-8; the space after it ends the hex escape.
  EXPECT_EQ(out->batch.chunks[2].text,
            "[feature \xC2\xB7 User list]\nUser list\nLists users\nfrontend: src/app.ts#Login\ndata: db/u.sql");
  EXPECT_EQ(out->batch.chunks[1].text, "[area \xC2\xB7 People]\nPeople");
  // The tree edge runs from parent to child, so the feature's own list below has none for its
  // parent.
  EXPECT_EQ(edges(out->batch, "page:" + page),
            (std::vector<std::string>{"part_of project:p1", "has_feature feature:" + f}));
  EXPECT_EQ(edges(out->batch, "feature:" + f),
            (std::vector<std::string>{"part_of project:p1", "specified_by prd:s1", "shipped_in commit:abcdef1",
                                      R"(implemented_in file:src/app.ts {"part":"frontend"})",
                                      R"(specified_by prd:s2 {"part":"frontend","ref":"src/app.ts#Login"})",
                                      R"(implemented_in file:db/u.sql {"part":"data"})", "realizes page:" + page}));
  // Bad realizes entries cost only their edge: collect still succeeds and reports each one.
  EXPECT_EQ(out->warnings, (std::vector<std::string>{f + " realizes '" + area + "', which is an area, not a place: no realizes edge",
                                                     f + " realizes 'nope', which is not a feature record: no realizes edge"}));
}

}  // namespace
}  // namespace rez::sources
