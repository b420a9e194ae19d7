// The start-up sweep of Brainstorm records on a real projects root: every
// project's records lifted once into brainstorming questions, a project
// whose records cannot be read named and the sweep left pending, and a
// sweep that found every project done clearing the workspace's flag.
#include <gtest/gtest.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "planning/question_bank/bank.hpp"
#include "planning/questions/list.hpp"
#include "planning/questions/store.hpp"
#include "project/config/store.hpp"

namespace rez::question_bank {
namespace {

namespace fs = std::filesystem;

// Task rows kept in memory: the questions' store needs ids and done marks.
std::map<std::string, bool>& sweep_rows() {
  // One map for the whole process: rows made by the first test are still there when the second one
  // runs, and nothing here clears them.
  static std::map<std::string, bool> rows;
  return rows;
}

// The hooks ignore the root and the project, so the rows of all projects share one map and one run
// of ids. They capture nothing, so they stay valid after this function returns.
void sweep_install_rows() {
  questions::TaskRows r;
  // An unknown id is a success holding nothing, not an error. A known one is reported as a
  // question titled "x", whatever title it was created with.
  r.find = [](const fs::path&, std::string_view, std::string_view id) -> Result<std::optional<questions::TaskFacts>> {
    if (!sweep_rows().contains(std::string(id))) return std::optional<questions::TaskFacts>();
    return std::optional<questions::TaskFacts>(questions::TaskFacts{"question", "x"});
  };
  r.create = [](const fs::path&, std::string_view, const questions::TaskRow&) -> Result<std::string> {
    // The id follows from the number of rows: an empty map gives task_1, and two rows give task_3.
    const std::string id = "task_" + std::to_string(sweep_rows().size() + 1);
    sweep_rows()[id] = false;
    return id;
  };
  r.remove = [](const fs::path&, std::string_view, std::string_view id) { sweep_rows().erase(std::string(id)); };
  r.set_done = [](const fs::path&, std::string_view, std::string_view id, bool done) -> Status {
    sweep_rows()[std::string(id)] = done;
    return {};
  };
  questions::set_task_rows(r);
}

// Builds the JSON by joining text without escaping, so the id and title must not contain quotes or
// backslashes. Passing migrated adds migratedTo, which marks the record as lifted already.
std::string brainstorm_record(const std::string& id, const std::string& title, const char* migrated = nullptr) {
  std::string r = R"({"id":")" + id + R"(","title":")" + title +
                  R"(","round":"users-workflows","status":"open","createdAt":"2026-01-01T00:00:00Z")";
  // The closing brace is left off until the return, so that this field can still be appended.
  if (migrated) r += std::string(R"(,"migratedTo":")") + migrated + "\"";
  return r + "}";
}

// Writes the smallest project the sweep can work on. The records argument is the inside of a JSON
// array, so several records must come already joined with commas.
void sweep_project(const fs::path& root, const std::string& id, const std::string& records) {
  testing::write_file(root / id / "project.json", R"({"meta":{"id":")" + id + R"(","title":")" + id + R"("}})");
  testing::write_file(root / id / "brainstorm.json", R"({"next":9,"questions":[)" + records + "]}");
}

// A failed EXPECT does not stop the function, so the return tests w again before reading the flag.
// A workspace that cannot be loaded fails the test and reads as not pending.
bool sweep_pending(const fs::path& root) {
  auto w = config::load_workspace(config::store_for(root));
  EXPECT_TRUE(w) << w.error().message;
  return w && w->brainstorm_sweep_pending;
}

