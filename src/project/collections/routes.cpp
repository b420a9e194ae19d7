#include "project/collections/routes.hpp"

#include "control/api/adapter.hpp"

namespace rez::collections {

void router(api::Routes& routes) {
  project::bind_documents_routes(routes);
  project::bind_records_routes(routes);
  project::bind_record_write_routes(routes);
  project::bind_collections_routes(routes);
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/projects/:id/outline/layout"}, "API handlers: installs, trash, terminals");
  routes.later({"PUT /api/projects/:id/outline/layout/:task_id"}, "API handlers: styles, instructions, scans, git");
  routes.later({"POST /api/projects/:id/changes/:rid/archive"}, "API handlers: collections, smoke, releases");
}

}  // namespace rez::collections
