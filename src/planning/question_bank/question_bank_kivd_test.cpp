// The question bank through the real kivd: the bundled bank, an override
// saved to the person's file and removed again, the refusals, and bank and
// custom questions added to a project's brainstorm and lifted into
// brainstorming questions.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;

// Joins status and error text so that one comparison checks both, as in "400 no such question:
// nope".
std::string error_of_question_bank(const Answer& a) { return std::to_string(a.status) + " " + str(a.json(), "error"); }

// The steps build on each other: the bundled bank is checked before anything is saved, and the
// override is removed before the brainstorm part, which expects the bundled wording.
TEST(QuestionBankOverHttp, BundledOverriddenRemovedAndAddedToABrainstorm) {
  Served svc;
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  Answer listed = svc.call("GET", "/api/question-bank");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value bank = listed.json();
  std::vector<std::string> rounds;
  for (const auto& r : member(bank, "rounds").as_array()) rounds.push_back(str(r, "id"));
  // Compared as a vector, so the order of the rounds counts too.
  EXPECT_EQ(rounds, (std::vector<std::string>{"users-workflows", "data-state", "edge-cases", "success-criteria"}));
  // The size of the whole bundled bank; it has to change here and in the unfiltered listing below
  // when bundled questions are added or dropped.
  ASSERT_EQ(member(bank, "questions").as_array().size(), 63u);
  for (const auto& q : member(bank, "questions").as_array()) EXPECT_EQ(member(q, "builtin"), json::Value(true));
  EXPECT_EQ(json::write(member(bank, "warnings")), "[]");
  Answer design = svc.call("GET", "/api/question-bank?category=design&round=edge-cases");
  std::vector<std::string> ids;
  const json::Value d = design.json();
  for (const auto& q : member(d, "questions").as_array()) ids.push_back(str(q, "id"));
  // Both filters must hold at once for a question to be listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"empty-and-huge", "slow-operations", "error-messages"}));
  // The query is decoded before the listing: a filter given twice is
  // refused as plain text, a key of another case is no filter.
  Answer twice = svc.call("GET", "/api/question-bank?category=design&category=design");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `category`");
  EXPECT_EQ(member(svc.call("GET", "/api/question-bank?Category=design").json(), "questions").as_array().size(), 63u);

  // "primary-user" is the id of a bundled question, so this save overrides that question and does
  // not add a new one.
  Answer saved = svc.call("POST", "/api/question-bank",
                          R"({"id":"primary-user","category":"business","round":"users-workflows","question":"Who first?"})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(member(saved.json(), "builtin"), json::Value(false));
  const auto file = svc.home.config() / "rez-zevireru" / "question-bank.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = json::parse(testing::read_file(file));
  ASSERT_TRUE(doc);
  // Saving a question writes no rounds of its own; an empty list leaves the built-in rounds in
  // force.
  EXPECT_EQ(json::write(member(*doc, "rounds")), "[]");
  // The saved text is "Who first?", so the lower-case query finds it only if case is ignored.
  Answer after = svc.call("GET", "/api/question-bank?q=who%20first");
  const json::Value a = after.json();
  ASSERT_EQ(member(a, "questions").as_array().size(), 1u) << after.body;
  EXPECT_EQ(member(member(a, "questions").as_array()[0], "builtin"), json::Value(false));

  struct Bad {
    const char* body;
    const char* want;
  } bad[] = {
      {R"({"id":"Bad_id","category":"business","round":"users-workflows","question":"x"})",
       "400 'Bad_id' is not a usable question id — lowercase letters, digits, '-' only"},
      {R"({"id":"x","category":"Design","round":"users-workflows","question":"x"})",
       "400 'x' has category 'Design', which is not one of: architecture, security, data, design, tech-choices, "
       "delivery, business, operations"},
      {R"({"id":"x","category":"design","round":"users-workflows","question":"  "})", "400 'x' has no question text"},
  };
  // One thing is wrong in each body, so the message can be traced to one rule: a capital and an
  // underscore in the id, a capital in the category, a question of nothing but spaces.
  for (const auto& b : bad) EXPECT_EQ(error_of_question_bank(svc.call("POST", "/api/question-bank", b.body)), b.want);

  Answer removed = svc.call("DELETE", "/api/question-bank/primary-user");
  EXPECT_EQ(removed.body, R"({"removed":true})");
  // A second removal tells two cases apart: a bundled id with no override left, and an id the bank
  // doesn't have at all.
  EXPECT_EQ(error_of_question_bank(svc.call("DELETE", "/api/question-bank/primary-user")),
            "400 'primary-user' comes from the bundled bank with no user override — nothing to remove (save a "
            "question with this id to override it first)");
  EXPECT_EQ(error_of_question_bank(svc.call("DELETE", "/api/question-bank/nope")), "400 no such question: nope");

  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  // One good id, one unknown, the good one repeated, and a custom title of one space: one addition
  // and three skips.
  Answer add = svc.call("POST", "/api/projects/p1/brainstorm/questions",
                        R"({"ids":["primary-user","nope","primary-user"],"custom":[{"title":" ","round":"users-workflows"}]})");
  ASSERT_EQ(add.status, 200u) << add.body;
  const json::Value out = add.json();
  EXPECT_EQ(member(out, "added").as_array().size(), 1u) << add.body;
  // The unknown id and the blank title are dropped while entries are gathered, the repeat only at
  // creation, so it comes last although it was sent before the custom one. Its text is the bundled
  // wording again, the override being gone.
  EXPECT_EQ(json::write(member(out, "skipped")),
            R"(["nope: no such question in the bank","(blank): a custom question needs a title",)"
            R"("Who is the one person this has to work for on day one?: already asked"])");
  // The request also lifts what it added, so the one new record comes back as one question id.
  ASSERT_EQ(member(out, "questionIds").as_array().size(), 1u) << add.body;
  const std::string qid = member(out, "questionIds").as_array()[0].as_string();
  Answer q = svc.call("GET", "/api/projects/p1/questions/" + qid);
  EXPECT_EQ(str(member(q.json(), "question"), "type"), "brainstorming") << q.body;
  // Added again in a later request: already asked, and not lifted twice.
  Answer again = svc.call("POST", "/api/projects/p1/brainstorm/questions", R"({"ids":["primary-user"]})");
  EXPECT_TRUE(member(again.json(), "added").as_array().empty()) << again.body;
  // Asks for all statuses, so a second lifted copy would show up whatever state it was in.
  Answer all = svc.call("GET", "/api/projects/p1/questions?status=all");
  EXPECT_EQ(member(all.json(), "questions").as_array().size(), 1u) << all.body;
}

}  // namespace
}  // namespace rez
