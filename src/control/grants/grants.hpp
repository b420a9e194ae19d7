#pragma once
// The agent grant of the request being handled. Grants are not kept yet, so
// the lookup only knows the id the actor middleware recorded.
#include <optional>
#include <string>

namespace rez::grants {

struct TaskGrant {
  std::string id;
};

// The grant of the current request's agent seat, looked up; none outside
// such a request (and, while no grant store exists, always none).
std::optional<TaskGrant> current_task_grant();

}  // namespace rez::grants
