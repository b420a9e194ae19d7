// The code map page's embedded graph: locating, scoping and the scopes.
#include "kg/code_api/map_page.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace {

using namespace rez;

// Each node covers a case: src/apple shares its first letters with src/app, the path in lib holds
// a "<", and top.ts lies in no folder. The empty subtitle forces the default, and the text after
// the graph is script rather than JSON.
const std::string kPage =
    "<html><head></head><script>window.__RAZUD_DATA__ = {codeGraph: "
    R"({"meta":{"subtitle":"","scopes":[{"prefix":"lib"}]},"nodes":[)"
    R"({"id":"a","path":"src/app/x.ts"},{"id":"b","path":"src/app/y.ts"},{"id":"c","path":"src/apple/y.ts"},)"
    R"({"id":"d","path":"lib/<z>.ts"},{"id":"e","path":"top.ts"}],)"
    R"("edges":[{"source":"a","target":"b"},{"source":"a","target":"c"},{"source":"d","target":"e"}]})"
    ", other: 1};</script>{\"defaultTab\":\"context\",\"tabs\":[\"code\"]}</html>";

TEST(CodeMapPage, ScopingKeepsTheFolderAndBothEndedEdges) {
  auto range = code_api::locate_code_graph(kPage);
  ASSERT_TRUE(range);
  EXPECT_EQ(kPage[range->first], '{');
  // The end offset points just past the graph's last brace.
  EXPECT_EQ(kPage.substr(range->second, 9), ", other: ");
  // The graph key alone is not enough; the data marker has to come before it.
  EXPECT_FALSE(code_api::locate_code_graph("<html>codeGraph: {}</html>"));
  auto scoped = code_api::scope_page_graph(kPage, "src/app", "P1");
  ASSERT_TRUE(scoped) << scoped.error().sentence;
  auto r = code_api::locate_code_graph(*scoped);
  ASSERT_TRUE(r);
  // Compares exact text, so key order counts too: the replaced subtitle keeps its place and the
  // two new counts follow at the end of meta.
  EXPECT_EQ(scoped->substr(r->first, r->second - r->first),
            R"({"meta":{"subtitle":"P1 · src/app","scopes":[{"prefix":"lib"}],"nodeCount":2,"edgeCount":1},)"
            R"("nodes":[{"id":"a","path":"src/app/x.ts"},{"id":"b","path":"src/app/y.ts"}],)"
            R"("edges":[{"source":"a","target":"b"}]})");
  auto lib = code_api::scope_page_graph(kPage, "lib", "P1");
  ASSERT_TRUE(lib);
  EXPECT_NE(lib->find("lib/\\u003cz>.ts"), std::string::npos);
  EXPECT_EQ(code_api::scope_page_graph("<html></html>", "x", "").error().sentence,
            "the code map page has no embedded code graph data to scope");
  EXPECT_TRUE(code_api::path_is_at_or_under("src/app", "src/app"));
  EXPECT_FALSE(code_api::path_is_at_or_under("src/apple/y.ts", "src/app"));
}

TEST(CodeMapPage, ScopesTabAndTheme) {
  auto s = code_api::map_scopes(kPage);
  ASSERT_TRUE(s);
  // src holds a, b and c with both of their edges. The edge d to e leaves lib for the top level,
  // so it counts in the total of 3 but in no folder.
  EXPECT_EQ(json::write(*s), R"({"nodes":5,"edges":3,"scopes":[{"path":"src","nodes":3,"edges":2},)"
                             R"({"path":"lib","nodes":1,"edges":0}]})");
  const std::string fixed = code_api::fix_default_tab(kPage);
  EXPECT_NE(fixed.find(R"("defaultTab":"code","tabs":["code"])"), std::string::npos);
  // This list already offers the context tab, so the page must come back unchanged.
  const std::string keep = R"({"defaultTab":"context","tabs":["code","context"]})";
  EXPECT_EQ(code_api::fix_default_tab(keep), keep);
  EXPECT_EQ(code_api::insert_theme("<html><body>", "dark"), "<html data-theme=\"dark\"><body>");
  const std::string shimmed = code_api::insert_storage_shim("<html><head></head>");
  // 19 is the length of the input and 385 that of the shim, so an edit to the shim's text changes
  // this number.
  EXPECT_EQ(shimmed.size(), 19u + 385u);
  const std::string controlled = code_api::insert_control_script(shimmed);
  EXPECT_NE(controlled.find("</script><script>(function(){"), std::string::npos);
  EXPECT_EQ(code_api::insert_control_script("<html>"), "<html>");  // no shim, no control script
  EXPECT_EQ(code_api::insert_viewer_handle("x;w=new se(_(\"graphSvg\"));y"),
            "x;w=new se(_(\"graphSvg\"));window.__razudViz={get w(){return w},get E(){return E},dt,P};y");
}

}  // namespace
