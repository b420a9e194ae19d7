/*
 * Lets the questions keep their task rows in the project's task list by supplying the functions
 * they call as hooks. Each hook loads or changes that list for the given project and holds no
 * state of its own. Two further hooks record a decision from a question and lift brainstorm
 * records, passing on only success or the error message. router installs the hooks before it adds
 * the question routes, so they are in place before a request can reach them.
 */
#include "planning/question_rows/rows.hpp"

#include "base/time/time.hpp"
#include "planning/question_bank/bank.hpp"
#include "planning/questions/routes.hpp"
#include "planning/thread/thread.hpp"
#include "planning/questions/store.hpp"
#include "project/collections/task_list_change.hpp"

namespace rez::question_rows {

namespace {

namespace fs = std::filesystem;

// A list that cannot be loaded is an error, while an id that is not in it is a success holding
// nothing. Callers have to check both.
Result<std::optional<questions::TaskFacts>> rows_find(const fs::path& root, std::string_view project,
                                                                    std::string_view id) {
  auto list = tasks::load(root, project);
  if (!list) return fail(list.error());
  for (const auto& t : list->tasks)
    if (t.id == id) return std::optional<questions::TaskFacts>(questions::TaskFacts{t.kind, t.title});
  return std::optional<questions::TaskFacts>();
}

Result<std::string> rows_create(const fs::path& root, std::string_view project,
                                             const questions::TaskRow& row) {
  auto made = tasks::change<std::string>(root, project, [&](tasks::TaskList& list) -> Result<std::string, std::string> {
    // The id is chosen inside the change, from the same list the row is then added to.
    auto id = tasks::next_task_id(list, root, project);
    if (!id) return std::unexpected(id.error());
    tasks::Task t;
    t.id = *id;
    t.title = row.title;
    t.kind = "question";
    t.body = row.body;
    t.status = row.done ? "done" : "todo";
    t.priority = row.priority;
    t.assignee = "me";
    t.labels = row.labels;
    t.step_id = row.step_id;
    t.parent = row.parent;
    t.created_at = row.created_at.value_or(time::now_rfc3339());
    list.tasks.push_back(std::move(t));
    // t.id received a copy, so *id is still intact after t has been moved into the list.
    return *id;
  });
  if (!made) return fail(made.error());
  return std::move(*made);
}

// Returns nothing, so a failed change goes unnoticed by the caller. An id without a row is
// reported to change_raw as no change.
void rows_remove(const fs::path& root, std::string_view project, std::string_view id) {
  (void)tasks::change_raw(root, project, [&](tasks::TaskList& list) -> Result<bool, std::string> {
    const auto before = list.tasks.size();
    std::erase_if(list.tasks, [&](const tasks::Task& t) { return t.id == id; });
    return list.tasks.size() != before;
  });
}

Result<void> rows_set_done(const fs::path& root, std::string_view project, std::string_view id,
                                        bool done) {
  auto changed = tasks::change_raw(root, project, [&](tasks::TaskList& list) -> Result<bool, std::string> {
    for (auto& t : list.tasks)
      if (t.id == id) {
        const std::string want = done ? "done" : "todo";
        if (t.status == want) return false;
        t.status = want;
        t.updated_at = time::now_rfc3339();
        return true;
      }
    // Unlike removal, marking a row that does not exist is an error that reaches the caller.
    return std::unexpected("no such task '" + std::string(id) + "'");
  });
  if (!changed) return fail(changed.error());
  return {};
}

Result<std::vector<std::pair<std::string, bool>>> rows_question_rows(const fs::path& root, std::string_view project) {
  auto list = tasks::load(root, project);
  if (!list) return fail(list.error());
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& t : list->tasks)
    if (t.kind == "question") out.emplace_back(t.id, t.status == "done");
  return out;
}

// The decision body is left at its defaults, so the question's id is all that the caller supplies.
Status rows_record_decision(const fs::path& root, std::string_view project, std::string_view id) {
  auto made = thread::decision_from_question(root, project, id, thread::DecisionBody{});
  if (!made) return fail(made.error().message);
  return {};
}

Status rows_lift(const fs::path& root, std::string_view project) {
  auto lifted = question_bank::lift_brainstorm(root, project);
  if (!lifted) return fail(lifted.error().message);
  return {};
}

}  // namespace

void install() {
  // The functions are matched to the fields of TaskRows by position, so their order here must
  // follow the order in which the struct declares them.
  questions::set_task_rows(questions::TaskRows{&rows_find, &rows_create, &rows_remove, &rows_set_done, &rows_question_rows});
  questions::set_decision_recorder(&rows_record_decision);
  questions::set_brainstorm_lifter(&rows_lift);
}

void router(api::Routes& routes) {
  install();
  questions::router(routes);
}

}  // namespace rez::question_rows
