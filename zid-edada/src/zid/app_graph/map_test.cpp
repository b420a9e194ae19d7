// The code map: directory grouping as pure functions, then the tree over a
// real graph database.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/app_graph/map.hpp"

namespace rez::app_graph {
namespace {

// Checks the code map in two stages: the path functions on literal lists, then map_view over a
// temporary database. The tree tests assemble a graph as JSON text with map_node and map_edge,
// read it into a GenerationInput, store it with write_generation and then query it. Answers are
// compared as exact JSON or as id lists from map_ids. The store must come before queries that
// expect nodes, since an empty database gives an empty root. map_n turns a missing or non-numeric
// value into 0, so an expected 0 could not tell these cases apart.
std::uint64_t map_n(const json::Value* v) {
  std::uint64_t u = 0;
  return v && v->get_u64(u) ? u : 0;
}

TEST(AppMapDirs, TopDirectoriesEntriesAndPaths) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> tops = {
      {{"src/app/x.rs", "src/app/y.rs"}, "src/app"},
      {{"src/a.rs", "src/b/c.rs"}, "src"},
      {{"a/x.rs", "b/y.rs"}, ""},
      {{"a.rs"}, ""},
      {{"", "src/a.rs"}, ""},  // a path with no piece stops the walk at the top
  };
  for (const auto& [paths, top] : tops) EXPECT_EQ(map::top_dir(map::sorted_paths(paths)), top) << paths.back();

  // The input is deliberately unsorted and its file comes first, yet the directory must lead the
  // result. "a" holds only "b", so both collapse into lib/a/b, and other/z.rs lies outside "lib".
  const auto entries = map::dir_entries(map::sorted_paths({"lib/e.rs", "lib/a/b/d.rs", "lib/a/b/c.rs", "other/z.rs"}), "lib");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].dir);
  EXPECT_EQ(entries[0].path, "lib/a/b");
  EXPECT_FALSE(entries[1].dir);
  EXPECT_EQ(entries[1].path, "lib/e.rs");

  using K = map::MapLevel::Kind;
  // The keyword is case-sensitive, so "Root" is a node id, as is "D:core" for want of a bar. The
  // node text is not compared here, only kind, layer and directory.
  const std::vector<std::tuple<std::string, K, std::optional<std::string>, std::string>> levels = {
      {"", K::Root, std::nullopt, ""},
      {"  root ", K::Root, std::nullopt, ""},
      {"Root", K::File, std::nullopt, ""},
      {"L:", K::Layer, std::nullopt, ""},
      {"L:core", K::Layer, "core", ""},
      {"D:|src/", K::Dir, std::nullopt, "src"},
      {"D:core|/src/api/", K::Dir, "core", "src/api"},
      {"D:core", K::File, std::nullopt, ""},
  };
  for (const auto& [text, kind, layer, dir] : levels) {
    const auto l = map::parse_path(text);
    EXPECT_EQ(l.kind, kind) << text;
    EXPECT_EQ(l.layer, layer) << text;
    EXPECT_EQ(l.dir, dir) << text;
  }
}

// tmp is declared first because members are initialised in declaration order and the database is
// opened inside its path. Destruction runs in reverse, so the database goes before its directory.
struct MapDb {
  rez::testing::TempDir tmp;
  sqlite::ZavavAb z;
  MapDb() : z(std::move(sqlite::open(tmp.path() / "graph.sqlite", "project").value())) {}
  Conn& c() { return z.conn(); }
};

// The type is the text before the first colon and the name the text after the last:
// "function:src/core/a.rs:f" gives "function" and "f", while "file:src/core/a.rs" is named by its
// whole path. Texts are pasted in without escaping, so they must hold no quotes or backslashes. An
// empty path omits filePath, which makes an unfiled node.
std::string map_node(const std::string& id, const std::string& path) {
  const std::string type = id.substr(0, id.find(':'));
  const std::string name = id.substr(id.rfind(':') + 1);
  return R"({"id":")" + id + R"(","type":")" + type + R"(","name":")" + name + "\"" +
         (path.empty() ? std::string() : R"(,"filePath":")" + path + "\"") + "}";
}

std::string map_edge(const std::string& s, const std::string& d, const std::string& type) {
  return R"({"source":")" + s + R"(","target":")" + d + R"(","type":")" + type + "\"}";
}

// The lookups are dereferenced directly, so the key must be present and hold an array of objects
// with a text "id".
std::vector<std::string> map_ids(const json::Value& v, const char* key) {
  std::vector<std::string> out;
  for (const auto& it : v.find(key)->as_array()) out.push_back(*it.find("id")->get_string());
  return out;
}

