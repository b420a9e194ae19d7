// The tree's walks over hand-made parent links, broken ones included.
#include "project/project_tree/graph.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace pt = rez::project_tree;

namespace {

// Projects written as "id>parent" ("id" alone: a root; "id!" archived).
struct Tree {
  // A deque keeps its elements in place as it grows. In a vector a reallocation would move the
  // strings, and views into short strings stored inline would dangle.
  std::deque<std::string> texts;
  std::vector<pt::Node> nodes;
  // The nodes point into texts: moves keep the deque's elements in place, copies would not.
  Tree(const Tree&) = delete;
  Tree(Tree&&) = default;
  explicit Tree(std::initializer_list<std::string_view> specs) {
    for (std::string_view s : specs) {
      pt::Node n;
      // The mark is cut off before the split, so "arch>a!" gives id "arch", parent "a" and
      // archived set, not a parent called "a!".
      if (s.ends_with('!')) {
        n.archived = true;
        s.remove_suffix(1);
      }
      auto gt = s.find('>');
      // The view is taken from the string stored in the deque, not from the spec. Without a '>'
      // the position is npos and substr takes the whole text as the id.
      n.id = texts.emplace_back(s.substr(0, gt));
      if (gt != std::string_view::npos) n.parent = texts.emplace_back(s.substr(gt + 1));
      nodes.push_back(n);
    }
  }
  // The graph holds only a span over nodes, so the Tree has to be a named object that outlives it.
  pt::Graph graph() const { return pt::Graph(nodes); }
};

std::vector<std::string> ids_project_tree_graph(const pt::Graph& g, const std::vector<std::size_t>& idx) {
  std::vector<std::string> out;
  for (auto i : idx) out.emplace_back(g.nodes()[i].id);
  return out;
}

// Writes each descendant as "id:depth", so one list comparison checks order, membership and depth
// together.
std::vector<std::string> walk(const pt::Graph& g, std::string_view id) {
  std::vector<std::string> out;
  for (auto d : g.descendants(id)) out.push_back(std::string(g.nodes()[d.index].id) + ":" + std::to_string(d.depth));
  return out;
}

std::string chain_name(int i) { return "p" + std::to_string(i); }

// p0 is the root; p<i> sits under p<i-1>.
Tree chain(int n) {
  // Tree has no default constructor; the empty braces call the initializer-list one with no specs.
  Tree t{};
  for (int i = 0; i < n; ++i) {
    pt::Node node;
    node.id = t.texts.emplace_back(chain_name(i));
    if (i > 0) node.parent = t.texts.emplace_back(chain_name(i - 1));
    t.nodes.push_back(node);
  }
  return t;
}

}  // namespace

TEST(ProjectTree, AncestorsStopAtBrokenLinksAndAfterThirtyTwoLevels) {
  struct Case {
    const char* name;
    Tree tree;
    std::string of;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"three levels", Tree{"c", "b>c", "a>b"}, "a", {"b", "c"}});
  cases.push_back({"a root", Tree{"a", "b>a"}, "a", {}});
  cases.push_back({"unknown project", Tree{"a"}, "zz", {}});
  cases.push_back({"own parent", Tree{"a>a"}, "a", {}});
  cases.push_back({"missing parent", Tree{"a>gone"}, "a", {}});
  // a is already in the seen set, so the walk takes b and stops when b points back to a.
  cases.push_back({"two-project loop", Tree{"a>b", "b>a"}, "a", {"b"}});
  // Here the loop does not include the start: b and c are taken, then c's parent b has been met
  // before.
  cases.push_back({"loop above", Tree{"a>b", "b>c", "c>b"}, "a", {"b", "c"}});
  // Two nodes share the id a, at positions 0 and 3. The lookup gives position 3, whose parent is
  // y, so x never appears.
  cases.push_back({"later document wins", Tree{"a>x", "x", "y", "a>y"}, "a", {"y"}});
  for (const auto& c : cases) {
    auto g = c.tree.graph();
    EXPECT_EQ(ids_project_tree_graph(g, g.ancestors(c.of)), c.want) << c.name;
  }
  // 41 projects run from p0 to p40. From p40, 32 steps reach p39 down to p8, and p7 to p0 are cut
  // off.
  Tree long_chain = chain(41);
  auto g = long_chain.graph();
  auto up = g.ancestors("p40");
  ASSERT_EQ(up.size(), 32u);
  EXPECT_EQ(g.nodes()[up.front()].id, "p39");
  EXPECT_EQ(g.nodes()[up.back()].id, "p8");
}

