// Every route is served from the folder its owner names: the table's owner
// is the folder of the module that binds the route, and the binding's file
// and line are known (and what rezdev route match prints).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/json/parse.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "control/api/adapter.hpp"
#include "app/control_plane/control_plane.hpp"
#include "control/routes/table.hpp"
#include "control/state/state.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

// A file of the tree, by its path from the tree's top.
fs::path in_tree_owners_test(const fs::path& file) { return rez::testing::source_dir() / file; }

std::string read_owners_test(const fs::path& file) {
  std::ifstream in(in_tree_owners_test(file));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(RouteOwners, EveryRowIsBoundInTheFolderItsOwnerNames) {
  auto built = control_plane::build(state::make("/p"));
  ASSERT_TRUE(built) << built.error().message;
  std::set<std::string_view> listed;
  for (const auto& m : control_plane::module_routers()) listed.insert(m.module);
  // (owner, path) -> where each of its method entries was bound.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::string_view>> where;
  for (const auto& e : (*built)->entries()) where[{e.owner, e.path}].push_back(e.where);

  std::map<std::string, std::string> texts;  // file -> its text
  std::size_t checked = 0;
  for (const auto& row : routes::all()) {
    const auto& places = where[{row.owner, row.path}];
    ASSERT_FALSE(places.empty()) << row.path;
    for (std::string_view at : places) {
      if (!listed.contains(row.owner)) {
        EXPECT_TRUE(at.empty()) << row.path << " of the unlisted " << row.owner << " is bound at " << at;
        continue;
      }
      ASSERT_FALSE(at.empty()) << row.path << " of " << row.owner << " is bound nowhere";
      const std::string file(at.substr(0, at.rfind(':')));
      const fs::path folder = fs::path(file).parent_path();
      // src/<area>/<module>, or an area that keeps a module in its own folder.
      EXPECT_TRUE(folder.parent_path().parent_path() == fs::path("src") || folder.parent_path() == fs::path("src"))
          << row.path << " is bound at " << at;
      EXPECT_EQ(folder.filename().string(), row.owner) << row.path << " is bound at " << at;
      ASSERT_TRUE(fs::is_regular_file(in_tree_owners_test(file))) << at;
      auto [it, fresh] = texts.try_emplace(file);
      if (fresh) it->second = read_owners_test(file);
      // The file names the path it binds (or lists for later).
      EXPECT_NE(it->second.find(std::string(row.path) + "\""), std::string::npos) << row.path << " is not in " << file;
      ++checked;
    }
  }
  EXPECT_GT(checked, 300u);

  // A folder with a router of its own is in the list under its name.
  const auto serves = [&](const fs::path& folder) {
    return fs::is_regular_file(folder / "routes.cpp") &&
           read_owners_test(fs::relative(folder / "routes.cpp", in_tree_owners_test(""))).find("void router(api::Routes& routes)") != std::string::npos;
  };
  for (const auto& area : fs::directory_iterator(in_tree_owners_test("src"))) {
    if (!area.is_directory()) continue;
    if (serves(area.path())) EXPECT_TRUE(listed.contains(area.path().filename().string())) << area.path() << " serves unlisted";
    for (const auto& module : fs::directory_iterator(area.path()))
      if (module.is_directory() && serves(module.path()))
        EXPECT_TRUE(listed.contains(module.path().filename().string())) << module.path() << " serves unlisted";
  }
}

TEST(RouteOwners, SourceNamesAreTakenFromTheTreesTop) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"/work/tree/build/unity/rez_collections_routes/../../../src/project/collections/routes.cpp",
       "src/project/collections/routes.cpp"},
      {"build/unity/t/../../../src/project/plan/routes.cpp", "src/project/plan/routes.cpp"},
      {"../src/agents/seats/routes.cpp", "src/agents/seats/routes.cpp"},
      {"src/control/health/routes.cpp", "src/control/health/routes.cpp"},
      // A tree kept below a folder named src.
      {"/home/a/src/rez/src/service/logs/routes.cpp", "src/service/logs/routes.cpp"},
      {"/home/a/src/rez/./src/./service/logs/../logs/routes.cpp", "src/service/logs/routes.cpp"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::tree_path(c.file), c.want) << c.file;
}

TEST(RouteOwners, RezdevPrintsWhereEachMethodIsBound) {
  REZ_NEED_REZDEV();
  auto ran = rez::testing::rezdev("route match GET /api/projects/p1/c/tasks");
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto v = json::parse(ran.out);
  ASSERT_TRUE(v) << ran.out;
  EXPECT_EQ(*v->find("pattern"), json::Value("/api/projects/:id/c/:col"));
  const json::Value* bindings = v->find("bindings");
  ASSERT_TRUE(bindings && bindings->is_array()) << ran.out;
  std::map<std::string, std::string> at;  // method -> file:line
  for (const auto& b : bindings->as_array()) {
    EXPECT_EQ(*b.find("owner"), json::Value("collections")) << ran.out;
    EXPECT_EQ(*b.find("folder"), json::Value("src/project/collections")) << ran.out;
    at[b.find("method")->as_string()] = b.find("at")->as_string();
  }
  ASSERT_EQ(at.size(), 2u) << ran.out;
  // The line named is the one that binds the method.
  for (const auto& [method, place] : at) {
    const std::string file = place.substr(0, place.rfind(':'));
    EXPECT_EQ(file, "src/project/collections/routes.cpp") << method;
    const int line = std::stoi(place.substr(place.rfind(':') + 1));
    std::ifstream in(in_tree_owners_test(file));
    std::string text;
    for (int i = 0; i < line && std::getline(in, text); ++i) {
    }
    const std::string call = method == "GET" ? "routes.get(" : "routes.post(";
    EXPECT_NE(text.find(call + "\"/api/projects/:id/c/:col\""), std::string::npos) << place << ": " << text;
  }

  // A route whose module is not built yet names its owner and no place.
  auto waiting = rez::testing::rezdev("route match POST /api/projects/p1/navigate");
  ASSERT_EQ(waiting.code, 0) << waiting.err;
  auto w = json::parse(waiting.out);
  ASSERT_TRUE(w) << waiting.out;
  const auto& one = w->find("bindings")->as_array();
  ASSERT_EQ(one.size(), 1u) << waiting.out;
  EXPECT_EQ(*one[0].find("later"), json::Value(true));
  EXPECT_EQ(*one[0].find("folder"), json::Value("src/project/project"));
}
