#pragma once
// The cloud workflows of the projects linked to the cloud platform: the
// list, and a workflow's rerun, pause, resume and cancel. Least form: the
// list's query record, read before the route answers; the routes are
// served later.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::workflows_routes {

// GET /api/automations/workflows: the cloud workflows of the linked
// projects.
struct WorkflowsQuery {
  std::optional<std::string> project;  // only the workflows of this local project
  std::optional<std::string> refresh;  // "1" or "true" asks every linked project again
  static constexpr bool kQuery = true;
  static const json::Record<WorkflowsQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::workflows_routes