TEST(AppMapTree, LevelsBreadcrumbsEdgesAndReveal) {
  MapDb db;
  MapQuery q;
  // With no generation stored, neither the unknown path nor the unknown node is an error; the same
  // two values give a 404 at the end of this test, once a graph exists.
  q.path = "Root";
  q.node = "nope";
  EXPECT_EQ(json::write(map_view(db.c(), q).value()),
            R"({"generation":null,"parent":{"id":"root","kind":"root","name":"Application"},"breadcrumb":[],"items":[],"edges":[],"totalItems":0,"truncated":false})");

  // f and g are in no layer's nodeIds and reach "core" only through a.rs. The concept has no path
  // and fills the unfiled group, and lib/x.rs with its class belongs to no declared layer.
  const std::string nodes = map_node("file:src/core/a.rs", "src/core/a.rs") + "," +
                            map_node("function:src/core/a.rs:f", "src/core/a.rs") + "," +
                            map_node("function:src/core/a.rs:g", "src/core/a.rs") + "," +
                            map_node("file:src/core/sub/b.rs", "src/core/sub/b.rs") + "," + map_node("concept:idea", "") +
                            "," + map_node("file:lib/x.rs", "lib/x.rs") + "," + map_node("class:lib/x.rs:X", "lib/x.rs");
  const std::string edges = map_edge("file:src/core/a.rs", "function:src/core/a.rs:f", "contains") + "," +
                            map_edge("function:src/core/a.rs:f", "function:src/core/a.rs:g", "calls") + "," +
                            map_edge("function:src/core/a.rs:f", "class:lib/x.rs:X", "calls") + "," +
                            map_edge("function:src/core/a.rs:f", "class:lib/x.rs:X", "imports") + "," +
                            map_edge("class:lib/x.rs:X", "function:src/core/a.rs:f", "calls");
  auto in = json::read<GenerationInput>(
      R"({"graph":{"nodes":[)" + nodes + R"(],"edges":[)" + edges +
      R"(],"layers":[{"id":"core","name":"Core","description":"The core","nodeIds":["file:src/core/a.rs","file:src/core/sub/b.rs","concept:idea"]},)"
      R"({"id":"web","name":"Web","nodeIds":[]}]}})");
  // Must stop the test on failure, since `in` is dereferenced next.
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(write_generation(db.c(), *in));

  // The root: declared layers in order, then the layer-less group; the
  // symbols of a.rs count in core through their file.
  q = MapQuery();
  auto root = map_view(db.c(), q).value();
  EXPECT_EQ(map_ids(root, "items"), (std::vector<std::string>{"L:core", "L:web", "L:"}));
  const auto& core = root.find("items")->as_array()[0];
  // The five nodes are a.rs, f, g, b.rs and the concept. The concept raises the node count but not
  // the functions.
  EXPECT_EQ(json::write(*core.find("counts")), R"({"nodes":5,"files":2,"functions":2})");
  EXPECT_EQ(*core.find("description")->get_string(), "The core");
  EXPECT_FALSE(*root.find("items")->as_array()[1].find("hasChildren")->get_bool());
  EXPECT_EQ(*root.find("items")->as_array()[2].find("name")->get_string(), "(no layer)");
  // Edges are summed per direction between the shown items: f to X by "calls" and by "imports"
  // makes 2, X to f makes 1. The edges from a.rs to f and from f to g stay inside core and are
  // absent.
  EXPECT_EQ(json::write(*root.find("edges")),
            R"([{"from":"L:core","to":"L:","count":2,"types":["calls","imports"]},{"from":"L:","to":"L:core","count":1,"types":["calls"]}])");

  // A layer: its top directory's sub-directory, the unfiled group, its file.
  q.path = "L:core";
  auto layer = map_view(db.c(), q).value();
  // The unfiled group comes first here, although dir_items appends it last.
  EXPECT_EQ(map_ids(layer, "items"),
            (std::vector<std::string>{"D:core|(not in a file)", "D:core|src/core/sub", "file:src/core/a.rs"}));
  const auto& a = layer.find("items")->as_array()[2];
  // Counted over the file's members: X calls f for 1 in, and f reaches X twice for 2 out. The
  // contains edge and the call from f to g stay inside the file.
  EXPECT_EQ(json::write(*a.find("ext")), R"({"in":1,"out":2})");
  EXPECT_TRUE(*a.find("hasChildren")->get_bool());
  EXPECT_EQ(json::write(*layer.find("parent")), R"({"id":"L:core","kind":"layer","name":"Core","layer":"core"})");
  EXPECT_EQ(map_ids(layer, "breadcrumb"), (std::vector<std::string>{"root", "L:core"}));

  // A symbol's path opens the file that holds it.
  q.path = "function:src/core/a.rs:g";
  auto file = map_view(db.c(), q).value();
  EXPECT_EQ(*file.find("parent")->find("id")->get_string(), "file:src/core/a.rs");
  EXPECT_EQ(map_ids(file, "items"), (std::vector<std::string>{"function:src/core/a.rs:f", "function:src/core/a.rs:g"}));
  // The contains edge is missing because its source, a.rs, is the parent here and not one of the
  // items.
  EXPECT_EQ(json::write(*file.find("edges")),
            R"([{"from":"function:src/core/a.rs:f","to":"function:src/core/a.rs:g","count":1,"types":["calls"]}])");
  // No directory crumb appears, as src/core is the top directory of the layer and dir_crumbs
  // starts below it.
  EXPECT_EQ(map_ids(file, "breadcrumb"), (std::vector<std::string>{"root", "L:core", "file:src/core/a.rs"}));

  // The trailing slash is stripped while parsing, so the parent's id comes back as "D:|lib".
  q.path = "D:|lib/";
  auto lib = map_view(db.c(), q).value();
  EXPECT_EQ(json::write(*lib.find("parent")), R"({"id":"D:|lib","kind":"dir","name":"lib","path":"lib","layer":null})");
  EXPECT_EQ(map_ids(lib, "items"), std::vector<std::string>{"file:lib/x.rs"});

  // Revealing a file's node opens its directory and keeps it on a page of one.
  q = MapQuery();
  q.node = "file:src/core/a.rs";
  // A page of one would otherwise hold the sub-directory, which precedes a.rs in the layer listing
  // above.
  q.limit = 1;
  auto shown = map_view(db.c(), q).value();
  EXPECT_EQ(*shown.find("parent")->find("id")->get_string(), "D:core|src/core");
  EXPECT_EQ(map_ids(shown, "items"), std::vector<std::string>{"file:src/core/a.rs"});
  // Two, not the three that "L:core" listed: opening src/core as a directory leaves out the
  // unfiled group.
  EXPECT_EQ(map_n(shown.find("totalItems")), 2u);
  EXPECT_TRUE(*shown.find("truncated")->get_bool());
  EXPECT_EQ(*shown.find("revealed")->get_string(), "file:src/core/a.rs");

  // A null entry leaves that field of the query unset. "D:core" fails as an unknown node because
  // it has no bar.
  for (const auto& [path, node, message] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"Root", nullptr, "no node 'Root' in this generation"},
           {"D:core", nullptr, "no node 'D:core' in this generation"},
           {nullptr, "nope", "no node 'nope' in this generation"}}) {
    MapQuery bad;
    if (path) bad.path = path;
    if (node) bad.node = node;
    auto r = map_view(db.c(), bad);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().code, "unknown_node");
    EXPECT_EQ(r.error().message, message);
  }
}

