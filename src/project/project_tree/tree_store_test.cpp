// Moves and re-parenting over a real projects root, in both layouts: the
// refusals write nothing, a move is journalled once, a repeated move not at
// all, and concurrent moves never make a cycle.
#include "base/env/env.hpp"
#include "project/project_tree/tree.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"

namespace pt = rez::project_tree;
namespace pr = rez::project;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// Each case runs once per layout: the folder store (the default) and the plain folder.
class TreeStoreTree : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The parameter true picks the plain folder. The setting holds for the whole process, so it is
    // made before any project is saved.
    if (GetParam()) rez::env::set_process("REZ_STORE_FORMAT", "1");
  }
  // Unset after both variants, so the setting does not leak into the tests that run next.
  void TearDown() override { rez::env::unset_process("REZ_STORE_FORMAT"); }

  // Saves the document directly, without the checks of a move, so a test can set up any parent
  // link. The journal expectations below rely on this leaving no entry.
  void make(const std::string& id, std::optional<std::string> parent = std::nullopt) {
    pr::Project p;
    p.meta.id = id;
    p.meta.title = "Title " + id;
    p.meta.domain = "coding";
    p.meta.difficulty = "beginner";
    p.meta.parent_id = std::move(parent);
    ASSERT_TRUE(pr::save(root(), p));
  }
  // A root and an unreadable project both give an empty result; the expectation inside tells the
  // two apart.
  std::optional<std::string> parent_of(const std::string& id) {
    auto m = pr::get_meta(root(), id);
    EXPECT_TRUE(m) << id;
    return m ? m->parent_id : std::nullopt;
  }
  // Turns each entry into "tool args" with the arguments as JSON text, so a test can compare the
  // whole journal at once. A "?" marks an entry that lacks the field.
  std::vector<std::string> journal(const std::string& id) {
    std::vector<std::string> out;
    auto all = rez::changelog::read_all(root(), id);
    EXPECT_TRUE(all) << id;
    if (!all) return out;
    for (const auto& e : *all) {
      const json::Value* tool = e.find("tool");
      const json::Value* args = e.find("args");
      out.push_back((tool ? tool->as_string() : "?") + " " + (args ? json::write(*args) : "?"));
    }
    return out;
  }
  const fs::path& root() const { return tmp.path(); }
  rez::testing::TempDir tmp;
};

// Gives the empty string for success, so a move that wrongly succeeds shows up as a mismatch with
// the expected message.
std::string error_of_tree_store(const auto& r) { return r ? "" : r.error().message; }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Layouts, TreeStoreTree, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Plain" : "FolderStore"; });

TEST_P(TreeStoreTree, MovesAreCheckedJournalledOnceAndRepeatsWriteNothing) {
  make("a");
  make("b");
  make("c");
  auto moved = pt::set_parent(root(), "b", "a");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->parent_id, "a");
  ASSERT_TRUE(pt::set_parent(root(), "c", "b"));

  // At this point c is under b and b under a, so moving a under c is refused two levels down. The
  // last row has an id of the wrong form, which is answered with the rule for ids rather than as a
  // missing project.
  const std::pair<std::pair<const char*, std::optional<std::string>>, const char*> refused[] = {
      {{"a", "c"}, "'c' is inside 'a' \u2014 making it the parent would create a cycle; move 'c' out first"},
      {{"a", "a"}, "project 'a' cannot be its own parent"},
      {{"a", "nope"}, "no such project: nope (the parent must be an existing project)"},
      {{"zz", "a"}, "no such project: zz"},
      {{"Bad", std::nullopt}, "project id 'Bad' may only contain lowercase letters, digits, '-' and '_'"},
  };
  for (const auto& [move, want] : refused)
    EXPECT_EQ(error_of_tree_store(pt::set_parent(root(), move.first, move.second)), want) << move.first;
  // The refused moves of a left its document without a parent.
  EXPECT_EQ(parent_of("a"), std::nullopt);

  // The same parent again, and clearing a root's parent: nothing written.
  ASSERT_TRUE(pt::set_parent(root(), "c", "b"));
  ASSERT_TRUE(pt::set_parent(root(), "a", std::nullopt));
  // The whole journal is compared: c was given the same parent twice, but only the first move left
  // an entry.
  EXPECT_EQ(journal("c"), (std::vector<std::string>{R"(project_set_parent {"parentId":"b"})"}));
  EXPECT_TRUE(journal("a").empty());

  auto root_again = pt::set_parent(root(), "b", std::nullopt);
  ASSERT_TRUE(root_again);
  EXPECT_EQ(root_again->parent_id, std::nullopt);
  // Only the last entry is looked at, because b's journal already holds its earlier move under a.
  // Becoming a root is written as an explicit null.
  EXPECT_EQ(journal("b").back(), R"(project_set_parent {"parentId":null})");

  // b is a root again, so c has b as its only ancestor and a is no longer above it.
  EXPECT_EQ(pt::ancestors_at(root(), "c").value().size(), 1u);
  EXPECT_EQ(pt::collect_at(root(), "b", pt::TreeScope::Subtree).value(), (std::vector<std::string>{"b", "c"}));
  // The documents of the same projects, in the same order, as listed.
  auto metas = pt::collect_metas_at(root(), "b", pt::TreeScope::Subtree);
  ASSERT_TRUE(metas);
  ASSERT_EQ(metas->size(), 2u);
  EXPECT_EQ((*metas)[0].id, "b");
  EXPECT_EQ((*metas)[1].id, "c");
  EXPECT_EQ((*metas)[1].parent_id, std::optional<std::string>("b"));
}

