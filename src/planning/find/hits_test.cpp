// The find's request reading, the fusion and the keyword-hit conversion.
#include "planning/find/hits.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "planning/find/find.hpp"

namespace rez::find {
namespace {

// Defaults to a graph hit without a path. The source set here does not decide the weight in
// fuse_hits; from_graph on the project's list does.
FindHit hit_of(std::string project, std::string kind, std::string id, float score, std::string source = "kg",
               std::optional<std::string> path = std::nullopt) {
  FindHit h;
  h.project_id = std::move(project);
  h.kind = std::move(kind);
  h.id = std::move(id);
  h.score = score;
  h.source = std::move(source);
  h.path = std::move(path);
  return h;
}

// Shows the ranking as project/id pairs in one string, so a failed check prints the whole order at
// once.
std::string order_of(const std::vector<FindHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += (out.empty() ? "" : " ") + h.project_id + "/" + h.id;
  return out;
}

TEST(FindRequestReading, LimitsScopesAndBlanks) {
  // An empty error marks a request that must be accepted, and limit is compared just for those. 0
  // rises to 1 and 500 drops to 100, while -3 and 2.5 are not clamped but replaced by the default
  // 20.
  struct Case {
    const char* body;
    const char* error;  // empty: read
    std::size_t limit;
  } cases[] = {
      {R"({"q":"  "})", "q is empty — type something to find", 0},
      {R"({})", "q is empty — type something to find", 0},
      {R"({"q":5})", "q is empty — type something to find", 0},
      {R"({"q":"x","scope":"Tree"})", "scope 'Tree' must be one of: self, tree, all", 0},
      {R"({"q":"x","limit":0})", "", 1},
      {R"({"q":"x","limit":500})", "", 100},
      {R"({"q":"x","limit":-3})", "", 20},
      {R"({"q":"x","limit":2.5})", "", 20},
      {R"({"q":"x"})", "", 20},
  };
  for (const auto& c : cases) {
    // Reading the body succeeds even for a q of the wrong type or none; the refusal comes from
    // parse_request, which treats both like a blank query.
    auto b = json::read<FindBody>(c.body);
    ASSERT_TRUE(b) << c.body;
    auto r = parse_request(*b);
    if (*c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->limit, c.limit) << c.body;
      EXPECT_EQ(r->scope, FindScope::Tree);
    }
  }
  // The query loses its outer spaces, and the 3 among the kinds is dropped without failing the
  // request.
  auto kinds = parse_request(*json::read<FindBody>(R"({"q":" x ","kinds":["task",3,"adr"],"scope":"self"})"));
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->q, "x");
  EXPECT_EQ(kinds->scope, FindScope::Self);
  EXPECT_EQ(kinds->kinds, (std::vector<std::string>{"task", "adr"}));
}