TEST(BrainstormSweep, LiftsEveryProjectOnceAndClearsTheFlagOnlyWhenAllWent) {
  sweep_install_rows();
  testing::TempDir dir;
  const fs::path root = dir.path();
  // No flag is written here: version 0 alone has to read as pending, which the assertion before
  // the first sweep confirms.
  testing::write_file(root / "workspace.json", R"({"version":0})");
  sweep_project(root, "p1", brainstorm_record("b1", "Who uses it?") + "," + brainstorm_record("b2", "What breaks?"));
  // Already marked with a question id, so the sweep must pass over it. That is why p2 is expected
  // to have no questions at the end, although q_9 was never created.
  sweep_project(root, "p2", brainstorm_record("b1", "Lifted before", "q_9"));
  sweep_project(root, "p3", brainstorm_record("b1", "Where does it run?"));
  // p4 has no brainstorm at all; p3's records cannot be read: its
  // brainstorm is a folder.
  testing::write_file(root / "p4" / "project.json", R"({"meta":{"id":"p4","title":"p4"}})");
  // The file has to go first, since a folder cannot be created under a name that is taken.
  fs::remove(root / "p3" / "brainstorm.json");
  fs::create_directories(root / "p3" / "brainstorm.json");
  ASSERT_TRUE(sweep_pending(root));

  // A project that fails does not undo or hold back the others: p1's two records are lifted in
  // this run, so the next sweep counts only p3's one.
  auto failed = brainstorm_sweep(root);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "could not lift the Brainstorm records of: p3 (the sweep stays pending)");
  EXPECT_TRUE(sweep_pending(root));

  // The path is a folder at this point and must be cleared before a file can be written there.
  fs::remove_all(root / "p3" / "brainstorm.json");
  testing::write_file(root / "p3" / "brainstorm.json", R"({"next":1,"questions":[)" + brainstorm_record("b1", "Where does it run?") + "]}");
  auto swept = brainstorm_sweep(root);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(*swept, 1u) << "p1's two were lifted by the failed sweep already; p2's before it";
  EXPECT_FALSE(sweep_pending(root));

  // Every record was lifted once, into a brainstorming question named on it.
  struct Want {
    const char* project;
    std::size_t questions;
  } wants[] = {{"p1", 2}, {"p2", 0}, {"p3", 1}, {"p4", 0}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.project);
    auto qs = questions::list_raw(root, w.project);
    ASSERT_TRUE(qs) << qs.error();
    ASSERT_EQ(qs->size(), w.questions);
    // p4 has no brainstorm.json to parse, and p2 has no questions to check against its record.
    if (w.questions == 0) continue;
    auto doc = json::parse(testing::read_file(root / w.project / "brainstorm.json"));
    ASSERT_TRUE(doc);
    for (const auto& q : *qs) {
      EXPECT_EQ(q.type, "brainstorming");
      // Fatal, because source is dereferenced in the loop below.
      ASSERT_TRUE(q.source && q.source->starts_with("brainstorm:")) << q.id;
      // The link is checked from both ends: a record's migratedTo must name this question, and the
      // question's source must be "brainstorm:" plus that same record's id. If no record points at
      // the question, named stays false and the check fails.
      bool named = false;
      for (const auto& r : doc->find("questions")->as_array())
        if (const json::Value* m = r.find("migratedTo"); m && m->is_string() && m->as_string() == q.id)
          named = "brainstorm:" + r.find("id")->as_string() == *q.source;
      EXPECT_TRUE(named) << q.id;
    }
  }
  // Nothing is pending any more: a second sweep lifts nothing.
  auto again = brainstorm_sweep(root);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(questions::list_raw(root, "p1")->size(), 2u);
}

