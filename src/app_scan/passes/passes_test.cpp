/*
 * Checks the architecture passes on small hand-built maps: the layer catalogue and its text
 * helpers, layering by folder, fitting old layers to a new map, file routes and the tour made
 * without a model. The tests build their file nodes with one helper whose ids have the form
 * type:path, so expected layers, edges and tour steps can spell ids out as plain strings. The
 * tests share no state and read nothing from disk. Several expected results depend on the order of
 * the nodes or on the number of files in a layer, so adding a node to a fixture can change more
 * than one expectation.
 */
#include "app_scan/passes/passes.hpp"

#include <gtest/gtest.h>

namespace rez::passes {
namespace {

using assemble::MapEdge;
using assemble::MapNode;

// Builds a file node whose id, name and summary all follow from the path: "src/x.ts" gives id
// "file:src/x.ts", name "x.ts" and summary "about x.ts". The tour test relies on that summary text
// in its expected descriptions.
MapNode file(const std::string& path, const std::string& type = "file") {
  MapNode n;
  n.type = type;
  n.id = type + ":" + path;
  n.file_path = path;
  const auto s = path.rfind('/');
  n.name = s == std::string::npos ? path : path.substr(s + 1);
  n.summary = "about " + n.name;
  n.meta = json::Value(json::Object{{"category", "code"}});
  return n;
}

TEST(Layers, Catalogue) {
  struct Case {
    const char* path;
    const char* layer;  // "" for none
  };
  // The cases fix the matching rules: letter case and backslashes do not matter, a folder must
  // match as a whole word ("Jobs2" is not "jobs"), and where both "tests" and "api" occur in a
  // path the API layer wins.
  const Case cases[] = {{"src/API/users.ts", "API Layer"},       {"src\\services\\billing.ts", "Service Layer"},
                        {"tests/api/users.test.ts", "API Layer"}, {"src/utils/db.ts", "Utility Layer"},
                        {"src/jobs/email.ts", "Background Tasks"}, {"src/Jobs2/x.ts", ""},
                        {"README.md", ""},                        {"pkg/__tests__/a.js", "Test Layer"}};
  for (const auto& c : cases) {
    auto l = layer_of_path(c.path);
    EXPECT_EQ(l ? std::string(l->name) : std::string(), c.layer) << c.path;
  }
  // Node types, unlike folders, are matched with their exact case, so "Config" finds no layer.
  EXPECT_EQ(layer_of_kind("document")->name, "Documentation");
  EXPECT_EQ(layer_of_kind("pipeline")->name, "Infrastructure");
  EXPECT_FALSE(layer_of_kind("Config"));
  EXPECT_EQ(layer_id("API Layer"), "layer:api-layer");
  // A name that leaves nothing for the slug still needs a usable id, hence the "x".
  EXPECT_EQ(layer_id(""), "layer:x");
  // Letters outside ASCII are dropped rather than transliterated, a run of other characters
  // becomes one hyphen, and hyphens at the ends go.
  EXPECT_EQ(slug("  --Café Menü--"), "caf-men");
  EXPECT_EQ(slug(std::string(70, 'a')).size(), 60u);
  EXPECT_EQ(clip("0123456789", 10), "0123456789");
  // The limit counts the kept text only; the three dots come on top, so a limit of 9 yields 12
  // characters.
  EXPECT_EQ(clip("0123456789", 9), "012345678...");
}

TEST(Layers, FolderLayersAndPlacing) {
  // The last node lies in an api folder but has type config, and is expected in the configuration
  // layer: the node type decides before the folder does.
  std::vector<MapNode> nodes{file("src/api/a.ts"), file("src/x.ts"), file("config/app.json", "config"),
                             file("src/api/config.ts", "config")};
  // A symbol node without a file path, which must not bring a layer of its own.
  MapNode sym;
  sym.id = "function:src/x.ts:f";
  sym.type = "function";
  nodes.push_back(sym);
  const auto layers = folder_layers(nodes);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].name, "API Layer");
  EXPECT_EQ(layers[1].id, "layer:core");
  EXPECT_EQ(layers[2].name, "Configuration Layer");
  EXPECT_EQ(layers[2].node_ids, (std::vector<std::string>{"config:config/app.json", "config:src/api/config.ts"}));

  // Placing by the folder's votes, then the top segment's, then the keyword layer, then the largest.
  std::vector<Layer> prev{{"layer:a", "A", "", {"file:src/billing/1.ts"}},
                          {"layer:b", "B", "", {"file:src/other/2.ts", "file:gone.ts"}},
                          {"layer:c", "C", "", {"file:src/billing/3.ts", "file:src/billing/4.ts"}},
                          {"layer:d", "D", "", {"file:gone2.ts"}}};
  // Four of these seven files are already in a layer, so only refund.ts, x.ts and z.ts count as
  // placed, which gives the 3 below.
  std::vector<MapNode> now{file("src/billing/1.ts"), file("src/other/2.ts"), file("src/billing/3.ts"),
                           file("src/billing/4.ts"), file("src/billing/refund.ts"), file("src/new/x.ts"),
                           file("lib2/z.ts")};
  auto [fitted, placed] = place_new_files(prev, now);
  EXPECT_EQ(placed, 3u);
  ASSERT_EQ(fitted.size(), 3u);  // D lost all its files
  // refund.ts by its folder (C 2 to A 1), x.ts by its top folder src (C again), z.ts, known nowhere and
  // without a keyword layer, by the largest layer.
  EXPECT_EQ(fitted[2].node_ids, (std::vector<std::string>{"file:src/billing/3.ts", "file:src/billing/4.ts",
                                                          "file:src/billing/refund.ts", "file:src/new/x.ts",
                                                          "file:lib2/z.ts"}));
  // The layer survives on its one remaining file, while the id of the vanished gone.ts is dropped
  // from it.
  EXPECT_EQ(fitted[1].node_ids, std::vector<std::string>{"file:src/other/2.ts"});
  // With no layers to fit to, a single core layer is made and both files count as placed in it.
  auto [none, n] = place_new_files({}, {file("a.ts"), file("b.ts")});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].id, "layer:core");
  EXPECT_EQ(none[0].node_ids.size(), 2u);
  EXPECT_EQ(n, 2u);
}

