#pragma once
// The query record of GET /api/projects/:id/tasks, the project's flattened
// action list: two text switches, `count` for the totals alone and
// `unlifted` for the task blocks no record is anchored to yet; the route
// decides which values count as on.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::tasks {

struct TasksQuery {
  std::optional<std::string> count;
  std::optional<std::string> unlifted;
  static constexpr bool kQuery = true;
  static const json::Record<TasksQuery>& json_record();
};

}  // namespace rez::tasks
