#include "local/search/routes.hpp"

#include "control/api/adapter.hpp"
#include "local/search/queries.hpp"

namespace rez::project_search {

void router(api::Routes& routes) {
  // The rows of this module served later, each with the work that serves it.
  routes.later({"GET /api/projects/:id/search"}, "API handlers: collections, smoke, releases");
  routes.later({"POST /api/projects/:id/search/reindex"}, "API handlers: runs, voice, automations opt-in");
  routes.query<ProjectSearchQuery>("GET", "/api/projects/:id/search");
}

}  // namespace rez::project_search