// Four records take different paths through one lift: b1 is deferred with a reason, b2 has a round
// outside the built-in ones and a blank reason, b3 already has its question, and b4 is resolved
// with a blank body.
TEST(BrainstormLift, BodiesNameTheRoundAndTheReasonAndAnEarlierQuestionIsLinkedNotMadeAgain) {
  sweep_install_rows();
  testing::TempDir dir;
  const fs::path root = dir.path();
  // The reason's two leading spaces are deliberate. The body expected below keeps them, so three
  // spaces follow "Set aside:", one from the wording and two from the reason.
  const std::string deferred = R"({"id":"b1","title":"What breaks?","round":"edge-cases","status":"deferred",)"
                               R"("deferReason":"  later, after launch","createdAt":"2026-01-01T00:00:00Z"})";
  // With no label to look up, the round's id stands in the body as it is. A reason of spaces only
  // counts as none, so no "Set aside" line is expected.
  const std::string odd = R"({"id":"b2","title":"Odd round","round":"my-round","status":"deferred","deferReason":"  ",)"
                          R"("createdAt":"2026-01-01T00:00:00Z"})";
  // The blank body leaves nothing to use as an answer, so the lift has to supply its own sentence.
  // updatedAt differs from createdAt so that the time checks below can tell which one was taken.
  const std::string settled = R"({"id":"b4","title":"Settled","round":"data-state","status":"resolved","body":"  ",)"
                              R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-02-03T04:05:06Z"})";
  sweep_project(root, "p1", deferred + "," + odd + "," + brainstorm_record("b3", "Made before") + "," + settled);
  // An interrupted run left b3's question without marking b3.
  questions::AskRequest before;
  before.question = "Made before";
  before.type = "brainstorming";
  // The b3 record has no migratedTo, so the tie between the two can be seen only from the
  // question's side, through this source.
  before.source = "brainstorm:b3";
  before.asked_by.actor = "kivd";
  before.asked_by.role = "brainstorm";
  auto made = questions::ask(root, "p1", before);
  ASSERT_TRUE(made) << made.error().message;
  auto lifted = lift_brainstorm(root, "p1");
  ASSERT_TRUE(lifted) << lifted.error().message;
  auto qs = questions::list_raw(root, "p1");
  ASSERT_TRUE(qs) << qs.error();
  // Four and not five: the question made above is the one for b3, and the lift must not add
  // another beside it.
  ASSERT_EQ(qs->size(), 4u);
  std::map<std::string, std::string> bodies;
  std::map<std::string, questions::QuestionData> by_source;
  // Indexed by source, since the source names the record each question came from, whatever id the
  // question was given.
  for (const auto& q : *qs) {
    bodies[q.source.value_or("")] = q.body.value_or("");
    by_source[q.source.value_or("")] = q;
  }
  EXPECT_EQ(by_source["brainstorm:b1"].status, "deferred");
  EXPECT_EQ(by_source["brainstorm:b3"].status, "open");
  // If b4's question were missing, the lookup would insert an empty one, and the status check
  // would fail instead of the test crashing.
  const auto& answered = by_source["brainstorm:b4"];
  EXPECT_EQ(answered.status, "answered");
  ASSERT_TRUE(answered.answer);
  EXPECT_EQ(answered.answer->text, "(settled in the Brainstorm tab without a note)");
  EXPECT_EQ(answered.answer->answered_by, "brainstorm tab");
  ASSERT_TRUE(answered.delivery);
  // The answer was given before the question existed, so its delivery is recorded as skipped.
  EXPECT_EQ(answered.delivery->state, "skipped");
  EXPECT_EQ(answered.delivery->detail, "answered in the Brainstorm tab, before questions lived in the task tree");
  // Settled when the tab last changed it, not at the lift.
  EXPECT_EQ(answered.answer->answered_at, "2026-02-03T04:05:06Z");
  EXPECT_EQ(answered.delivery->at, "2026-02-03T04:05:06Z");
  EXPECT_EQ(bodies["brainstorm:b1"], "_Brainstorming round: Edge cases & failure modes._\n\nSet aside:   later, after launch");
  EXPECT_EQ(bodies["brainstorm:b2"], "_Brainstorming round: my-round._");
  // The pairs follow the order of the records, so index 2 is b3. Its question id must be that of
  // the question asked before the lift, which shows that the record was linked to it.
  ASSERT_EQ(lifted->size(), 4u);
  EXPECT_EQ((*lifted)[2].second, made->question.id);
}

}  // namespace
}  // namespace rez::question_bank
