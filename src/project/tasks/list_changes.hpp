#pragma once
// Three changes of one task, each one transaction of the task list (the
// project's "tasks" write lock, the whole list loaded, changed and saved):
// delete it, replace it, mark it done or not done. "no such task: <id>"
// when the list has none of that id; nothing is written then.
#include <filesystem>
#include <string_view>

#include "base/result/result.hpp"
#include "v2/tasks/task.hpp"

namespace rez::tasks {

// Every task of that id removed.
Status delete_in_list(const std::filesystem::path& root, std::string_view project, std::string_view task_id);
// The first task of that id replaced in its place, keeping the id.
Result<v2_tasks::Task> replace_in_list(const std::filesystem::path& root, std::string_view project,
                                       std::string_view task_id, v2_tasks::Task task);
// status "done" or "todo", updatedAt now.
Result<v2_tasks::Task> mark_done_in_list(const std::filesystem::path& root, std::string_view project,
                                         std::string_view task_id, bool done);

}  // namespace rez::tasks
