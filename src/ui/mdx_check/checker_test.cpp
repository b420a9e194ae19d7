/*
 * Tests the checker's initial state, the placing and capping of problems, and the conversion of
 * numbers to JSON. The nodes are built by hand with just a kind and a start offset, so no parser
 * takes part. Expected positions are counted from 1 while offsets count from 0.
 */
#include "ui/mdx_check/checker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/write.hpp"

namespace rez::mdx_check {
namespace {

MdxNode node_at(std::uint64_t start) {
  MdxNode n;
  n.kind = "mdxJsxFlowElement";
  n.start = start;
  return n;
}

TEST(MdxChecker, StartsEmptyWithTheContractsNames) {
  MdxContract c;
  // "Steps.Step" comes before "Steps" on purpose: the top-level name is taken from the dotted one,
  // at its place in the order, and the later plain name adds nothing.
  for (const char* name : {"Tabs", "Tabs.Tab", "Steps.Step", "Card", "Steps"}) {
    Component k;
    k.name = name;
    c.components.push_back(k);
  }
  const Checker checker(c, "text");
  EXPECT_EQ(&checker.contract, &c);
  EXPECT_EQ(checker.text, "text");
  EXPECT_EQ(checker.component_names, (std::vector<std::string>{"Tabs", "Tabs.Tab", "Steps.Step", "Card", "Steps"}));
  EXPECT_EQ(checker.top_level_names, (std::vector<std::string>{"Tabs", "Steps", "Card"}));
  EXPECT_TRUE(checker.frontmatter.empty());
  EXPECT_TRUE(checker.data_blocks.empty());
  EXPECT_TRUE(checker.problems.empty());
  EXPECT_EQ(checker.elements, 0u);
  EXPECT_EQ(checker.literal_nodes, 0u);
  EXPECT_FALSE(checker.depth_reported || checker.components_cap_reported || checker.reference_budget_reported);
}

TEST(MdxChecker, NodesArePlacedPastSpacesAndTabs) {
  const MdxContract c;
  struct Case {
    std::string text;
    std::uint64_t start;
    std::uint64_t line, col;
  };
  const Case cases[] = {
      {"  <Callout />", 0, 1, 3},
      {"\t <X/>", 0, 1, 3},
      {"a\n   \n<X/>", 2, 2, 4},  // spaces up to the break, never past it
      {"a\n<X/>", 2, 2, 1},
      {"   ", 0, 1, 4},          // up to the end of the text
      {"ab", 50, 1, 3},          // a start past the end
  };
  for (const Case& k : cases) {
    const Checker checker(c, k.text);
    const auto [line, col] = node_position(checker, node_at(k.start));
    EXPECT_EQ(line, k.line) << k.text;
    EXPECT_EQ(col, k.col) << k.text;
  }
}

TEST(MdxChecker, NodeProblemsStopAtTheCap) {
  const MdxContract c;
  Checker checker(c, "  <A/>");
  push_node_problem(checker, node_at(0), "prop", "first", "fix it");
  ASSERT_EQ(checker.problems.size(), 1u);
  // The problem is at column 3 because the two leading spaces are skipped.
  EXPECT_EQ(checker.problems[0], problem(1, 3, "prop", "first", "fix it"));
  while (checker.problems.size() < kCheckerProblemCap) push_node_problem(checker, node_at(0), "prop", "more");
  ASSERT_EQ(checker.problems.size(), 1000u);
  // The list is full at 1000, so this push must change neither its size nor its last entry.
  push_node_problem(checker, node_at(0), "prop", "dropped");
  EXPECT_EQ(checker.problems.size(), 1000u);
  EXPECT_EQ(checker.problems.back().message, "more");
}

TEST(MdxChecker, ProblemsAtANodesStartHaveNoCap) {
  const std::string text = "  <A/>\n";
  const LineIndex index(text);
  // The list starts with as many problems as kCheckerProblemCap allows, so an entry 1001 shows
  // that this function does not apply the cap.
  std::vector<Problem> problems(1000);
  ProblemList list{problems, text, index};
  push_problem_at(list, node_at(0), "design", "at the start", std::nullopt);
  ASSERT_EQ(problems.size(), 1001u);
  EXPECT_EQ(problems.back(), problem(1, 1, "design", "at the start"));  // not moved past the spaces
}

TEST(MdxJsonNumber, WholeNumbersBelowTwoToThe53AreIntegers) {
  struct Case {
    double x;
    const char* json;
  };
  // The values on both sides of the bound are here: 2^53 - 1 is written as an integer, while 2^53
  // is written with ".0" as a fraction type.
  const Case cases[] = {
      {2.0, "2"},
      {-0.0, "0"},
      {0.0, "0"},
      {-3.0, "-3"},
      {2.5, "2.5"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740992.0, "9007199254740992.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write(json_number(c.x)), c.json) << c.x;
  // The written text cannot tell unsigned from signed, since "2" would look the same for both, so
  // the kinds are checked on their own.
  EXPECT_EQ(json_number(2.0).kind(), json::Kind::Uint);
  EXPECT_EQ(json_number(-0.0).kind(), json::Kind::Uint);
  EXPECT_EQ(json_number(-1.0).kind(), json::Kind::Int);
  EXPECT_EQ(json_number(9007199254740992.0).kind(), json::Kind::Float);
}

}  // namespace
}  // namespace rez::mdx_check