TEST(Routes, RouteOfFile) {
  struct Case {
    const char* path;
    const char* route;  // "" for none
  };
  // The table covers the three routing styles in turn: src/routes, src/pages and app. Most empty
  // results are files that sit in a routing folder but serve no page themselves, such as layouts,
  // private folders and tests.
  const Case cases[] = {
      {"src/routes/index.tsx", "/"},
      {"src/routes/posts/$postId.tsx", "/posts/:postId"},
      {"src/routes/posts.$postId.edit.tsx", "/posts/:postId/edit"},
      {"src/routes/(marketing)/about.tsx", "/about"},
      {"src/routes/_auth/dashboard.tsx", "/dashboard"},
      {"src/routes/posts/route.tsx", "/posts"},
      {"src/routes/_auth.tsx", ""},
      {"src/routes/__root.tsx", ""},
      {"src/routes/-components/Button.tsx", ""},
      {"src/routes/users.test.tsx", ""},
      {"src/routeTree.gen.ts", ""},
      {"C:\\repo\\src\\routes\\about.tsx", "/about"},
      {"src/pages/blog/[slug].astro", "/blog/:slug"},
      {"src/pages/index.md", "/"},
      {"src/pages/api/data.ts", ""},
      {"src/pages/_drafts/x.astro", ""},
      {"app/dashboard/page.tsx", "/dashboard"},
      {"src/app/(shop)/cart/page.tsx", "/cart"},
      {"app/not-found.tsx", "/*"},
      {"app/blog/not-found.tsx", ""},
      {"app/layout.tsx", ""},
      {"app/@modal/photo/page.tsx", ""},
  };
  for (const auto& c : cases) {
    const auto r = route_of_file(c.path);
    // An empty string can stand for no route because a route that exists has at least the leading
    // slash.
    EXPECT_EQ(r.value_or(""), c.route) << c.path;
  }
  // Only the first file yields a pair: the second is a test and the third lies outside the routing
  // folders.
  std::vector<MapNode> nodes{file("src/routes/home.tsx"), file("src/routes/home.test.tsx"), file("src/db/x.ts")};
  const auto routes = file_routes(nodes);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0], (std::pair<std::string, std::string>{"/home", "file:src/routes/home.tsx"}));
}

TEST(Tour, Heuristic) {
  EXPECT_TRUE(heuristic_tour({}, {}, {}).empty());
  // The nodes are listed in the reverse of the import order, so the expected a, b, c can only come
  // from following the edges. The contains edge points to a node that is not in the list and must
  // not add a stop.
  std::vector<MapNode> nodes{file("c.ts"), file("b.ts"), file("a.ts")};
  std::vector<MapEdge> edges{assemble::new_edge("file:a.ts", "file:b.ts", "imports", 0.7),
                             assemble::new_edge("file:b.ts", "file:c.ts", "imports", 0.7),
                             assemble::new_edge("file:a.ts", "function:a.ts:f", "contains", 1.0)};
  auto t = heuristic_tour(nodes, edges, {});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].title, "Step 1: Code Walkthrough");
  EXPECT_EQ(t[0].node_ids, (std::vector<std::string>{"file:a.ts", "file:b.ts", "file:c.ts"}));
  EXPECT_EQ(t[0].description, "Exploring: a.ts (about a.ts); b.ts (about b.ts); c.ts (about c.ts).");

  // Fifty unconnected files would need more steps than a tour may have; the tour stops at 15,
  // numbered from 1.
  std::vector<MapNode> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(file("f" + std::to_string(i) + ".ts"));
  auto long_tour = heuristic_tour(fifty, {}, {});
  ASSERT_EQ(long_tour.size(), 15u);
  EXPECT_EQ(long_tour.back().order, 15u);

  std::vector<MapNode> seven;
  for (int i = 0; i < 7; ++i) seven.push_back(file("s" + std::to_string(i) + ".ts"));
  seven.push_back(file("loose.ts"));
  // The first layer names no file of the map and must yield no step. The second ends in two full
  // stops, which the step description reduces to one.
  std::vector<Layer> layers{{"layer:none", "None", "Nothing.", {"file:elsewhere"}},
                            {"layer:core", "Core", "Core files..", {}}};
  for (int i = 0; i < 7; ++i) layers[1].node_ids.push_back("file:s" + std::to_string(i) + ".ts");
  auto lt = heuristic_tour(seven, {}, layers);
  ASSERT_EQ(lt.size(), 2u);
  EXPECT_EQ(lt[0].title, "Core");
  EXPECT_EQ(lt[0].description, "Core files. Key files: s0.ts, s1.ts, s2.ts, s3.ts, s4.ts.");
  // A layer step shows at most five of its files; s5 and s6 are left out and do not turn up among
  // the supporting files either, as those are only files without a layer.
  EXPECT_EQ(lt[0].node_ids.size(), 5u);
  EXPECT_EQ(lt[1].title, "Supporting Components");
  EXPECT_EQ(lt[1].description, "Additional supporting files: loose.ts.");
}

}  // namespace
}  // namespace rez::passes
