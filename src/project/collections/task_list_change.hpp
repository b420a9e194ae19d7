#pragma once
// Changes of a project's task list. Every change is one transaction: the
// project's "tasks" write lock (in a folder store its folder lock, held from
// the load to the save), the whole list loaded, the caller's step run on it
// in memory, the list saved whole. A step that fails saves nothing; a plain
// tasks.json that is there but does not parse refuses every change with a
// sentence that names it and is never written over.
//
// Plain projects keep {tasks, next, migrated} in <root>/<id>/tasks.json; a
// folder store keeps tasks/<id>.md and migrated.json through the split
// layout's task store, which writes only the tasks that changed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "v2/project_records/records.hpp"
#include "v2/tasks/task.hpp"

namespace rez::tasks {

namespace fs = std::filesystem;
using v2_tasks::Task;

// The task list as a change holds it.
struct TaskList {
  std::vector<Task> tasks;            // in task order
  std::uint64_t next = 0;             // plain projects: the last number handed out
  std::vector<std::string> migrated;  // guide blocks already lifted into tasks
  bool from_store = false;            // read from the project's folder store
};

// Reads the list as it is now, without a lock (a plain file that does not
// parse is the error that names it).
Result<TaskList, std::string> load(const fs::path& root, std::string_view id);

// One change step; its error ends the change with nothing written.
template <class T>
using Step = std::function<Result<T, std::string>(TaskList&)>;

// The transaction. The step gives whether there is anything to save;
// `after` runs once the list is saved, the lock still held (the journal
// entry), and its error is the change's.
Result<void, std::string> change_raw(const fs::path& root, std::string_view id,
                                     const std::function<Result<bool, std::string>(TaskList&)>& step,
                                     const std::function<Result<void, std::string>()>& after = {});

template <class T>
Result<T, std::string> change(const fs::path& root, std::string_view id, const Step<T>& step) {
  std::optional<T> out;
  auto done = change_raw(root, id, [&](TaskList& list) -> Result<bool, std::string> {
    auto r = step(list);
    if (!r) return std::unexpected(r.error());
    out.emplace(std::move(*r));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

// A new task id for the list: plain, "task_" and the next counter (three
// digits at least); a folder store, counter ids when REZ_STORE_IDS=counter
// (one more than the largest among the list's), else the store's random id.
Result<std::string, std::string> next_task_id(TaskList& list, const fs::path& root, std::string_view id);

// Lifts the guide's task blocks into tasks, once per block; the number made.
Result<std::uint64_t, std::string> import_plan_blocks(TaskList& list, const std::vector<project::Step>& steps,
                                                      const std::map<std::string, bool>& done, const fs::path& root,
                                                      std::string_view id);

// Moves the task to the position (past the end: last); the ids in their new
// order, or "no record '<id>' in tasks".
Result<std::vector<std::string>, std::string> move_task(TaskList& list, std::string_view task_id, std::uint64_t to);

// One plan item's new dates; `base_updated_at`, when given, is the update
// time the item had when the move was made.
struct ScheduleMove {
  std::string id;
  std::string start;
  std::string end;
  std::optional<std::string> base_updated_at;
};
// Every move applied in one change of the list, or none: the items whose
// start or end changed (their update time stamped), or
// "NOTFOUND:no item <ids> in plan '<plan>': …" when ids are not items of
// the list, "STALE:<ids> changed since the schedule was made, …" when items
// changed since their base, another text when the store fails.
Result<std::uint64_t> apply_schedule_moves(const fs::path& root, std::string_view plan_id,
                                           const std::vector<ScheduleMove>& moves);

}  // namespace rez::tasks
