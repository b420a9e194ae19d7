#pragma once
// Where each task of a project's task tree stands: whether it is ready to be
// picked up, which dependencies still hold it (a task of another project
// written "project:task"), and, for phases, epics and stories, a status
// derived from the tasks below them. Built from the project's overview,
// which is kept for the process and built again once it is 29 seconds old,
// a write has gone through since, or the task list changed on disk.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/collections/task_tree.hpp"
#include "v2/tasks/task.hpp"

namespace rez::tasks {

namespace fs = std::filesystem;

// The overview of a project's task tree.
struct Overview {
  std::shared_ptr<const std::vector<v2_tasks::TaskPtr>> tasks;  // never null
  collections::TaskTree tree;
  // Per task: the ids of its own project's tasks that still hold it.
  std::vector<std::vector<std::string>> blockers;
  // A dependency on a task of another project.
  struct Elsewhere {
    std::size_t from;
    std::string project;
    std::string to;
  };
  std::vector<Elsewhere> elsewhere;
  // Tasks to do with nothing of their own project holding them.
  std::vector<bool> candidate;
};

// The task's kind as the tree reads it: "phase", "epic", "story",
// "question" or "task"; its status: "doing", "blocked", "review", "done" or
// "todo".
std::string_view kind_code(std::string_view kind);
std::string_view status_code(std::string_view status);

// The project's overview, from the process-wide cache while it is fresh.
Result<std::shared_ptr<const Overview>> load_overview_cached(const fs::path& root, std::string_view id);

// Dependencies on tasks of other projects, each other project's overview
// loaded once for as long as the resolver lives (one request). Not shared
// between threads.
class Needs {
 public:
  explicit Needs(fs::path root) : root_(std::move(root)) {}
  // None when the need is met: the task there is done, or, for a phase,
  // epic or story there, it has tasks and all of them are done. A task the
  // other project does not have, or a project text that is no project id,
  // counts as met; a project that cannot be loaded does not. Else the need
  // as written, "project:task".
  std::optional<std::string> unmet(const Overview::Elsewhere& need);

 private:
  const Overview* other(const std::string& project);
  fs::path root_;
  std::map<std::string, std::shared_ptr<const Overview>, std::less<>> others_;
};

// {"states": {<task id>: {derivedStatus?, done?, total?, ready, blockedBy}}}.
Result<json::Value> task_states(const fs::path& root, std::string_view id);

}  // namespace rez::tasks
