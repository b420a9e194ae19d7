// The scoped ask's question routing and citations.
#include "planning/find/ask.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::find {
namespace {

// Joins the route names in the order returned, so the cases below pin the order as well as the
// choice.
std::string routes_of(std::string_view q) {
  std::string out;
  for (auto r : route_question(q)) out += (out.empty() ? "" : ",") + std::string(route_name(r));
  return out;
}

// "abandoned" contains "done" yet must not take the status route that "Is it done?" takes; it ends
// at kg.
TEST(QuestionRouting, PhrasesMatchWholeWords) {
  struct Case {
    const char* q;
    const char* routes;
  } cases[] = {
      {"Why did we pick Postgres?", "memory"},
      {"How far is the menu and why was it delayed?", "status,memory"},
      {"How many screens use the header?", "status,kg"},
      {"Where is the login form?", "kg"},
      {"Is it done?", "status"},
      {"Was it abandoned?", "kg"},
      {"What\u2019s left?", "status"},
      {"status and why", "status,memory,kg"},
  };
  for (const auto& c : cases) EXPECT_EQ(routes_of(c.q), c.routes) << c.q;
  // The normalized text has a space at each end, so a phrase at the start or end of a question has
  // the same borders as one in the middle.
  EXPECT_EQ(normalize_question("How far is the menu?"), " how far is the menu ");
  EXPECT_EQ(normalize_question("What\u2019s left"), " what's left ");
  EXPECT_EQ(normalize_question("  ..Hi--x"), " hi--x ");
}

Citation passage(std::uint32_t n, std::string id, std::string project = "p") {
  Citation c;
  c.n = n;
  c.id = std::move(id);
  c.project_id = std::move(project);
  c.kind = "file";
  c.title = "T";
  return c;
}

std::string cited(std::string_view answer, const std::vector<Citation>& passages) {
  std::string out;
  for (const auto& c : parse_citations(answer, passages)) out += json::write(json::to_value(c)) + ";";
  return out;
}

TEST(Citations, GroupsRangesAndRepeats) {
  // Passages 1 and 3 are the same item, so the range gives two citations, the first listing 3
  // under "also".
  const std::vector<Citation> three = {passage(1, "a"), passage(2, "b"), passage(3, "a")};
  EXPECT_EQ(cited("see [1\u20133]", three),
            R"({"n":1,"also":[3],"projectId":"p","projectTitle":"","kind":"file","id":"a","title":"T"};)"
            R"({"n":2,"projectId":"p","projectTitle":"","kind":"file","id":"b","title":"T"};)");
  const std::vector<Citation> two_items = {passage(1, "x"), passage(2, "b"), passage(3, "c")};
  // Passage 2 is named three times but cited once, in the place of its first mention.
  auto repeated = parse_citations("[2][2] and [2, 3]", two_items);
  ASSERT_EQ(repeated.size(), 2u);
  EXPECT_EQ(repeated[0].n, 2u);
  EXPECT_EQ(repeated[1].n, 3u);
  // A group is refused whole, not trimmed: "[1-25]" does not yield the three passages that exist,
  // nor does a list of thirteen numbers that are each valid.
  for (const char* none : {"[0]", "[42]", "[1-25]", "[3-1]", "[see 1]", "[1,2,3,1,2,3,1,2,3,1,2,3,1]"})
    EXPECT_EQ(cited(none, three), "") << none;
}

TEST(Citations, ReferenceObject) {
  Citation c = passage(1, "n1", "shop");
  // The project-qualified "id" and the bare "nodeId" are both written, and an absent path or line
  // appears as null.
  EXPECT_EQ(json::write(citation_ref(c)),
            R"({"source":"file","id":"shop::n1","projectId":"shop","nodeId":"n1","kind":"file","title":"T",)"
            R"("path":null,"line":null,"ref":{}})");
}

}  // namespace
}  // namespace rez::find