TEST(ProjectTree, DescendantsDepthFirstInListOrderEachOnceToDepthThirtyTwo) {
  Tree t{"root", "b>root", "a>root", "b1>b", "a1>a", "b2>b", "self>self", "arch>a!"};
  auto g = t.graph();
  // b precedes a because it comes first in the list, and b's children come before a because the
  // walk finishes one subtree before the next sibling. The archived project is listed too.
  EXPECT_EQ(walk(g, "root"), (std::vector<std::string>{"b:1", "b1:2", "b2:2", "a:1", "a1:2", "arch:2"}));
  EXPECT_TRUE(walk(g, "self").empty());
  EXPECT_TRUE(walk(g, "nobody").empty());

  // A cycle written by hand: each project once, the start never listed.
  Tree loop{"x>z", "y>x", "z>y"};
  EXPECT_EQ(walk(loop.graph(), "x"), (std::vector<std::string>{"y:1", "z:2"}));

  // p0 has 39 descendants, of which p1 to p32 are listed; p33 to p39 lie below the depth limit.
  Tree deep = chain(40);
  auto dg = deep.graph();
  auto all = dg.descendants("p0");
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(dg.nodes()[all.back().index].id, "p32");
  EXPECT_EQ(all.back().depth, 32);
}

TEST(ProjectTree, MovesAreRefusedInOrder) {
  Tree t{"a", "b>a", "c>b", "d"};
  auto g = t.graph();
  struct Case {
    std::string id;
    std::optional<std::string> parent;
    std::string want;  // empty: allowed
  };
  // The second row shows that the project's existence is checked before a missing parent is
  // accepted. In the "c" row a project moves from its parent to its grandparent, which lies above
  // it and so makes no cycle.
  const Case cases[] = {
      {"zz", "a", "no such project: zz"},
      {"zz", std::nullopt, "no such project: zz"},
      {"a", "a", "project 'a' cannot be its own parent"},
      {"a", "nope", "no such project: nope (the parent must be an existing project)"},
      {"a", "c", "'c' is inside 'a' \u2014 making it the parent would create a cycle; move 'c' out first"},
      {"a", "b", "'b' is inside 'a' \u2014 making it the parent would create a cycle; move 'b' out first"},
      {"c", "a", ""},
      {"a", "d", ""},
      {"b", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> p;
    // The view points into the case's own string, which lives as long as the array.
    if (c.parent) p = *c.parent;
    auto r = pt::check_new_parent(g, c.id, p);
    EXPECT_EQ(r ? std::string() : r.error().message, c.want) << c.id << " under " << c.parent.value_or("(none)");
  }
}

TEST(ProjectTree, CollectCoversOneProjectItsSubtreeOrEveryLiveProject) {
  Tree t{"a", "b>a!", "c>b", "d!", "e"};
  auto g = t.graph();
  using S = pt::TreeScope;
  EXPECT_EQ(pt::collect(g, "b", S::Own), (std::vector<std::string>{"b"}));
  EXPECT_EQ(pt::collect(g, "a", S::Subtree), (std::vector<std::string>{"a", "b", "c"}));
  // The id plays no part under All: b is passed in but left out as archived. Its child c stays,
  // because archiving is looked at per project and not passed down.
  EXPECT_EQ(pt::collect(g, "b", S::All), (std::vector<std::string>{"a", "c", "e"}));
}
