// The conversion journal: its summary rows, the entries' debug form, and
// the roll-back's order, report and answer.
#include "planning/plan_convert/journal.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::plan_convert {
namespace {

// Seven pushes give four rows, 2, 3, 1 and 1: the dependencies entry breaks the run of tasks, and
// the last task starts a new row.
TEST(ConvertJournal, SummaryRunsOfOneStep) {
  Journal j;
  EXPECT_EQ(json::write(j.summary_json()), "[]");
  // The entry is the same throughout, since the summary looks at the step alone.
  for (const char* s : {"projects", "projects", "tasks", "tasks", "tasks", "dependencies", "tasks"})
    j.push(s, undo::Task{"a", "t"});
  EXPECT_EQ(json::write(j.summary_json()),
            R"([{"step":"projects","writes":2},{"step":"tasks","writes":3},{"step":"dependencies","writes":1},)"
            R"({"step":"tasks","writes":1}])");
}

TEST(ConvertJournal, DebugForms) {
  struct Case {
    UndoEntry entry;
    const char* out;
  } cases[] = {
      {undo::Project{"shop"}, R"(Project("shop"))"},
      {undo::Parent{"a", std::nullopt}, R"(Parent { id: "a", prev: None })"},
      {undo::Parent{"a", "p"}, R"(Parent { id: "a", prev: Some("p") })"},
      {undo::LinkFields{"r1", {"x", "y"}, {}, json::Value()},
       R"(LinkFields { rid: "r1", items: ["x", "y"], docs: [], state: null })"},
      {undo::MetaPlan{"a", project::PlanRef{"pl", "L"}},
       R"(MetaPlan { id: "a", prev: Some(PlanRef { plan_id: "pl", link_id: "L" }) })"},
      {undo::Doc{"a", "plan/\"q\".md", std::nullopt}, R"(Doc { project: "a", path: "plan/\"q\".md", prev: None })"},
      {undo::EdgeBack{"a", "e1", "task_004", "pl"},
       R"(EdgeBack { project: "a", id: "e1", to: "task_004", to_project: Some("pl") })"},
      {undo::SpaceMember{"s", "a"}, R"(SpaceMember { space: "s", project: "a" })"},
  };
  // The cases cover the ways a value is written: a single id, None and Some, a filled and an empty
  // list, a null state, a nested PlanRef and a path whose quotes must be escaped.
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.entry), c.out);
}

// Of four entries, t3 and t1 cannot be undone. The roll-back has to go on past t3, the first it
// tries, and still reach the project at the end.
TEST(ConvertJournal, RollBackNewestFirstAndNamesWhatStayed) {
  using K = api::RecordError::Kind;
  Journal j;
  j.push("projects", undo::Project{"a"});
  j.push("tasks", undo::Task{"a", "t1"});
  j.push("tasks", undo::Task{"a", "t2"});
  j.push("tasks", undo::Task{"a", "t3"});
  std::vector<std::string> order;
  auto undoer = [&](const UndoEntry& e) -> Status {
    // Noted before the outcome is decided, so the order holds the failed attempts as well.
    order.push_back(debug_form(e));
    if (const auto* t = std::get_if<undo::Task>(&e); t && t->id != "t2") return fail("no such record: " + t->id);
    return {};
  };
  // The failed step has no entry of its own in the journal, since a write is pushed only after it
  // succeeded; its name reaches the report through this argument.
  RolledBack r = roll_back(j, "dependencies", {K::Store, "the disk is full", {}}, undoer);
  EXPECT_TRUE(j.entries().empty());
  EXPECT_EQ(order, (std::vector<std::string>{R"(Task { project: "a", id: "t3" })", R"(Task { project: "a", id: "t2" })",
                                             R"(Task { project: "a", id: "t1" })", R"(Project("a"))"}));
  // The undone rows still count three tasks, because they sum up what had been made. The notUndone
  // texts follow the order of the attempts, t3 before t1.
  EXPECT_EQ(json::write(r.report),
            R"({"failedAt":"dependencies","reason":"the disk is full","undone":[{"step":"projects","writes":1},)"
            R"({"step":"tasks","writes":3}],"notUndone":["tasks: Task { project: \"a\", id: \"t3\" }: no such record: )"
            R"(t3","tasks: Task { project: \"a\", id: \"t1\" }: no such record: t1"]})");
  EXPECT_EQ(r.error.kind, K::Store);
  EXPECT_EQ(r.error.text,
            "The convert stopped at its dependencies step: the disk is full. Most of what it had made was taken back; "
            "these could not be: tasks: Task { project: \"a\", id: \"t3\" }: no such record: t3; tasks: Task { "
            "project: \"a\", id: \"t1\" }: no such record: t1.");
  EXPECT_EQ(api::store_error_response(r.error).status, 404);
}

TEST(ConvertJournal, RollBackOfNothingAndTheKinds) {
  using K = api::RecordError::Kind;
  // Fails when called, which would leave a text in notUndone, so the empty list below also shows
  // that nothing was undone.
  auto never = [](const UndoEntry&) -> Status { return fail("not called"); };
  Journal j;
  RolledBack r = roll_back(j, "parent", {K::BadRequest, "id 'x y': bad", {}}, never);
  EXPECT_EQ(r.error.text,
            "The convert stopped at its parent step: id 'x y': bad. Everything it had made was taken "
            "back: nothing changed.");
  // A missing key would be written as null and so could not pass for the empty list.
  EXPECT_EQ(json::write(r.report.find("notUndone") ? *r.report.find("notUndone") : json::Value()), "[]");
  // The journal can be used again, since a roll-back leaves it empty. The conflict's own text is
  // empty, so the reason has to come from its record.
  RolledBack c = roll_back(j, "tasks", {K::Conflict, "", json::Object{{"id", "t1"}}}, never);
  EXPECT_EQ(c.error.kind, K::GateNotReady);
  EXPECT_EQ(api::store_error_response(c.error).status, 409);
  // The record stands in the sentence as JSON text, followed by the full stop that ends the
  // reason.
  EXPECT_TRUE(c.error.text.starts_with(R"(The convert stopped at its tasks step: {"id":"t1"}. )")) << c.error.text;
  // NotFound passes through as it is, where the conflict above was changed to another kind.
  EXPECT_EQ(roll_back(j, "docs", {K::NotFound, "gone", {}}, never).error.kind, K::NotFound);
}

}  // namespace
}  // namespace rez::plan_convert
