// The keyword index's own rules: terms, source selectors, scores, order,
// limits, snippets and the cache.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/text/text.hpp"
#include "panels/search/search.hpp"

namespace rez::project_search {
namespace {

using Terms = std::vector<std::string>;

SearchDoc search_doc(std::string source, std::string id, std::string title, std::vector<std::string> tags,
              std::string body) {
  return {std::move(source), std::move(id), std::move(title), std::move(tags), std::move(body),
          json::Value(json::Object{})};
}

// Fixes the arguments most tests don't care about: nothing skipped, revision 7, no declared
// collections.
ProjectSearchIndex index_of(std::vector<SearchDoc> docs) { return build_index(std::move(docs), {}, 7, {}, "files"); }

// Terms are lowercased beyond ASCII, repeats are kept, and single characters are dropped: the
// underscore splits "ÀÉ_x", and the lone x then falls away.
TEST(ProjectSearch, Tokenize) {
  struct Case {
    const char* text;
    Terms want;
  } cases[] = {{"Hello, wörld! a b12", {"hello", "wörld", "b12"}},
               {"a b c 1 2 .", {}},
               {"Deploy deploy-PIPELINE", {"deploy", "deploy", "pipeline"}},
               {"ÀÉ_x", {"àé"}},
               {"", {}}};
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

// Pieces are trimmed and lowercased, repeats collapse and blank pieces are skipped, so " , ," is
// an empty selection and no error. One unknown piece refuses the whole list and is quoted in
// lowercase. The collection names "b" and "9bugs" are refused where "bugs" passes.
TEST(ProjectSearch, ParseSources) {
  const std::string tail =
      "' — sources are: steps, briefing, artifacts, files, tasks, scope, prd, comments, podcasts, memory, skills, "
      "roles, plus 'knowledge' (knowledge-tagged step blocks) and 'records:<collection>' for a collection the project "
      "declares";
  struct Case {
    const char* text;
    SourceSelection want;
    const char* bad;  // the refused piece, or null
  } cases[] = {{"files, Tasks", {"files", "tasks"}, nullptr},
               {"Steps, TASKS,steps", {"steps", "tasks"}, nullptr},
               {"records:Bugs", {"records:bugs"}, nullptr},
               {"knowledge", {"knowledge"}, nullptr},
               {" , ,", {}, nullptr},
               {"bogus", {}, "bogus"},
               {"files, Blog", {}, "blog"},
               {"records:b", {}, "records:b"},
               {"records:9bugs", {}, "records:9bugs"}};
  for (const auto& c : cases) {
    auto got = parse_sources(c.text);
    if (c.bad) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, "unknown source '" + std::string(c.bad) + tail) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << " " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// For one term a title hit gives 3, a tag 2, an id 1.5, and the body 1 plus the natural log of its
// count. So t2 gets 3 + 2 = 5, and three body hits in t4 give about 2.1.
TEST(ProjectSearch, ScoresByWhereATermOccurs) {
  auto ix = index_of({search_doc("tasks", "t1", "Deploy", {}, ""), search_doc("tasks", "t2", "Deploy", {"deploy"}, ""),
                      search_doc("tasks", "t3", "x", {}, "deploy once"), search_doc("tasks", "t4", "x", {}, "deploy deploy deploy"),
                      search_doc("tasks", "deploy-id", "x", {}, ""), search_doc("tasks", "t6", "nothing", {}, "here")});
  const auto hits = run_query(ix, {"deploy"}, std::nullopt, 20);
  std::map<std::string, float> by;
  for (const auto& h : hits) by[h.id] = h.score;
  // Checked before the lookups below, because operator[] on a map inserts a zero score for a
  // missing id.
  EXPECT_EQ(by.size(), 5u) << "a document no term reaches is not returned";
  EXPECT_FLOAT_EQ(by["t1"], 3);
  EXPECT_FLOAT_EQ(by["t2"], 5);
  EXPECT_FLOAT_EQ(by["t3"], 1);
  EXPECT_NEAR(by["t4"], std::log(3.0) + 1, 1e-5);
  EXPECT_FLOAT_EQ(by["deploy-id"], 1.5);
  EXPECT_EQ(hits.front().id, "t2");
  // A repeated query term counts again; `matched` keeps the query's order.
  const auto twice = run_query(ix, {"deploy", "nope", "deploy"}, std::nullopt, 20);
  // The 5 of t2 is added for each repeat, 5 + 5 = 10, and "nope" adds nothing.
  EXPECT_FLOAT_EQ(twice.front().score, 10);
  EXPECT_EQ(twice.front().matched, (Terms{"deploy", "deploy"}));
}

// The body hit lifts t7 to 3 + 1 = 4 while the others tie at 3. As t7 is the eighth document, a
// limit applied before ranking would lose it.
TEST(ProjectSearch, EqualScoresKeepCorpusOrderAndTheLimitKeepsTheBest) {
  std::vector<SearchDoc> docs;
  for (int i = 0; i < 10; ++i) docs.push_back(search_doc("tasks", "t" + std::to_string(i), "alpha", {}, i == 7 ? "alpha" : ""));
  auto ix = index_of(std::move(docs));
  const auto three = run_query(ix, {"alpha"}, std::nullopt, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].id, "t7");
  EXPECT_EQ(three[1].id, "t0");
  EXPECT_EQ(three[2].id, "t1");
}

TEST(ProjectSearch, SourceSelectionAndKnowledge) {
  auto ix = index_of({search_doc("steps", "s1", "Alpha", {"step"}, ""), search_doc("steps", "b1", "Alpha", {"text", "knowledge"}, "x"),
                      search_doc("tasks", "t1", "Alpha", {}, ""), search_doc("files", "f1", "Alpha", {}, "")});
  auto ids = [&](const std::optional<SourceSelection>& s) {
    Terms out;
    for (const auto& h : run_query(ix, {"alpha"}, s, 20)) out.push_back(h.id);
    return out;
  };
  // "knowledge" selects by tag: b1 is a steps document that carries it, and s1 is left out.
  EXPECT_EQ(ids(SourceSelection{"knowledge"}), (Terms{"b1"}));
  // Equal scores follow the corpus, not the order in which the sources were named.
  EXPECT_EQ(ids(SourceSelection{"files", "tasks"}), (Terms{"t1", "f1"}));
  // An empty selection matches nothing, while no selection at all searches every source.
  EXPECT_EQ(ids(SourceSelection{}), Terms{});
  EXPECT_EQ(ids(std::nullopt).size(), 4u);
}

TEST(ProjectSearch, Snippets) {
  const Terms t{"needle"};
  // Short, cluster near the start: whole, no ellipsis.
  EXPECT_EQ(snippet("  a needle in hay  ", t), "a needle in hay");
  // Short, cluster further in than 24 bytes: cut 24 bytes before it.
  const std::string lead(40, 'x');
  // The needle starts at byte 41, so the cut falls at 17 and leaves 23 x's and the space.
  EXPECT_EQ(snippet(lead + " needle", t), "…" + std::string(23, 'x') + " needle");
  // Long: both ends cut, the window 160 bytes.
  const std::string body = std::string(100, 'a') + " needle " + std::string(300, 'b');
  // The body is 100 + 8 + 300 = 408 bytes with the needle at byte 101, so there is text to cut on
  // both sides.
  const std::string s = snippet(body, t);
  EXPECT_TRUE(s.starts_with("…") && s.ends_with("…")) << s;
  EXPECT_NE(s.find("needle"), std::string::npos);
  // The densest cluster wins over the first match.
  const std::string dense = "needle " + std::string(300, 'c') + " needle needle needle";
  // One match at the start loses to three at the end, and no ellipsis follows because the snippet
  // reaches the end of the text.
  EXPECT_TRUE(snippet(dense, t).ends_with("needle needle needle")) << snippet(dense, t);
  // A lowercase form longer than the text (the dotted capital I) still
  // cuts on the text's character boundaries.
  std::string dotted;
  // Each of these is two bytes and its lowercase form three, so after 120 of them an offset in the
  // lowercase text runs 120 bytes ahead of the original.
  for (int i = 0; i < 120; ++i) dotted += "İ";
  const std::string cut = snippet(dotted + " needle" + dotted, t);
  EXPECT_TRUE(text::valid_utf8(cut)) << cut;
  EXPECT_EQ(snippet(" \n ", t), "");
  // Without a match the text itself still serves as the snippet.
  EXPECT_EQ(snippet("no match here", t), "no match here");
}

TEST(ProjectSearch, StatsListEveryKnownSourceAndTheDeclaredCollections) {
  auto ix = build_index({search_doc("tasks", "t1", "One two", {}, "three one")}, {"files: x"}, 4, {"records:bugs"}, "files");
  const json::Value s = stats_json(ix.stats);
  EXPECT_EQ(*s.find("docs"), json::Value(1ull));
  EXPECT_EQ(*s.find("terms"), json::Value(4ull)) << "one, two, three and t1";
  const auto* per = s.find("perSource")->get_object();
  ASSERT_NE(per, nullptr);
  // Twelve built-in sources and the declared records:bugs, with sources that hold no documents
  // listed as 0.
  EXPECT_EQ(per->size(), 13u);
  EXPECT_EQ(per->begin()->first, "artifacts");
  EXPECT_EQ(*s.find("perSource")->find("tasks"), json::Value(1ull));
  EXPECT_EQ(*s.find("perSource")->find("records:bugs"), json::Value(0ull));
  EXPECT_EQ(*s.find("rev"), json::Value(4ull));
  EXPECT_EQ(s.find("skipped")->get_array()->size(), 1u);
}

// An entry answers only for its own key and revision, and it hands back the same shared index.
// Asking for revision 4 does not evict the entry for 3, as the next lookup shows.
TEST(ProjectSearch, CacheHoldsWhileTheRevisionDoesAndForSixtySeconds) {
  auto ix = std::make_shared<const ProjectSearchIndex>(index_of({}));
  cache_put("k", 3, ix);
  EXPECT_EQ(cache_get("k", 3), ix);
  EXPECT_EQ(cache_get("k", 4), nullptr);
  cache_age_for_test(std::chrono::seconds(59));
  EXPECT_EQ(cache_get("k", 3), ix) << "under 60 s still counts";
  // The ageing adds up: 59 + 2 = 61 seconds, past the limit without any real waiting.
  cache_age_for_test(std::chrono::seconds(2));
  EXPECT_EQ(cache_get("k", 3), nullptr);
}

}  // namespace
}  // namespace rez::project_search
