/*
 * Pins what normalize_batch does to a batch in place: it fills derived fields such as family, hash
 * and ids, tidies status and summary, merges repeated ids and drops edges with a missing end. Each
 * test builds a Batch by hand, passes it with the registry and a predicate (or nullptr) for ids
 * outside the batch, then checks the result and, on success, the changed batch. Three outcomes are
 * told apart: an empty warning list, warnings for dropped edges, and an error that refuses the
 * batch.
 */
#include <gtest/gtest.h>

#include "zid/graph_util/graph_util.hpp"
#include "zid/model/model.hpp"
#include "zid/registry/registry.hpp"

namespace rez::model {
namespace {

Node node(std::string id, std::string kind, std::string title) {
  Node n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.title = std::move(title);
  n.source = "code";
  n.updated_at = "t";
  return n;
}

Edge edge(std::string from, std::string rel, std::string to) {
  Edge e;
  e.from = std::move(from);
  e.rel = std::move(rel);
  e.to = std::move(to);
  e.source = "code";
  return e;
}

TEST(NormalizeBatch, FillsMergesAndDrops) {
  Batch b;
  b.nodes.push_back(node("task:1", "task", "A"));
  b.nodes.push_back(node("file:x", "file", "X"));
  // Same id as the first node: the later values win but take the first place, so three nodes
  // become two and nodes[0] ends up with title B.
  b.nodes.push_back(node("task:1", "task", "B"));
  b.nodes[2].status = "Done";
  // Two spaces come off each end, leaving 300 letters, and the cut leaves 280. Cutting before
  // trimming would give 278 letters and fail the check below.
  b.nodes[2].summary = "  " + std::string(300, 's') + "  ";
  b.edges.push_back(edge("task:1", "implements", "file:x"));
  b.edges.push_back(edge("task:1", "implements", "file:gone"));
  // Both ends are missing here, yet one warning is expected, and it names the from end.
  b.edges.push_back(edge("file:nope", "implements", "file:gone"));
  // The batch has no stored:1, but the predicate passed below answers true for it, so this edge is
  // the second of the two that survive.
  b.edges.push_back(edge("task:1", "implements", "stored:1"));
  Chunk c;
  c.node_id = "task:1";
  c.ord = 3;
  // A chunk id given by the caller is overwritten: node_id task:1 and ord 3 give task:1#3.
  c.id = "whatever";
  c.text = "hello";
  b.chunks.push_back(c);

  auto w = normalize_batch(b, registry::get(), [](std::string_view id) { return id == "stored:1"; });
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(*w, (std::vector<std::string>{
                    "dropped edge task:1 --implements--> file:gone: endpoint 'file:gone' does not exist",
                    "dropped edge file:nope --implements--> file:gone: endpoint 'file:nope' does not exist"}));
  ASSERT_EQ(b.nodes.size(), 2u);
  EXPECT_EQ(b.nodes[0].title, "B");
  EXPECT_EQ(b.nodes[0].family, "spec");
  EXPECT_EQ(b.nodes[0].status, "done");
  EXPECT_EQ(b.nodes[0].summary, std::string(280, 's'));
  // The hashed text is title|summary|status|{} with the tidied values. Empty fields keep their
  // separators, so file:x hashes X|||{}.
  EXPECT_EQ(b.nodes[0].hash, graph_util::sha256_hex("B|" + std::string(280, 's') + "|done|{}"));
  EXPECT_EQ(b.nodes[1].hash, graph_util::sha256_hex("X|||{}"));
  EXPECT_EQ(b.nodes[1].family, "code");
  ASSERT_EQ(b.edges.size(), 2u);
  EXPECT_EQ(b.edges[0].id, "task:1|implements|file:x");
  EXPECT_EQ(b.chunks[0].id, "task:1#3");
  EXPECT_EQ(b.chunks[0].hash, graph_util::sha256_hex("hello"));
}

// An unknown kind or relation is an error, not a warning. The first batch has one of each and the
// error names the node's kind, so kinds are reported ahead of relations.
TEST(NormalizeBatch, UnknownWordsRefuseTheBatch) {
  Batch kinds;
  kinds.nodes.push_back(node("widget:1", "widget", "W"));
  kinds.edges.push_back(edge("a:1", "nope", "b:1"));
  auto k = normalize_batch(kinds, registry::get(), nullptr);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message, "unknown node kind 'widget' (id widget:1) \xE2\x80\x94 add it to kg-registry.json or fix the source");