TEST(Fusion, WeightsRanksAndDuplicates) {
  // A weak graph project is held at 0.25 of the strong one, not 0.11.
  std::vector<ProjectHits> graph = {{{hit_of("a", "doc", "a1", 0.9f), hit_of("a", "doc", "a2", 0.8f)}, 0, true},
                                    {{hit_of("b", "doc", "b1", 0.1f)}, 1, true}};
  auto fused = fuse_hits(graph, 10);
  EXPECT_EQ(order_of(fused), "a/a1 a/a2 b/b1");
  EXPECT_FLOAT_EQ(fused[2].score, 0.25f / 61.0f);

  // Two keyword projects interleave by rank, project order breaking ties.
  std::vector<ProjectHits> kw = {
      {{hit_of("a", "task", "1", 5, "search"), hit_of("a", "task", "2", 4, "search")}, 0, false},
      {{hit_of("b", "task", "3", 9, "search"), hit_of("b", "task", "4", 1, "search")}, 1, false}};
  // The raw scores 5, 4, 9 and 1 play no part: b/3 has the highest but shares 0.7 / 61 with a/1
  // and follows it by project order. Both second hits get 0.7 / 62.
  EXPECT_EQ(order_of(fuse_hits(kw, 10)), "a/1 b/3 a/2 b/4");
  EXPECT_EQ(order_of(fuse_hits(kw, 3)), "a/1 b/3 a/2");

  // One file path and one keyword note are listed once, from the better rank.
  std::vector<ProjectHits> dup = {
      {{hit_of("p", "file", "f", 1, "kg", "src/a.c"), hit_of("p", "note", "n1", 1, "search")}, 0, false},
      {{hit_of("c", "file", "g", 1, "kg", "src/a.c"), hit_of("c", "note", "n1", 1, "search"),
        hit_of("c", "file", "h", 1, "kg")},
       1, false},
      {{hit_of("d", "note", "n1", 1, "search")}, 2, false}};
  // At rank 0, p/f takes the path, c/g repeats it and is dropped, and d/n1 takes the note. The n1
  // hits of p and c stand at rank 1, so they come too late. c/h has no path to compare and stays.
  EXPECT_EQ(order_of(fuse_hits(dup, 10)), "p/f d/n1 c/h");
}

TEST(KeywordHits, OriginPathKindsAndText) {
  std::map<std::pair<std::string, std::string>, std::string> texts = {{{"tasks", "task_001"}, "the full text"}};
  SearchContext cx{{}, &texts, "shop"};
  // The entry's id and the taskId in ref differ on purpose of the check: the hit keeps task_001 as
  // its id, while the id inside origin becomes t9.
  KeywordHit task{"tasks", "task_001", "Invoice export", "short", 2.0f, json::parse(R"({"taskId":"t9"})").value()};
  auto h = search_hit(cx, task);
  ASSERT_TRUE(h);
  // The snippet comes from texts, not from the hit's own short one. No path, line or status is
  // set, so those members are absent.
  EXPECT_EQ(json::write(json::to_value(*h)),
            R"({"projectId":"shop","projectTitle":"","kind":"task","id":"task_001","title":"Invoice export",)"
            R"("snippet":"the full text","score":2.0,"source":"search","origin":{"taskId":"t9","kind":"task","id":"t9"}})");
  // With no fileId in ref, origin's id falls back to f1. The path is copied out of ref because
  // file is a kind that has one.
  KeywordHit file{"files", "f1", "a.c", "body", 1.0f, json::parse(R"({"path":"src/a.c"})").value()};
  auto f = search_hit(cx, file);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, "src/a.c");
  EXPECT_EQ(json::write(f->origin), R"({"path":"src/a.c","kind":"file","id":"f1"})");
  // The filter compares find kinds, and the source tasks gives task, so the hit is turned away
  // before conversion.
  SearchContext only_decisions{{"decision"}, nullptr, "shop"};
  EXPECT_FALSE(search_hit(only_decisions, task));
  EXPECT_EQ(kind_of_source("records:adr"), "adr");
  EXPECT_EQ(kind_of_source("records:other"), "record");
  EXPECT_EQ(kind_of_source("memory"), "note");
}

TEST(ClipBytes, NeverSplitsACharacter) {
  EXPECT_EQ(clip_bytes("abc", 3), "abc");
  EXPECT_EQ(clip_bytes("abc", 9), "abc");
  EXPECT_EQ(clip_bytes("abc", 2), "ab");
  // The two bytes form one character. Cut at 1, the next byte is a continuation, and stepping back
  // leaves nothing to keep.
  EXPECT_EQ(clip_bytes("\xC3\xA9", 1), "");
  EXPECT_EQ(clip_bytes("a\xC3\xA9", 2), "a");
  EXPECT_EQ(clip_bytes("abc", 0), "");
  EXPECT_EQ(json::write(json::Value(error_entries({{"p", "boom"}}))), R"([{"projectId":"p","error":"boom"}])");
}

}  // namespace
}  // namespace rez::find
