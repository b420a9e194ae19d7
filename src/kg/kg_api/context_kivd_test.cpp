// The context pack and the Cypher and mirror sentences on the real kivd.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

namespace kf = rez::kivd_fixture;
using namespace rez;

TEST(KgContextKivd, ContextPackCypherAndMirrorSentences) {
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}});
  ASSERT_TRUE(s.healthy);
  // The graph is filled by this test, never by an index of its own.
  ASSERT_EQ(s.call("PUT", "/api/kg/settings", R"({"autoIndex":false})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  {
    // The store is opened in the project's kg folder under the server's home; the block ends the
    // handle's life before the first context request.
    auto store = traverse_test::fill_store(
        s.home.root() / "p1/kg",
        {traverse_test::file("src/config.ts", "typescript"), traverse_test::sym("src/config.ts", "parseConfigFile", 3, 9)},
        {traverse_test::edge("file:src/config.ts", "contains", "symbol:src/config.ts#parseConfigFile")});
    ASSERT_TRUE(store);
    // The nodes and the edge went in above; the passage the pack quotes needs a chunk, which this
    // second batch adds.
    model::Batch b;
    model::Chunk c;
    c.id = "symbol:src/config.ts#parseConfigFile#0";
    // Ties the text to the symbol, so that the passage found is reported as a ref to this node.
    c.node_id = "symbol:src/config.ts#parseConfigFile";
    c.text = "export function parseConfigFile(path: string) {}";
    b.chunks.push_back(c);
    ASSERT_TRUE(store->apply(b));
  }

  auto pack = s.call("POST", "/api/projects/p1/kg/context", R"({"q":"parseConfigFile"})");
  ASSERT_EQ(pack.status, 200u) << pack.body;
  EXPECT_TRUE(kf::str(pack.json(), "markdown").starts_with("# Context: parseConfigFile\n\n## Passages\n\n")) << pack.body;
  // Kept in a named value because `refs` is bound to something inside it; a temporary would be
  // gone before the checks below.
  const json::Value pack_json = pack.json();
  const auto& refs = kf::member(pack_json, "refs").as_array();
  ASSERT_FALSE(refs.empty()) << pack.body;
  EXPECT_EQ(kf::str(refs[0], "nodeId"), "symbol:src/config.ts#parseConfigFile");

  // A blank query is no error. Its two spaces are kept after the heading's own one, hence three
  // spaces behind "Context:", and there are no refs.
  auto blank = s.call("POST", "/api/projects/p1/kg/context", R"({"q":"  "})");
  ASSERT_EQ(blank.status, 200u) << blank.body;
  EXPECT_EQ(kf::str(blank.json(), "markdown"), "# Context:   \n\n## Passages\n\n");
  const json::Value blank_json = blank.json();
  EXPECT_TRUE(kf::member(blank_json, "refs").as_array().empty());
  // An unknown project is a 404 even though the body has no `q`.
  EXPECT_EQ(s.call("POST", "/api/projects/nope/kg/context", "{}").status, 404u);

  const std::string no_age = "Cypher needs the next database with Apache AGE \u2014 Settings \u2192 Database.";
  auto cypher = s.call("POST", "/api/projects/p1/kg/cypher", R"({"query":"MATCH (n) RETURN n"})");
  EXPECT_EQ(cypher.status, 404u);
  EXPECT_EQ(kf::str(cypher.json(), "error"), no_age);
  // An empty query gets the same sentence, so the missing database is reported ahead of any
  // complaint about the query.
  auto empty = s.call("POST", "/api/projects/p1/kg/cypher", R"({"query":""})");
  EXPECT_EQ(kf::str(empty.json(), "error"), no_age);
  auto rebuild = s.call("POST", "/api/projects/p1/kg/age/rebuild", "");
  EXPECT_EQ(rebuild.status, 404u) << rebuild.body;
  EXPECT_EQ(kf::str(rebuild.json(), "error"), no_age);
  // The unknown project is reported ahead of the missing database.
  auto nope = s.call("POST", "/api/projects/nope/kg/cypher", R"({"query":"RETURN 1"})");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"), "no such project: nope");
}

}  // namespace
