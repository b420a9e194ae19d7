// The ask flow's pieces that need no search: topic words, progress passages
// from an overview document, the follow-up prompt and the integer reader.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "planning/find/progress.hpp"

namespace rez::find {
namespace {

// A text that does not parse is recorded as a failure and answered with a default value, so the
// calling test runs on instead of reading an empty result.
json::Value overview_doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The cases cover phrases at the start, middle and end, a typographic apostrophe that must match
// the plain one, and "status-wise", which stays because "status" is only part of the word. In the
// billing case "how many tasks" goes first and "to go" after it, which leaves "on billing".
TEST(AskTopicWords, IntentWordsAreDroppedAndAnIntentOnlyQuestionStandsAsItIs) {
  struct Case {
    const char* question;
    const char* words;
  } cases[] = {
      {"How far are we with the login flow?", "are we with the login flow"},
      {"Why did we choose Postgres instead of SQLite", "did we postgres sqlite"},
      {"  what's left?  ", "what's left?"},
      {"What\u2019s left for the checkout, status-wise?", "for the checkout status-wise"},
      {"How many tasks to go on billing", "on billing"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(topic_words(c.question), c.words) << c.question;
}

// Negative numbers are kept as they are; only what is no signed 64-bit integer falls to 0.
TEST(AskCountAt, OnlyWholeNumbersInRangeCount) {
  const json::Value v = overview_doc(R"({"a":{"b":7,"neg":-4,"f":2.5,"t":"3","big":18446744073709551615},"x":[1]})");
  EXPECT_EQ(count_at(v, "a.b"), 7);
  EXPECT_EQ(count_at(v, "a.neg"), -4);
  // "a.big" is the largest unsigned 64-bit number and too large for the signed type. "x.0" tries
  // to step into an array and "a.b.c" into a number, neither of which is an object.
  for (const char* zero : {"a.f", "a.t", "a.big", "a.missing", "x.0", "a.b.c", "nothing"})
    EXPECT_EQ(count_at(v, zero), 0) << zero;
}

// Builds 30 children to go past the cap of 24, and four epics of which two tie with 10 tasks left.
// A null lastActivity and a milestone that is a bare text exercise the fallbacks.
TEST(AskProgressPassages, TheOverviewItsSubProjectsEpicsAndReadyTasks) {
  std::string children;
  for (int i = 0; i < 30; ++i)
    children += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","title":"Child )" +
                std::to_string(i) +
                R"(","progress":{"done":1,"total":4,"pct":25},"counts":{"inProgress":1,"review":0,"blocked":2},"ready":3,"issues":{"open":1},"lastActivity":null})";
  const json::Value o = overview_doc(
      R"({"project":{"id":"shop","title":"Shop"},
          "progress":{"done":2,"total":3,"pct":66.666,"byStatus":{"todo":1,"inProgress":0,"review":0,"blocked":0}},
          "readyCount":1,"issues":{"open":2},"bugs":{"open":0},"questions":{"open":4},"decisions":{"total":5},
          "milestones":[{"label":"Beta","done":1,"total":2},"Launch"],
          "children":[)" + children + R"(],
          "epics":[{"id":"e1","title":"Three","projectId":"shop","status":"todo","done":0,"total":3},
                   {"id":"e2","title":"TenA","projectId":"shop","status":"doing","done":0,"total":10},
                   {"id":"e3","title":"TenB","projectId":"c1","status":"done","done":2,"total":12},
                   {"id":"e4","title":"One","projectId":"shop","status":"todo","done":1,"total":2}],
          "ready":[{"id":"t1","title":"Pay","kind":"task","projectId":"shop"}]})");
  // "c1" is called "Child One" here but "Child 1" in the document, so the check on the epic's
  // project title shows which of the two is used.
  const std::map<std::string, std::string> names{{"shop", "Shop"}, {"c1", "Child One"}};

