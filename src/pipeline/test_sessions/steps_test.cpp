// The Inbox answers applied to open sessions: a pass only from the person,
// the steps still to try passed first; a pass that cannot hold leaves a
// notice that keeps the session out of later rounds; a fail with its text.
#include <gtest/gtest.h>

#include <map>

#include "base/testing/testing.hpp"
#include "pipeline/test_sessions/steps.hpp"
#include "pipeline/test_sessions/open_run.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"

namespace rez::test_sessions {
namespace {

namespace ts = rez::test_sessions;

std::string opened(const std::filesystem::path& root, const std::string& question, std::size_t steps) {
  ts::NewSession n;
  n.version = "1.2.3";
  n.tag = "shop-v1.2.3";
  n.sha = std::string(40, 'a');
  for (std::size_t i = 1; i <= steps; ++i) n.items.push_back({"it_" + std::to_string(i), "step", "pipeline"});
  auto s = ts::create(root, "shop", n);
  EXPECT_TRUE(s);
  EXPECT_TRUE(ts::record_ask(root, "shop", s->id, Result<std::string>(question)));
  return s->id;
}

TEST(InboxAnswers, PassOnlyFromThePersonAndFailWithItsText) {
  testing::TempDir root;
  std::map<std::string, ts::InboxAnswer> answers = {
      {"q_agent", {"answered", {"pass"}, std::nullopt, "agent:helper", false}},
      {"q_person", {"answered", {"pass"}, std::nullopt, "human", true}},
      {"q_blocked", {"answered", {"pass"}, std::nullopt, "human", true}},
      {"q_fail", {"answered", {"fail"}, std::nullopt, "human", true}},
      {"q_open", {"open", {}, std::nullopt, "", false}},
  };
  ts::set_answer_reader([&](const std::filesystem::path&, std::string_view, std::string_view id) -> Result<ts::InboxAnswer> {
    return answers.at(std::string(id));
  });
  const std::string agent = opened(root.path(), "q_agent", 1);
  const std::string person = opened(root.path(), "q_person", 2);
  const std::string blocked = opened(root.path(), "q_blocked", 2);
  ASSERT_TRUE(ts::mark(root.path(), "shop", blocked, "it_1", "fail", std::nullopt, "ui"));
  const std::string failing = opened(root.path(), "q_fail", 1);
  const std::string waiting = opened(root.path(), "q_open", 1);

  auto decided = apply_inbox_answers(root.path(), "shop");
  ASSERT_TRUE(decided) << decided.error().message;
  EXPECT_EQ(*decided, (std::vector<std::string>{person, failing}));
  EXPECT_EQ(ts::get(root.path(), "shop", agent)->status, "open");
  const auto passed = *ts::get(root.path(), "shop", person);
  EXPECT_EQ(passed.status, "passed");
  EXPECT_EQ(*passed.decided_by, "human (Inbox)");
  EXPECT_EQ(*passed.items[1].note, "passed by the Inbox answer");
  // No such project here: the dispatch stops before the Git server and
  // stores nothing; the pass stands.
  EXPECT_FALSE(passed.resume);
  const auto kept = *ts::get(root.path(), "shop", blocked);
  EXPECT_EQ(kept.status, "open");
  EXPECT_EQ(kept.notice.value_or("").rfind("The Inbox answer 'Passed' was not applied: a pass needs every step passed", 0),
            0u);
  EXPECT_EQ(ts::get(root.path(), "shop", failing)->status, "failed");
  EXPECT_EQ(ts::get(root.path(), "shop", waiting)->status, "open");
  // The notice keeps the blocked session out of the next round.
  auto again = apply_inbox_answers(root.path(), "shop");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  ts::set_answer_reader(nullptr);
}

// A decision refused leaves the session open and files nothing; one that
// holds closes the session, with no release record where the project has none.
TEST(InboxAnswers, FinishDecidesThenFilesTheReport) {
  testing::TempDir root;
  ts::NewSession n;
  n.version = "1.2.3";
  n.tag = "shop-v1.2.3";
  n.sha = std::string(40, 'a');
  n.items.push_back({"it_1", "step", "pipeline"});
  auto s = ts::create(root.path(), "shop", n);
  ASSERT_TRUE(s);
  auto refused = finish(root.path(), "shop", s->id, true, "", "ui");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "a pass needs every step passed or skipped — 1 not tried yet, 0 failed. Mark them, or fail the session");
  EXPECT_EQ(ts::get(root.path(), "shop", s->id)->status, "open");
  auto done = finish(root.path(), "shop", s->id, false, "the app does not start", "ui");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->session.status, "failed");
  EXPECT_TRUE(done->release.is_null());
  EXPECT_FALSE(finish(root.path(), "shop", "mt_404", false, "x", "ui"));
}

}  // namespace
}  // namespace rez::test_sessions
