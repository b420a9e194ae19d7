// The state and summary caches over real files: what is reused, what loads
// again (a write count raised, a file another program changed, this
// machine's part alone, 30 seconds of age), and what is never kept.
#include "project/project_cache/caches.hpp"

#include <gtest/gtest.h>

#include "base/clock/clock.hpp"
#include "base/testing/testing.hpp"
#include "project/project_cache/project_cache.hpp"
#include "project/tasks/planning_counts.hpp"

namespace rez::project_cache {
namespace {

namespace fs = std::filesystem;

// The questions module's reader as the control plane fills it: two open or
// deferred questions of p1 and one answered.
Result<std::vector<tasks::AskedQuestion>> asked_caches_test(const fs::path&, std::string_view project) {
  if (project != "p1") return std::vector<tasks::AskedQuestion>{};
  return std::vector<tasks::AskedQuestion>{
      {"decision", std::nullopt, "open"}, {"decision", std::nullopt, "deferred"}, {"decision", std::nullopt, "answered"}};
}

// A layout v2 project with two steps.
void make_caches_test(const testing::TempDir& t, const std::string& id) {
  testing::write_file(t / id / "rez.json", "{}");
  testing::write_file(t / id / "project.json",
                      R"({"meta":{"id":")" + id + R"(","title":"P"},"steps":[{"id":"s1","title":"One","blocks":[]},)"
                      R"({"id":"s2","title":"Two","blocks":[]}]})");
}

TEST(StateCache, ReusesUntilAWriteAFileOrThirtySeconds) {
  testing::TempDir t;
  clock::ManualMonotonic mono;
  make_caches_test(t, "p1");
  testing::write_file(t / "p1/state.json", R"({"currentStep":1})");

  const auto loads = state_loads();
  auto first = state(t.path(), "p1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)->current_step, 1u);
  auto again = state(t.path(), "p1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get()) << "the same shared value";
  EXPECT_EQ(state_loads(), loads + 1);

  // A writer's raise of the write count: loaded again, the files unchanged.
  bump_write(t.path(), "p1");
  ASSERT_TRUE(state(t.path(), "p1"));
  EXPECT_EQ(state_loads(), loads + 2);

  // Another program rewrites state.json, then only this machine's part.
  testing::write_file(t / "p1/state.json", R"({"currentStep":22})");
  EXPECT_EQ((*state(t.path(), "p1"))->current_step, 22u);
  testing::write_file(t / "p1/.local/machine.json", R"({"trustCommands":true})");
  EXPECT_TRUE((*state(t.path(), "p1"))->trust_commands) << "a trust change is seen at once";
  EXPECT_EQ(state_loads(), loads + 4);

  // 29.999 s old: reused; 30 s: loaded again.
  mono.advance(29'999);
  ASSERT_TRUE(state(t.path(), "p1"));
  EXPECT_EQ(state_loads(), loads + 4);
  mono.advance(1);
  ASSERT_TRUE(state(t.path(), "p1"));
  EXPECT_EQ(state_loads(), loads + 5);

  // The state's own save is seen on the next read.
  project_state::ProjectState s;
  s.current_step = 3;
  ASSERT_TRUE(project_state::save(t.path(), "p1", s));
  EXPECT_EQ((*state(t.path(), "p1"))->current_step, 3u);

  // An id that is not valid: its sentence, and nothing loaded or kept.
  const auto before_bad = state_loads();
  for (const char* bad : {"", "../p1", "P1"}) EXPECT_FALSE(state(t.path(), bad)) << bad;
  EXPECT_EQ(state_loads(), before_bad);
}

TEST(StateCache, AFullMapDropsTheOldEntriesFirst) {
  testing::TempDir t;
  clock::ManualMonotonic mono;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(state(t.path(), "q" + std::to_string(i)));
  const auto loads = state_loads();
  mono.advance(30'000);
  ASSERT_TRUE(state(t.path(), "fresh"));  // sweeps the 32 old ones, then takes its place
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(state(t.path(), "fresh"));
  EXPECT_EQ(state_loads(), loads + 1);
  ASSERT_TRUE(state(t.path(), "q0"));
  EXPECT_EQ(state_loads(), loads + 2) << "a swept entry loads again";
}

TEST(SummaryCache, StepsOpenQuestionsAndTheLoadersErrors) {
  testing::TempDir t;
  clock::ManualMonotonic mono;
  tasks::set_asked_questions(&asked_caches_test);
  make_caches_test(t, "p1");
  testing::write_file(t / "p1/state.json", R"({"currentStep":1})");
  auto s = summary(t.path(), "p1");
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ((*s)->steps.size(), 2u);
  EXPECT_EQ((*s)->steps[1].id, "s2");
  EXPECT_EQ((*s)->steps[1].title, "Two");
  EXPECT_EQ((*s)->open_questions, 2u);
  EXPECT_EQ((*s)->state->current_step, 1u);
  const auto loads = summary_loads();
  EXPECT_EQ(summary(t.path(), "p1")->get(), s->get());
  EXPECT_EQ(summary_loads(), loads);
  // The questions' records are fingerprinted too.
  testing::write_file(t / "p1/records/ask_questions", "{}");
  ASSERT_TRUE(summary(t.path(), "p1"));
  EXPECT_EQ(summary_loads(), loads + 1);

  // An unknown project: the project loader's sentence, never kept.
  for (int i = 0; i < 2; ++i) {
    auto none = summary(t.path(), "nope");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message.ends_with("nope/project.json: No such file or directory")) << none.error().message;
  }
  EXPECT_EQ(summary_loads(), loads + 3);
  tasks::set_asked_questions(nullptr);
}

}  // namespace
}  // namespace rez::project_cache