  const auto self = progress_passages(o, 0, names);
  // One overview, four epics and one ready task; the 30 children in the document add nothing at
  // scope 0.
  ASSERT_EQ(self.size(), 1u + 4 + 1) << "no sub-projects for the project alone";
  EXPECT_EQ(self[0].kind, "overview");
  EXPECT_EQ(self[0].title, "Overview of Shop");
  EXPECT_EQ(self[0].text,
            "Shop (this project only): 2 of 3 tasks done (66.7%). 1 to do, 0 in progress, 0 in review, 0 blocked.\n"
            "Ready to start now: 1. Open issues: 2. Open bugs: 0. Open questions: 4. Decisions recorded: 5.\n"
            "Milestones: Beta (1 of 2), Launch.\n");
  // Most left first, equal ones in the document's order.
  std::vector<std::string> epics;
  // Tasks left are 10 for e2 (0 of 10), 10 for e3 (2 of 12), 3 for e1 and 1 for e4, so e2 stays
  // ahead of e3 by its place in the document.
  for (const auto& p : self)
    if (p.kind == "epic") epics.push_back(p.id);
  EXPECT_EQ(epics, (std::vector<std::string>{"e2", "e3", "e1", "e4"}));
  // The status "doing" is told as "in progress", and the brackets hold the project's id, not its
  // title.
  EXPECT_EQ(self[1].text, "Epic \"TenA\" (shop): in progress, 0 of 10 tasks done.\n");
  EXPECT_EQ(self[2].project_title, "Child One");
  EXPECT_EQ(self.back().kind, "task");
  EXPECT_EQ(self.back().text, "Ready to start: \"Pay\" (task, shop).\n");

  const auto tree = progress_passages(o, 1, names);
  // The same document at scope 1 gains the capped children between the overview and the epics,
  // which makes 30 passages.
  ASSERT_EQ(tree.size(), 1u + 24 + 4 + 1) << "at most 24 sub-projects";
  EXPECT_EQ(tree[0].text.substr(0, 28), "Shop (with its sub-projects)");
  EXPECT_EQ(tree[1].project_id, "c0");
  EXPECT_EQ(tree[1].text,
            "Child 0 (a sub-project): 1 of 4 tasks done (25.0%). 1 in progress, 0 in review, 2 blocked. Ready to "
            "start: 3. Open issues: 1. Last activity: none recorded.\n");
  // Index 0 is the overview, so index 24 holds the last child taken, c23; c24 to c29 are left out.
  EXPECT_EQ(tree[24].project_id, "c23");

  // With only an id, the title falls back to it, each count reads 0, and the absent lists add
  // neither passages nor a milestones line.
  const auto bare = progress_passages(overview_doc(R"({"project":{"id":"p"}})"), 2, {});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].title, "Overview of p");
  EXPECT_EQ(bare[0].text.substr(0, 50), "p (every project): 0 of 0 tasks done (0.0%). 0 to ");
}

// `b` is copied from `a` before its own fields are set, so both share a source, and only `b` has a
// path to show.
TEST(AskFollowUpPrompt, NewPassagesAreNumberedOnAfterTheEarlierOnes) {
  Passage a;
  a.source = "Shop \u00b7 decision";
  a.title = "Use Postgres";
  a.text = "  We chose Postgres.  ";
  Passage b = a;
  b.title = "Readme";
  b.path = "docs/README.md";
  b.text = "Setup.";
  // Three earlier passages make these two number 4 and 5. The blanks around the first text are
  // trimmed, and a blank line sets the question apart.
  EXPECT_EQ(follow_up_prompt("and the tests?", {a, b}, 3),
            "Additional passages for this follow-up (same rules: answer from the passages, cite their numbers, admit "
            "gaps):\n\n[4] (Shop \u00b7 decision: Use Postgres)\nWe chose Postgres.\n\n"
            "[5] (Shop \u00b7 decision: Readme docs/README.md)\nSetup.\n\nand the tests?\n");
  // Without new passages the earlier count of 7 has no effect and the note is left out.
  EXPECT_EQ(follow_up_prompt("and?", {}, 7), "and?\n");
  for (const char* k : {"doc", "dir", "file", "symbol", "system"}) EXPECT_TRUE(is_file_kind(k)) << k;
  for (const char* k : {"Doc", "task", "decision", ""}) EXPECT_FALSE(is_file_kind(k)) << k;
}

}  // namespace
}  // namespace rez::find
