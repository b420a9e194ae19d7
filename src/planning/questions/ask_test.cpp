/*
 * Asks questions in a temporary project and reads them back through the list. One Ask is built and
 * then reused, with only its key changed between asks, before copies of it are spoiled to check
 * the refusals.
 */
#include "planning/questions/ask.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez {
namespace {

TEST(QuestionsAsk, OneQuestionPerKeyAndTheListReadsIt) {
  testing::TempDir root;
  std::filesystem::create_directories(root / "p1");
  questions::Ask a;
  a.title = "A turn looks stuck";
  a.body = "why";
  a.kind = "info";
  a.options.push_back(questions::QOption{"seen", "Seen", std::string("nothing else is needed"), std::nullopt});
  a.origin_actor = "kivd";
  a.origin_source = "loopguard";
  a.session = "s1";
  a.key = "loopguard:s1:6";
  auto first = questions::ask(root.path(), "p1", a);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->reused);
  auto second = questions::ask(root.path(), "p1", a);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->question.id, first->question.id);
  // Everything but the key stays the same, so a new question here shows that the key decides, not
  // the title or the options.
  a.key = "loopguard:s1:7";
  auto other = questions::ask(root.path(), "p1", a);
  ASSERT_TRUE(other);
  EXPECT_NE(other->question.id, first->question.id);
  auto listed = questions::list_raw(root.path(), "p1");
  ASSERT_TRUE(listed) << listed.error();
  // Three asks leave two questions, because the reused one stored nothing.
  ASSERT_EQ(listed->size(), 2u);
  // Both questions were asked with the same title, kind and options, so the checks below hold
  // whichever comes first.
  const auto& q = (*listed)[0];
  EXPECT_EQ(q.title, "A turn looks stuck");
  EXPECT_EQ(q.type, "info");
  EXPECT_EQ(q.status, "open");
  EXPECT_EQ(q.asked_by.actor, "kivd");
  EXPECT_EQ(q.asked_by.session_id, "s1");
  ASSERT_EQ(q.options.size(), 1u);
  EXPECT_EQ(q.options[0].id, "seen");

  struct Bad {
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(questions::Ask&);
    const char* sentence;
  } bad[] = {
      {[](questions::Ask& x) { x.priority = "urgent"; }, "priority is high, normal, low or p1 to p3, not 'urgent'"},
      {[](questions::Ask& x) { x.options.clear(); }, "a question needs at least one option"},
      {[](questions::Ask& x) { x.options.push_back(x.options[0]); }, "option ids are unique and not empty ('seen')"},
  };
  for (const auto& b : bad) {
    // A fresh copy for each row means that only one rule is broken at a time. The copy still
    // carries the key of a stored question, so a refusal also shows that the checks run before the
    // search by key.
    questions::Ask x = a;
    b.change(x);
    auto r = questions::ask(root.path(), "p1", x);
    ASSERT_FALSE(r) << b.sentence;
    EXPECT_EQ(r.error().message, b.sentence);
  }
}

}  // namespace
}  // namespace rez