// A level of 600 files: the page sizes, and a node revealed beyond the page
// takes the page's last place.
TEST(AppMapTree, PagesAndARevealBeyondThePage) {
  MapDb db;
  std::string nodes;
  char name[16];
  for (int i = 0; i < 600; ++i) {
    // Zero padding makes byte order equal numeric order, which the index checks below depend on.
    // The text takes 7 characters and a terminator, well within the buffer.
    std::snprintf(name, sizeof name, "f%03d.ts", i);
    nodes += std::string(i ? "," : "") + map_node(std::string("file:") + name, name);
  }
  // No layers are given, so the 600 files all fall into the layer-less group, and with no
  // directories its top directory is the empty text.
  auto in = json::read<GenerationInput>(R"({"graph":{"nodes":[)" + nodes + "]}}");
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE(write_generation(db.c(), *in));

  struct Case {
    const char* what;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> path;
    std::size_t page;
    const char* parent;
  };
  // The limit is clamped at both ends, 0 to 1 and 1000 to 500. The root row shows one item despite
  // its large limit because there is only one group. In "D:|/" the slash is stripped, leaving the
  // id "D:|".
  const std::vector<Case> cases = {
      {"the default page", std::nullopt, std::string("L:"), 200, "L:"},
      {"0 shows one", 0, std::string("L:"), 1, "L:"},
      {"the root, blanks around it: one layer-less group", 1000, std::string(" root "), 1, "root"},
      {"1000 shows at most 500", 1000, std::string("L:"), 500, "L:"},
      {"the top directory by its id", 300, std::string("D:|/"), 300, "D:|"},
  };
  for (const auto& c : cases) {
    MapQuery q;
    q.limit = c.limit;
    q.path = c.path;
    auto r = map_view(db.c(), q);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->find("items")->as_array().size(), c.page) << c.what;
    EXPECT_EQ(*r->find("parent")->find("id")->get_string(), c.parent) << c.what;
  }

  MapQuery q;
  // f250 has index 250, past the default page of 0 to 199. f000 to f198 keep their places and f250
  // replaces f199.
  q.node = "file:f250.ts";
  auto shown = map_view(db.c(), q).value();
  const auto ids = map_ids(shown, "items");
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), "file:f000.ts");
  EXPECT_EQ(ids[198], "file:f198.ts");
  EXPECT_EQ(ids.back(), "file:f250.ts");
  EXPECT_EQ(map_n(shown.find("totalItems")), 600u);
  EXPECT_TRUE(*shown.find("truncated")->get_bool());
  EXPECT_EQ(*shown.find("revealed")->get_string(), "file:f250.ts");
  // On the page already: nothing moves.
  q.node = "file:f010.ts";
  // f010 is already at index 10, so f199 keeps the last place.
  EXPECT_EQ(map_ids(map_view(db.c(), q).value(), "items")[199], "file:f199.ts");
}

}  // namespace
}  // namespace rez::app_graph
