/*
 * Applies single-task edits to a project's stored task list. Each function hands a lambda to
 * change or change_raw, which supplies the loaded list; an error returned from the lambda ends the
 * change and reaches the caller as an Error.
 */
#include "project/tasks/list_changes.hpp"

#include <algorithm>

#include "project/collections/task_list_change.hpp"
#include "v2/collections/collections.hpp"

namespace rez::tasks {

namespace {

std::string no_such_task(std::string_view id) { return "no such task: " + std::string(id); }

// The pointer leads into the list's own vector, so it holds only until tasks are added or removed.
Task* first_of(TaskList& list, std::string_view id) {
  auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return t.id == id; });
  return it == list.tasks.end() ? nullptr : &*it;
}

// The change functions report failure as plain text; this wraps it in the Error type that callers
// expect.
template <class T>
Result<T> as_error(Result<T, std::string> r) {
  if (!r) return std::unexpected(Error{std::move(r.error())});
  return std::move(*r);
}

}  // namespace

Status delete_in_list(const std::filesystem::path& root, std::string_view project, std::string_view task_id) {
  auto done = change_raw(root, project, [&](TaskList& list) -> Result<bool, std::string> {
    // erase_if may remove several tasks; an unchanged size means none had the id.
    const auto before = list.tasks.size();
    std::erase_if(list.tasks, [&](const Task& t) { return t.id == task_id; });
    if (list.tasks.size() == before) return std::unexpected(no_such_task(task_id));
    return true;
  });
  if (!done) return std::unexpected(Error{std::move(done.error())});
  return {};
}

Result<v2_tasks::Task> replace_in_list(const std::filesystem::path& root, std::string_view project,
                                       std::string_view task_id, v2_tasks::Task task) {
  return as_error(change<Task>(root, project, [&](TaskList& list) -> Result<Task, std::string> {
    Task* t = first_of(list, task_id);
    if (!t) return std::unexpected(no_such_task(task_id));
    // Set before the move, so the caller's own id is ignored. The task is moved from, so the
    // lambda can run only once.
    task.id = std::string(task_id);
    *t = std::move(task);
    return *t;
  }));
}

Result<v2_tasks::Task> mark_done_in_list(const std::filesystem::path& root, std::string_view project,
                                         std::string_view task_id, bool done) {
  return as_error(change<Task>(root, project, [&](TaskList& list) -> Result<Task, std::string> {
    Task* t = first_of(list, task_id);
    if (!t) return std::unexpected(no_such_task(task_id));
    t->status = done ? "done" : "todo";
    t->updated_at = collections::now_rfc3339_micros();
    return *t;
  }));
}

}  // namespace rez::tasks
