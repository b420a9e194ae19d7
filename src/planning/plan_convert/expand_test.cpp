// Edges between items of a task tree become edges between its leaf tasks.
#include "planning/plan_convert/expand.hpp"

#include <gtest/gtest.h>

#include "planning/plan_convert/plan.hpp"

namespace rez::plan_convert {
namespace {

edges::Edge edge_expand(std::string from, std::string to, std::optional<std::string> to_project = std::nullopt,
                 std::string type = "depends_on") {
  edges::Edge e;
  // The id has to be built before from and to are moved away.
  e.id = "edge_" + from + "_" + to;
  e.from = std::move(from);
  e.to = std::move(to);
  e.to_project = std::move(to_project);
  e.type = std::move(type);
  return e;
}

// Writes an edge as from>to, with @toProject when that is set, and keeps the order, so the tables
// check the order too.
std::vector<std::string> pairs(const std::vector<edges::Edge>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.from + ">" + e.to + (e.to_project ? "@" + *e.to_project : ""));
  return out;
}

TEST(ExpandEdges, EndsBecomeTheirLeaves) {
  // E holds a and b; S holds c.
  const Children kids{{"E", {"a", "b"}}, {"S", {"c"}}};
  struct Case {
    const char* name;
    std::vector<edges::Edge> in;
    std::vector<std::string> out;
  } cases[] = {
      {"epic on story", {edge_expand("E", "S")}, {"b>c", "a>c"}},
      {"story on its own task gives no self edge", {edge_expand("S", "c")}, {}},
      {"cross-project keeps its target", {edge_expand("E", "x9", "other")}, {"b>x9@other", "a>x9@other"}},
      {"the project named as toProject is inside", {edge_expand("a", "S", "p")}, {"a>c@p"}},
      {"the same pair once", {edge_expand("E", "c"), edge_expand("b", "S")}, {"b>c", "a>c"}},
      {"other edge types left out", {edge_expand("a", "c", std::nullopt, "relates_to")}, {}},
  };
  // The edges belong to project p, so a target marked @p is still expanded from S to c, while
  // x9@other is left alone. In the row on the same pair, E on c gives b>c and a>c, and b on S
  // gives b>c again, which is dropped.
  for (const auto& c : cases) EXPECT_EQ(pairs(expand_edges_over(kids, "p", c.in)), c.out) << c.name;
  // The first of two edges that meet on one pair is the one kept.
  auto first = edge_expand("a", "c");
  first.dep_type = "SS";
  auto second = edge_expand("a", "S");
  // Both edges come out as a>c; the SS, set on the first alone, shows which one was kept.
  EXPECT_EQ(expand_edges_over(kids, "p", {first, second}).at(0).dep_type, "SS");
}

TEST(ExpandEdges, LeavesAndUnions) {
  const Children kids{{"E", {"S1", "S2"}}, {"S1", {"t1", "t2"}}, {"loop", {"loop"}}};
  // S2 is pushed last and taken first. Then S1 pushes t1 and t2, and t2 comes off before t1.
  EXPECT_EQ(expand_to_leaves(kids, "E"), (std::vector<std::string>{"S2", "t2", "t1"}));
  EXPECT_EQ(expand_to_leaves(kids, "nothing"), (std::vector<std::string>{"nothing"}));
  EXPECT_EQ(expand_to_leaves(kids, "loop"), (std::vector<std::string>{}));
  // The union keeps the order in which texts are first seen.
  EXPECT_EQ(union_texts({"a", "b"}, {"b", "c", "a", "d"}), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace rez::plan_convert
