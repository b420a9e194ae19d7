#include "ui/component_library/routes.hpp"

#include "control/api/adapter.hpp"
#include "ui/component_library/queries.hpp"

namespace rez::component_library {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later(
      {"GET /api/components", "GET /api/components/settings", "PUT /api/components/settings",
       "POST /api/components/sets", "PATCH /api/components/sets/:id", "DELETE /api/components/sets/:id",
       "POST /api/components/items", "POST /api/components/move", "POST /api/components/push",
       "GET /api/components/:set/:name", "PATCH /api/components/:set/:name", "DELETE /api/components/:set/:name"},
      "Component library");
  // The queries of the rows above, decoded before they are served too.
  for (const char* path : {"/api/components", "/api/components/settings", "/api/components/:set/:name"})
    routes.query<ComponentsQuery>("GET", path);
  for (const char* path : {"/api/components/sets/:id", "/api/components/:set/:name"})
    routes.query<ConfirmQuery>("DELETE", path);
}

}  // namespace rez::component_library
