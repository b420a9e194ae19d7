#pragma once
// The task document of a plain project (`tasks.json`): the project's tasks
// in their order, the counter of task ids and the guide blocks already
// lifted into tasks.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "v2/tasks/task.hpp"

namespace rez::tasks {

using v2_tasks::Task;

struct Doc {
  std::vector<Task> tasks;
  std::uint64_t next = 0;             // the number in the last task id handed out
  std::vector<std::string> migrated;  // ids of task blocks already lifted
  bool operator==(const Doc&) const = default;
  static const json::Record<Doc>& json_record();
};

}  // namespace rez::tasks
