// Scopes over a real projects root.
#include "kg/kg_scope/project_scope.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"

namespace rez::kg_scope {
namespace {

// Saves projects into a temporary root and lets the tests compute scopes from what was stored
// there.
class KgProjectScope : public ::testing::Test {
 protected:
  void make(const std::string& id, std::vector<std::string> scope, std::optional<std::string> parent = std::nullopt,
            std::optional<std::string> repo = std::nullopt) {
    project::Project p;
    p.meta.id = id;
    p.meta.title = "Title " + id;
    p.meta.domain = "coding";
    p.meta.difficulty = "beginner";
    p.meta.parent_id = std::move(parent);
    p.meta.scope = std::move(scope);
    p.meta.repo = std::move(repo);
    // ASSERT_TRUE needs a function that returns void, and its failure leaves only this helper, not
    // the test that called it.
    ASSERT_TRUE(project::save(dir_.path(), p));
  }
  rez::testing::TempDir dir_;
};

TEST_F(KgProjectScope, ChildrenInTheSameRepositoryAreLeftOutOfTheParent) {
  make("parent", {"app"});
  make("child", {"app/admin"}, "parent");
  // The child above names no repo and so counts as being in the parent's. This one names a repo
  // while the parent has none, so app/other must not show up among the excludes.
  make("elsewhere", {"app/other"}, "parent", "/repos/other");
  auto p = for_project(dir_.path(), "parent");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->include, std::vector<std::string>{"app"});
  EXPECT_EQ(p->exclude, std::vector<std::string>{"app/admin"});
  auto c = for_project(dir_.path(), "child");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->include, std::vector<std::string>{"app/admin"});
  EXPECT_TRUE(c->exclude.empty());
  auto unknown = for_project(dir_.path(), "nope");
  ASSERT_TRUE(unknown);
  // Both lists are empty for an unknown id, and such a scope allows every path.
  EXPECT_EQ(*unknown, GraphScope{});
  // The code sources' form: a project with a scope keeps it.
  auto g = for_graph(dir_.path(), "parent");
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, *p);
}

TEST_F(KgProjectScope, SameRepositoryComparesNormalisedTexts) {
  // This project has no folders of its own, so its include list stays empty while the folder of
  // its child is still excluded.
  make("top", {}, std::nullopt, "/repos/one/");
  // Both repo texts come to /repos/one once the backslashes are turned and the trailing slash is
  // gone.
  make("kid", {"web"}, "top", "\\repos\\one");
  make("far", {"api"}, "top", "/repos/two");
  auto s = for_project(dir_.path(), "top");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->include.empty());
  EXPECT_EQ(s->exclude, std::vector<std::string>{"web"});
  EXPECT_EQ(repo_for_compare("  /a/b//  "), "/a/b");
  EXPECT_EQ(repo_for_compare("/"), "/");
}

TEST(KgProjectScopeList, AnUnreadableRootIsTheOneError) {
  rez::testing::TempDir dir;
  // A plain file in place of the projects root makes the listing fail, and for_project passes that
  // error on behind its own prefix.
  rez::testing::write_file(dir / "root", "a file, not a folder");
  auto s = for_project(dir / "root", "p1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("could not read the project list to work out this project's scope: "))
      << s.error().message;
}

}  // namespace
}  // namespace rez::kg_scope