  Batch rels;
  // Neither end exists in this batch, yet the relation is what gets reported: a missing end does
  // not turn an unknown word into a mere dropped edge.
  rels.edges.push_back(edge("a:1", "nope", "b:1"));
  auto r = normalize_batch(rels, registry::get(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown edge rel 'nope' (a:1 -> b:1) \xE2\x80\x94 add it to kg-registry.json or fix the source");
}

TEST(NormalizeBatch, RepeatedLinkKeepsItsFirstPlaceAndLastWeight) {
  Batch b;
  b.nodes.push_back(node("file:a", "file", "A"));
  b.nodes.push_back(node("file:b", "file", "B"));
  b.edges.push_back(edge("file:a", "imports", "file:b"));
  b.edges.push_back(edge("file:b", "imports", "file:a"));
  // Equal from, rel and to give the first edge's id, so this one merges into index 0 and brings
  // its weight. The reverse link has a different id and stays separate.
  b.edges.push_back(edge("file:a", "imports", "file:b"));
  b.edges[2].weight = 0.25f;
  auto w = normalize_batch(b, registry::get(), nullptr);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_TRUE(w->empty());
  ASSERT_EQ(b.edges.size(), 2u);
  EXPECT_EQ(b.edges[0].id, "file:a|imports|file:b");
  EXPECT_FLOAT_EQ(b.edges[0].weight, 0.25f);
  EXPECT_EQ(b.edges[1].id, "file:b|imports|file:a");
}

// An unknown word after a run of known ones still refuses the batch, with
// the first unknown one named.
TEST(NormalizeBatch, UnknownWordAfterKnownOnesRefusesTheBatch) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> nodes;  // (id, kind)
    std::vector<std::string> rels;                           // file:a -rel-> file:b
    std::string refusal;
  };
  // In the first case widget and gadget are both unknown and the earlier one is named. In the
  // second, the known relation after nope does not save the batch.
  const std::vector<Case> cases = {
      {{{"file:a", "file"}, {"file:b", "file"}, {"widget:1", "widget"}, {"gadget:1", "gadget"}},
       {},
       "unknown node kind 'widget' (id widget:1) \xE2\x80\x94 add it to kg-registry.json or fix the source"},
      {{{"file:a", "file"}, {"file:b", "file"}},
       {"imports", "imports", "nope", "imports"},
       "unknown edge rel 'nope' (file:a -> file:b) \xE2\x80\x94 add it to kg-registry.json or fix the source"},
  };
  for (const auto& c : cases) {
    Batch b;
    for (const auto& [id, kind] : c.nodes) b.nodes.push_back(node(id, kind, id));
    for (const auto& rel : c.rels) b.edges.push_back(edge("file:a", rel, "file:b"));
    auto r = normalize_batch(b, registry::get(), nullptr);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().message, c.refusal);
  }
}

// A batch big enough to be made on several threads comes out as the same
// records would one by one: every node and chunk filled, repeated ids
// merged at their first place with their last value, in the batch's order.
TEST(NormalizeBatch, ManyRecordsComeOutAsFewDo) {
  // 4500 nodes, 4500 chunks and 4497 edges go in. 1500 nodes and 1499 edges come out, while the
  // chunks keep their number because ord differs from round to round.
  constexpr int kIds = 1500, kRounds = 3;
  Batch b;
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < kIds; ++i) {
      auto n = node("task:" + std::to_string(i), "task", "T" + std::to_string(round) + "-" + std::to_string(i));
      n.status = "Done";
      b.nodes.push_back(std::move(n));
      Chunk c;
      c.node_id = "task:" + std::to_string(i);
      c.ord = static_cast<std::uint32_t>(round);
      c.text = "text " + std::to_string(round) + " " + std::to_string(i);
      b.chunks.push_back(std::move(c));
      if (i > 0) {
        auto e = edge("task:" + std::to_string(i - 1), "implements", "task:" + std::to_string(i));
        // The rounds give 0.25, 0.5 and 0.75, which a float holds exactly; 0.75 from the last
        // round must survive the merge.
        e.weight = static_cast<float>(round + 1) / 4.0f;
        b.edges.push_back(std::move(e));
      }
    }
  auto w = normalize_batch(b, registry::get(), nullptr);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_TRUE(w->empty());
  ASSERT_EQ(b.nodes.size(), static_cast<std::size_t>(kIds));
  ASSERT_EQ(b.edges.size(), static_cast<std::size_t>(kIds - 1));
  ASSERT_EQ(b.chunks.size(), static_cast<std::size_t>(kIds * kRounds));
  for (int i = 0; i < kIds; ++i) {
    const Node& n = b.nodes[static_cast<std::size_t>(i)];
    const std::string title = "T" + std::to_string(kRounds - 1) + "-" + std::to_string(i);
    EXPECT_EQ(n.id, "task:" + std::to_string(i));
    EXPECT_EQ(n.title, title);
    EXPECT_EQ(n.family, "spec");
    EXPECT_EQ(n.status, "done");
    EXPECT_EQ(n.hash, graph_util::sha256_hex(title + "||done|{}"));
    if (i > 0) {
      const Edge& e = b.edges[static_cast<std::size_t>(i - 1)];
      EXPECT_EQ(e.id, "task:" + std::to_string(i - 1) + "|implements|task:" + std::to_string(i));
      EXPECT_FLOAT_EQ(e.weight, static_cast<float>(kRounds) / 4.0f);
    }
  }
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < kIds; ++i) {
      // Chunks were added round by round, so round 1 with i = 2 sits at 1 * 1500 + 2 = 1502.
      const Chunk& c = b.chunks[static_cast<std::size_t>(round * kIds + i)];
      EXPECT_EQ(c.id, "task:" + std::to_string(i) + "#" + std::to_string(round));
      EXPECT_EQ(c.hash, graph_util::sha256_hex("text " + std::to_string(round) + " " + std::to_string(i)));
    }
}

}  // namespace
}  // namespace rez::model
