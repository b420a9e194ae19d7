// Opening a session for a release run: where its steps come from, the run
// opened once, and the Inbox question asked or its failure kept.
#include "pipeline/test_sessions/open_run.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"

namespace rez::test_sessions {
namespace {

// Joins source and text into one string, so a single comparison checks each step's origin, wording
// and place in the order.
std::vector<std::string> texts(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& i : items) out.push_back(i.source + ": " + i.text);
  return out;
}

TEST(OpenForRun, StepsFromThePlanAndTheChecklistElseTheDefaults) {
  testing::TempDir root, repo;
  pipeline::PipelineSpec spec;
  // Nothing is saved under either folder and the spec is untouched, which is the case where the
  // three default steps stand in.
  EXPECT_EQ(texts(plan_steps(root.path(), "shop", repo.path(), spec)),
            (std::vector<std::string>{"default: The build installs and opens",
                                      "default: The main flow works from start to finish",
                                      "default: Nothing looks broken or cut off"}));
  // The list forms differ on purpose: "- [ ]" and "- [x]" lose their box, indented or not, "* [x]"
  // keeps it as part of the text, and "-nope" has no space after the dash and is no step.
  testing::write_file(repo / ".rez/test-plan.md",
                      "# Plan\n\nSome prose.\n- [ ] Log in\n  - [x] Pay\n* [x] Log out\n* Search\n-nope\n");
  // "Log in" is already a plan step and is expected once, under test-plan; the spaces around the
  // second entry are trimmed.
  spec.stages.manual_test.checklist = {"Log in", "  Open the app  "};
  EXPECT_EQ(texts(plan_steps(root.path(), "shop", repo.path(), spec)),
            (std::vector<std::string>{"test-plan: Log in", "test-plan: Pay", "test-plan: [x] Log out",
                                      "test-plan: Search", "pipeline: Open the app"}));
  std::vector<Item> many;
  // Of 65 different texts the first 60 stay and the last five are dropped; ids count from 1, so
  // the last one is it_60.
  for (int i = 0; i < 65; ++i) add_step(many, "step " + std::to_string(i), "acceptance");
  EXPECT_EQ(many.size(), 60u);
  EXPECT_EQ(many.back().id, "it_60");
  add_step(many, std::string(500, 'x'), "pipeline");
  EXPECT_EQ(many.size(), 60u);
  std::vector<Item> one;
  // An overlong text is cut to 400 characters, not refused.
  add_step(one, std::string(500, 'x'), "pipeline");
  EXPECT_EQ(one[0].text.size(), 400u);
}

TEST(OpenForRun, OncePerRunWithItsQuestion) {
  testing::TempDir root;
  pipeline::PipelineSpec spec;
  spec.stages.manual_test.target = pipeline::Target::phone;
  spec.stages.manual_test.checklist = {"Open the app"};
  std::vector<InboxQuestion> asked;
  set_asker([&](const std::filesystem::path&, std::string_view, const InboxQuestion& q) -> Result<std::string> {
    asked.push_back(q);
    return std::string("q_7");
  });
  const ReleaseRun run{"1.2.3", "shop-v1.2.3", "0123456789abcdef0123456789abcdef01234567", std::nullopt, 4, std::nullopt};
  auto first = open_for_run(root.path(), "shop", std::nullopt, spec, run);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->opened);
  EXPECT_EQ(first->session.ask, "q_7");
  EXPECT_EQ(first->session.target, "phone");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Manual test: shop-v1.2.3 on a phone");
  EXPECT_EQ(asked[0].body,
            "shop-v1.2.3 0123456 is built, hosted on a draft release and waiting for a test on a phone.\n\nOpen **Ship > "
            "Pipeline > Manual test** to walk the checklist (1 steps) with screenshots, or answer here: Passed starts the "
            "release, Failed keeps it a draft.\n\n- Open the app");
  // Cancelling first shows that a closed session still counts for its run: the same run gets
  // mt_001 back and no second question is asked.
  ASSERT_TRUE(cancel(root.path(), "shop", first->session.id));
  auto again = open_for_run(root.path(), "shop", std::nullopt, spec, run);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->opened);
  EXPECT_EQ(again->session.id, "mt_001");
  EXPECT_EQ(asked.size(), 1u);

  // A re-run of the same commit opens a new session; a refused question is
  // kept on it.
  set_asker([](const std::filesystem::path&, std::string_view, const InboxQuestion&) -> Result<std::string> {
    return fail("the Inbox is full");
  });
  ReleaseRun rerun = run;
  // Only the run id differs from the first run; that alone is enough for a new session.
  rerun.run_id = 5;
  auto second = open_for_run(root.path(), "shop", std::nullopt, spec, rerun);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->opened);
  EXPECT_EQ(second->session.id, "mt_002");
  // The session exists without its question, and the reason is found in the device's detail.
  EXPECT_FALSE(second->session.ask);
  EXPECT_EQ(second->session.device.detail, "could not put the question in the Inbox: the Inbox is full");
  // The asker outlives the calls that use it, so it is cleared for the tests that follow.
  set_asker(nullptr);
}

}  // namespace
}  // namespace rez::test_sessions