TEST_P(TreeStoreTree, ChildrenOfADeletedProjectMoveUpToItsParent) {
  make("top");
  make("mid", "top");
  make("kid1", "mid");
  make("kid2", "mid");
  make("other", "top");
  auto mid = pr::get_meta(root(), "mid");
  ASSERT_TRUE(mid);
  // mid itself is still on disk here: the function works from the document passed in and changes
  // only the children.
  ASSERT_TRUE(pt::reparent_children(root(), *mid));
  EXPECT_EQ(parent_of("kid1"), "top");
  EXPECT_EQ(parent_of("kid2"), "top");
  EXPECT_EQ(journal("kid1"), (std::vector<std::string>{R"(project_set_parent {"parentId":"top","because":"parent deleted"})"}));
  // other sits beside mid, not below it, so it is neither moved nor journalled.
  EXPECT_TRUE(journal("other").empty());

  auto top = pr::get_meta(root(), "top");
  ASSERT_TRUE(top);
  // top now has mid, other and both kids as children, since the kids moved up in the first pass.
  // top has no parent to hand on, so they all become roots.
  ASSERT_TRUE(pt::reparent_children(root(), *top));
  EXPECT_EQ(parent_of("kid1"), std::nullopt);
  EXPECT_EQ(journal("kid1").back(), R"(project_set_parent {"parentId":null,"because":"parent deleted"})");
  EXPECT_EQ(parent_of("other"), std::nullopt);
}

TEST_P(TreeStoreTree, ConcurrentOpposingMovesNeverMakeACycle) {
  // Several rounds with fresh pairs give the two threads more chances to meet in different orders.
  for (int round = 0; round < 10; ++round) {
    const std::string x = "x" + std::to_string(round), y = "y" + std::to_string(round);
    make(x);
    make(y);
    // Both start as errors, so a result that was never assigned cannot pass for a successful move.
    rez::Result<pr::Meta> first = rez::fail(""), second = rez::fail("");
    // Each thread writes only its own result, and both are read after the joins, so the results
    // need no lock.
    std::thread t1([&] { first = pt::set_parent(root(), x, y); });
    std::thread t2([&] { second = pt::set_parent(root(), y, x); });
    t1.join();
    t2.join();
    // Exactly one move succeeds. If x goes under y first, the second move finds x inside y's
    // subtree and is refused; the other order works the same way.
    EXPECT_NE(first.has_value(), second.has_value()) << round;
    EXPECT_FALSE(parent_of(x) && parent_of(y)) << round;
  }
}

TEST_P(TreeStoreTree, ResolvedBrandingReadsTheAncestorsFromDisk) {
  make("brand");
  make("sub", "brand");
  auto b = pr::get(root(), "brand");
  ASSERT_TRUE(b);
  b->branding = pr::Branding{};
  b->branding->palette.push_back(pr::Swatch{"ink", "#112233", std::nullopt, std::nullopt});
  ASSERT_TRUE(pr::save(root(), *b));
  auto sub = pr::get(root(), "sub");
  ASSERT_TRUE(sub);
  // sub has a parent but neither half of its own, so both the listing and the branding of the
  // ancestor are read from disk.
  auto r = pt::resolve_branding(root(), *sub);
  ASSERT_TRUE(r) << r.error().message;
  // The palette comes from brand, hence from is "brand" and own is false. brand sets no typefaces,
  // so fontsFrom is null.
  EXPECT_EQ(json::write(r->to_json()),
            R"({"branding":{"palette":[{"name":"ink","hex":"#112233"}]},"from":"brand","own":false,"fontsFrom":null})");
}

// A projects root that cannot be listed is the answer of every read over
// it, never a root without projects; a root that is not there lists none.
TEST(TreeStoreListing, AFailedListingIsTheAnswer) {
  rez::testing::TempDir dir;
  // A plain file standing where the projects folder should be makes the listing fail.
  rez::testing::write_file(dir / "file", "not a folder");
  pr::Project sub;
  sub.meta.id = "sub";
  // The project exists only in memory. Without a parent and with no branding, resolve_branding
  // would skip the listing and the failure would not show.
  sub.meta.parent_id = "brand";
  struct Case {
    std::string root, error;
  } cases[] = {{"file", "Not a directory"}, {"absent", ""}};
  // An empty error marks the root that does not exist, where all three reads succeed and find
  // nothing. For the other root all three must carry the listing's own message.
  for (const auto& c : cases) {
    const fs::path root = dir / c.root;
    auto up = pt::ancestors_at(root, "sub");
    auto in = pt::collect_at(root, "sub", pt::TreeScope::Subtree);
    auto branding = pt::resolve_branding(root, sub);
    if (c.error.empty()) {
      ASSERT_TRUE(up && in && branding) << c.root;
      EXPECT_TRUE(up->empty()) << c.root;
      EXPECT_EQ(branding->from, std::nullopt) << c.root;
      continue;
    }
    ASSERT_FALSE(up) << c.root;
    EXPECT_EQ(up.error().message, c.error);
    ASSERT_FALSE(in) << c.root;
    EXPECT_EQ(in.error().message, c.error);
    ASSERT_FALSE(branding) << c.root;
    EXPECT_EQ(branding.error().message, c.error);
  }
}
