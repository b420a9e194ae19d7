#include "project/project/routes.hpp"

#include "control/api/adapter.hpp"

namespace rez::project {

void router(api::Routes& routes) {
  bind_lifecycle_routes(routes);
  bind_plan_routes(routes);
  bind_settings_routes(routes);
  bind_assets_routes(routes);
  bind_changelog_routes(routes);
  routes.later_rest();
}

}  // namespace rez::project
