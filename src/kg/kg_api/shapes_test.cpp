// The impact subgraph and the parameter readers.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "kg/kg_api/shapes.hpp"
#include "zid/traverse/test_graph.hpp"

namespace {

using namespace rez;
using traverse_test::edge;
using traverse_test::file;
using traverse_test::sym;

TEST(KgApiShapes, ImpactSubgraphListsEachNodeOnceWithTheEdgesBetween) {
  traverse_test::Project p(
      {file("src/c.ts", "typescript"), sym("src/c.ts", "parse", 1, 5), sym("src/m.ts", "boot", 1, 3),
       sym("src/x.ts", "far", 1, 2),
       R"({"id":"task:t1","kind":"task","title":"Fix","status":"doing","source":"tasks","updatedAt":"2026-01-01T00:00:00Z"})"},
      {edge("symbol:src/m.ts#boot", "calls", "symbol:src/c.ts#parse"), edge("task:t1", "touched", "file:src/c.ts"),
       edge("symbol:src/x.ts#far", "calls", "symbol:src/m.ts#boot")});
  traverse::ImpactRequest req;
  req.paths = {"src/c.ts"};
  // One step reaches boot, which calls parse; far calls boot and is two steps away, so it must be
  // missing from the ids below.
  req.depth = 1;
  auto out = traverse::impact("p1", p.host, req);
  ASSERT_TRUE(out);
  out->work.push_back(out->work.front());  // the same node twice is listed once
  auto g = p.host.open_graph("p1");
  ASSERT_TRUE(g);
  auto sub = kg_api::impact_subgraph(*g->graph, *out);
  std::string ids;
  for (const auto& n : sub.find("nodes")->as_array()) ids += n.find("id")->as_string() + " ";
  // The ids come in byte order, so "symbol:" stands before "task:", whatever list a node came
  // from.
  EXPECT_EQ(ids, "symbol:src/c.ts#parse symbol:src/m.ts#boot task:t1 ");
  // Of the three edges only boot calls parse has both ends listed: the touched edge ends at the
  // file, and the other call starts at far.
  ASSERT_EQ(sub.find("edges")->as_array().size(), 1u);  // file:src/c.ts is no node of the impact
  EXPECT_EQ(json::write(*sub.find("totalNodes")), "3");
  EXPECT_EQ(json::write(*sub.find("truncated")), "false");
  // Collected in stored order, so this fails when a key moves as well as when one is added or
  // lost.
  std::string keys;
  for (const auto& [k, v] : sub.as_object()) keys += k + " ";
  EXPECT_EQ(keys, "nodes edges truncated totalNodes seeds byDir byScope ");
}

// The words are matched with their case, so "IN" and "Lexical" fall back to Both and Hybrid
// instead of being refused.
TEST(KgApiShapes, ParameterReaders) {
  // The first piece is trimmed to "task", the blank between the commas trims to nothing and is
  // dropped, and the last piece, which no comma follows, is still kept.
  EXPECT_EQ(kg_api::comma_list(std::string(" task , , adr")), (std::vector<std::string>{"task", "adr"}));
  EXPECT_TRUE(kg_api::comma_list(std::nullopt).empty());
  EXPECT_EQ(kg_api::direction_param(std::string("in")), kg_api::Direction::In);
  EXPECT_EQ(kg_api::direction_param(std::string("IN")), kg_api::Direction::Both);
  EXPECT_EQ(kg_api::direction_param(std::string("out")), kg_api::Direction::Out);
  EXPECT_EQ(kg_api::search_mode(std::string("vector")), kg_api::SearchMode::Vector);
  EXPECT_EQ(kg_api::search_mode(std::string("Lexical")), kg_api::SearchMode::Hybrid);
}

}  // namespace
