#pragma once
// The plan hierarchy of a project's tasks: each task's usable parent link
// and the counts of the tasks below every phase, epic and story. A parent
// link is kept only when it names another task, and the chain of ancestors
// above it neither comes back to the task nor runs deeper than 32 links.
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "v2/tasks/task.hpp"

namespace rez::collections {

// Phases, epics and stories hold other tasks.
bool is_container_kind(std::string_view kind);

struct TaskTree {
  // Each task id's place in the list (the first task of a repeated id).
  std::unordered_map<std::string_view, std::size_t> at;
  // Each task's parent's place, or -1.
  std::vector<std::ptrdiff_t> parent;
  // Per container: the tasks below it (not containers, not questions), those
  // done, and those started (doing, review or done).
  struct Counts {
    unsigned done = 0, total = 0, started = 0;
  };
  std::vector<Counts> counts;
};

// The tree of the tasks in list order; the ids are views of the list's.
TaskTree task_tree(const std::vector<v2_tasks::TaskPtr>& all);

}  // namespace rez::collections
