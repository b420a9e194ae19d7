// The project tree over HTTP to the real kivd, in both layouts: moves and
// their refusals, the tree answer, and the branding a sub-project is seen
// with. The projects are made through POST /api/projects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

using namespace rez::kivd_fixture;
namespace pr = rez::project;
namespace json = rez::json;

namespace {

// The parameter picks the store layout: true is the plain one, false leaves REZ_STORE_FORMAT
// unset. Each test starts its own Served, so the short project ids can be used again from test to
// test.
class KivdTree : public ::testing::TestWithParam<bool> {
 protected:
  bool plain() const { return GetParam(); }
  void SetUp() override {
    // Set in the test process as well as in the service's environment, because the tests also read
    // and write the store directly through pr::get, pr::save and read_all. Both sides have to work
    // on the same layout.
    if (plain()) rez::env::set_process("REZ_STORE_FORMAT", "1");
    std::map<std::string, std::string> env;
    if (plain()) env["REZ_STORE_FORMAT"] = "1";
    svc = std::make_unique<Served>(env);
    ASSERT_TRUE(svc->healthy) << svc->k.err();
  }
  void TearDown() override {
    // The service ends before the variable it was started under is cleared. This runs after a
    // failed SetUp too, and clearing an unset variable does nothing.
    svc.reset();
    rez::env::unset_process("REZ_STORE_FORMAT");
  }
  // Made the way a person makes one, without a repository.
  void make(const std::string& id) {
    // The id goes into the JSON unescaped, so it must not hold quotes or backslashes. Later
    // assertions rely on the title, such as "Project b".
    auto made = svc->call("POST", "/api/projects", R"({"id":")" + id + R"(","title":"Project )" + id + R"(","repo":false})");
    ASSERT_EQ(made.status, 200u) << made.body;
  }
  // Takes the raw body rather than a parent id, so that a test can leave out parentId or give it
  // the wrong type.
  Answer put_parent(const std::string& id, const std::string& body) {
    return svc->call("PUT", "/api/projects/" + id + "/parent", body);
  }
  std::unique_ptr<Served> svc;
};

// Joins the ids in the order of the answer, for example "b,a", so a comparison checks order too. A
// value that is not an array yields a text no expected list equals; each element must carry a
// string id.
std::string ids(const json::Value& list) {
  std::string out;
  if (!list.is_array()) return "not a list";
  for (const auto& v : list.as_array()) out += (out.empty() ? "" : ",") + v.find("id")->as_string();
  return out;
}

}  // namespace

// The generated name ends each test's name, as in Layouts/KivdTree.MovesRefusalsAndTheTree/Plain,
// so one layout can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Layouts, KivdTree, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });

TEST_P(KivdTree, MovesRefusalsAndTheTree) {
  for (const char* id : {"a", "b", "c"}) make(id);
  // Together with the move of c below, this builds the chain a, then b, then c, on which the rest
  // of the test depends.
  auto b = put_parent("b", R"({"parentId":"a"})");
  ASSERT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(b.json().find("ok")->as_bool(), true);
  EXPECT_EQ(b.json().find("meta")->find("parentId")->as_string(), "a");
  EXPECT_EQ(b.json().find("meta")->find("title")->as_string(), "Project b");
  ASSERT_EQ(put_parent("c", R"({"parentId":"b"})").status, 200u);

  // The sentence is compared with the whole response body, so a refusal is plain text and its
  // exact wording is part of what is tested.
  struct Case {
    const char* id;
    const char* body;
    unsigned status;
    const char* sentence;
  };
  // The first row needs the chain above: c sits under b and b under a, so a under c would close a
  // loop. An unknown parent and an unknown project both give 404, while a malformed or impossible
  // move gives 400.
  const Case refused[] = {
      {"a", R"({"parentId":"c"})", 400,
       "'c' is inside 'a' \u2014 making it the parent would create a cycle; move 'c' out first"},
      {"a", R"({"parentId":"a"})", 400, "project 'a' cannot be its own parent"},
      {"a", R"({})", 400, "body must carry `parentId`: a project id, or null to make this a root project"},
      {"a", R"({"parentId":"nope"})", 404, "no such project: nope (the parent must be an existing project)"},
      {"a", R"({"parentId":7})", 400, "parentId must be a string or null, got 7"},
      {"zz", R"({"parentId":null})", 404, "no such project: zz"},
  };
  for (const auto& c : refused) {
    auto r = put_parent(c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.sentence) << c.body;
  }

  auto tree = svc->call("GET", "/api/projects/c/tree");
  ASSERT_EQ(tree.status, 200u) << tree.body;
  EXPECT_EQ(json::write(*tree.json().find("project")), R"({"id":"c","title":"Project c","icon":null})");
  // Ancestors run from the nearest parent up to the root.
  EXPECT_EQ(ids(*tree.json().find("ancestors")), "b,a");
  EXPECT_EQ(json::write(*tree.json().find("ancestors")),
            R"([{"id":"b","title":"Project b"},{"id":"a","title":"Project a"}])");
  auto top = svc->call("GET", "/api/projects/a/tree");
  // Depth counts from the project asked about: seen from a, b is 1 and c is 2. The refused moves
  // above must have left this tree as it was.
  EXPECT_EQ(json::write(*top.json().find("descendants")),
            R"([{"id":"b","title":"Project b","icon":null,"depth":1,"parentId":"a"},)"
            R"({"id":"c","title":"Project c","icon":null,"depth":2,"parentId":"b"}])");
  EXPECT_EQ(svc->call("GET", "/api/projects/zz/tree").status, 404u);

  // A repeated move answers the unchanged document and journals nothing.
  ASSERT_EQ(put_parent("c", R"({"parentId":"b"})").status, 200u);
  auto log = rez::changelog::read_all(svc->home.root(), "c");
  ASSERT_TRUE(log);
  // Two PUTs moved c under b and both answered 200, but only the first changed anything, so the
  // count must be 1. Each comparison adds 0 or 1.
  std::size_t moves = 0;
  for (const auto& e : *log) moves += e.find("tool")->as_string() == "project_set_parent";
  EXPECT_EQ(moves, 1u);
  EXPECT_EQ(log->back().find("tool")->as_string(), "project_set_parent");
  EXPECT_EQ(json::write(*log->back().find("args")), R"({"parentId":"b"})");
}

TEST_P(KivdTree, ResolvedBrandingFlowsDownTheTree) {
  make("brand");
  make("kid");
  ASSERT_EQ(put_parent("kid", R"({"parentId":"brand"})").status, 200u);
  // Branding is written straight to the store while the service runs, so the resolved answer below
  // has to reflect changes not made through its routes.
  auto p = pr::get(svc->home.root(), "brand");
  ASSERT_TRUE(p);
  p->branding = pr::Branding{};
  p->branding->palette.push_back(pr::Swatch{"ink", "#000000", std::nullopt, std::nullopt});
  ASSERT_TRUE(pr::save(svc->home.root(), *p));
  auto k = pr::get(svc->home.root(), "kid");
  ASSERT_TRUE(k);
  // The child gets a name and a font but no palette, which leaves the palette to be found further
  // up the tree.
  k->branding = pr::Branding{};
  k->branding->name = "Kid";
  k->branding->fonts.push_back(pr::FontChoice{"body", "Inter", {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(pr::save(svc->home.root(), *k));

  auto r = svc->call("GET", "/api/projects/kid/branding/resolved");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The two projects are mixed: the palette is the parent's, the name and font are the child's.
  // "own" is false although the child has branding, and fontsFrom names the fonts' source
  // separately.
  EXPECT_EQ(r.body,
            R"({"branding":{"name":"Kid","palette":[{"name":"ink","hex":"#000000"}],"fonts":[{"role":"body","family":"Inter"}]},)"
            R"("from":"brand","own":false,"fontsFrom":"kid"})");
  auto missing = svc->call("GET", "/api/projects/ghost/branding/resolved");
  EXPECT_EQ(missing.status, 404u) << missing.body;
}
