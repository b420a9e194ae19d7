#include "control/grants/grants.hpp"

#include "control/actor/actor.hpp"

namespace rez::grants {

std::optional<TaskGrant> current_task_grant() {
  auto id = actor::current_task_grant_id();
  if (!id) return std::nullopt;
  // No grant store yet: an id that cannot be looked up is no grant.
  return std::nullopt;
}

}  // namespace rez::grants
