// The driver's throttles and the check stage's body on a real project:
// its process document, a real git checkout, check scripts that pass and
// fail, and the loop moved on by the result.
#include "orchestration/driver/driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "orchestration/task_loop/stages.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "control/state/state.hpp"
#include "planning/verify/check_runs.hpp"
#include "project/project_store/project.hpp"
#include "project/changelog/changelog.hpp"
#include "planning/questions/answer.hpp"
#include "planning/questions/store.hpp"
#include "base/clock/clock.hpp"
#include "base/time/time.hpp"

namespace rez::driver {
namespace {

namespace fs = std::filesystem;

// A stored loop's times and its one-stage gate template.
const std::string kGateTemplate =
    R"("startedAt":"2026-01-01T00:00:00.000000Z","updatedAt":"2026-01-01T00:00:00.000000Z",)"
    R"("templateSnapshot":{"id":"g","label":"G","stages":[{"id":"h","label":"H","kind":"human","gate":"ok?"}]})";

task_loop::Loop loop_of(const fs::path& root, const std::string& key) {
  return task_loop::load_loops(root, "p1").value().at(key);
}

std::size_t changelog_count(const fs::path& root, const std::string& tool) {
  std::size_t n = 0;
  if (auto all = changelog::read_all(root, "p1"))
    for (const auto& e : *all)
      if (const auto* t = e.find("tool"); t && t->is_string() && t->as_string() == tool) ++n;
  return n;
}

TEST(DriverThrottle, BlockedStagesWaitTheirTurn) {
  // A blocked platform stage tried at t waits until t + 60; an unblocked one
  // runs on every step.
  EXPECT_TRUE(platform_due("p/t/k", true, 1000));
  EXPECT_FALSE(platform_due("p/t/k", true, 1059));
  EXPECT_TRUE(platform_due("p/t/k", true, 1060));
  EXPECT_TRUE(platform_due("p/t/k", false, 1061));
  EXPECT_TRUE(platform_due("p/t/k", false, 1061));
  // A check stage: one job per entry, a blocked one again after 30 s.
  EXPECT_TRUE(check_due("p/t/c/s1", false, 2000));
  EXPECT_FALSE(check_due("p/t/c/s1", false, 2001)) << "its job still runs";
  EXPECT_TRUE(check_in_flight("p", "t", "c", "s1"));
}

// A human stage is asked once; a day later it is brought up once more.
TEST(DriverHumanGate, AsksOnceAndRemindsAfterADay) {
  testing::TempDir root;
  testing::write_file(root.path() / "p1/project.json", "{}");
  clock::ManualClock wall(*time::parse_rfc3339("2026-03-01T00:00:00Z"));
  auto loop = [&](const std::string& key, const std::string& started) {
    return "\"" + key + R"(":{"taskId":"","status":"running","current":"h","templateId":"g",)" + kGateTemplate +
           R"(,"stages":[{"id":"h","status":"active","startedAt":")" + started + R"("}]})";
  };
  // One started a day ago to the second, one a second later.
  testing::write_file(root.path() / "p1/.rez/task-loops.json",
                      "{\"loops\":{" + loop("old", "2026-02-28T00:00:00.000000Z") + "," +
                          loop("new", "2026-02-28T00:00:01.000000Z") + "}}");
  for (int pass = 0; pass < 2; ++pass)
    for (const char* key : {"old", "new"}) {
      auto r = gate_check(root.path(), "p1", key, loop_of(root.path(), key), "h");
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(*r) << "nobody answered";
    }
  auto loops = task_loop::load_loops(root.path(), "p1").value();
  const auto* old_run = task_loop::find_stage_state(loops.at("old"), "h");
  const auto* new_run = task_loop::find_stage_state(loops.at("new"), "h");
  ASSERT_TRUE(old_run && new_run);
  EXPECT_TRUE(old_run->question);
  EXPECT_TRUE(old_run->reminded_at);
  EXPECT_FALSE(new_run->reminded_at) << "86,399 seconds is not yet a day";
  EXPECT_NE(old_run->question, new_run->question);
  EXPECT_EQ(changelog_count(root.path(), "task_loop_reminder"), 1u) << "one reminder over two passes";
}

// Only a person's answer moves the gate; every other outcome says on the
// stage why it still waits, written once.
TEST(DriverHumanGate, OnlyAPersonsAnswerDecides) {
  const struct {
    std::vector<std::string> options;
    std::string by;
    bool dismiss;
    std::optional<std::string> decided;  // the stage's answer, when the gate moved
    std::string blocked;
  } cases[] = {
      {{"skip", "approve"}, "human", false, "skip", ""},
      {{"later", "reject"}, "human", false, "reject", ""},
      {{"later"}, "human", false, std::nullopt,
       "the question was answered without choosing Approve, Reject or Skip: choose one in the Inbox, or press one in "
       "the loop panel"},
      {{"approve"}, "mcp", false, std::nullopt,
       "the question was answered by mcp, not by a person in the window: answer it from the Inbox or the loop panel "
       "in the window"},
      {{"approve"}, "", false, std::nullopt,
       "the question was answered by no one we know, not by a person in the window: answer it from the Inbox or the "
       "loop panel in the window"},
      {{}, "human", true, std::nullopt,
       "the question was dismissed in the Inbox: answer it from the loop panel, or reopen it"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    testing::write_file(root.path() / "p1/project.json", "{}");
    testing::write_file(root.path() / "p1/.rez/task-loops.json",
                        R"({"loops":{"k":{"taskId":"","status":"running","current":"h","templateId":"g",)" +
                            kGateTemplate + R"(,"stages":[{"id":"h","status":"active","startedAt":"2999-01-01T00:00:00.000000Z"}]}}})");
    ASSERT_TRUE(gate_check(root.path(), "p1", "k", loop_of(root.path(), "k"), "h"));
    const auto question = task_loop::find_stage_state(loop_of(root.path(), "k"), "h")->question;
    ASSERT_TRUE(question);
    if (c.dismiss)
      ASSERT_TRUE(questions::set_status(root.path(), "p1", *question, "dismissed"));
    else
      ASSERT_TRUE(questions::record_answer(root.path(), "p1", *question,
                                           questions::Answering{c.options, "looks fine", c.by, "inbox", false}));
    auto r = gate_check(root.path(), "p1", "k", loop_of(root.path(), "k"), "h");
    ASSERT_TRUE(r) << r.error().message;
    const task_loop::Loop after = loop_of(root.path(), "k");
    const auto* run = task_loop::find_stage_state(after, "h");
    ASSERT_TRUE(run);
    if (c.decided) {
      ASSERT_TRUE(*r) << c.by;
      EXPECT_EQ(run->answer, c.decided);
      EXPECT_FALSE(run->blocked);
      EXPECT_NE(run->note.value_or("").find("by a person: looks fine"), std::string::npos) << run->note.value_or("");
      EXPECT_EQ(changelog_count(root.path(), "task_loop_gate"), 1u);
      continue;
    }
    EXPECT_FALSE(*r);
    EXPECT_EQ(after.current, "h");
    EXPECT_EQ(run->blocked.value_or(""), c.blocked);
    // The same look again changes nothing on disk.
    const std::string file = testing::read_file(root.path() / "p1/.rez/task-loops.json");
    fs::last_write_time(root.path() / "p1/.rez/task-loops.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto stamp = fs::last_write_time(root.path() / "p1/.rez/task-loops.json");
    ASSERT_TRUE(gate_check(root.path(), "p1", "k", after, "h"));
    EXPECT_EQ(fs::last_write_time(root.path() / "p1/.rez/task-loops.json"), stamp) << "written on change only";
    EXPECT_EQ(testing::read_file(root.path() / "p1/.rez/task-loops.json"), file);
  }
}

}  // namespace
}  // namespace rez::driver
