#include "project/changelog/routes.hpp"

#include "control/api/adapter.hpp"

namespace rez::changelog {

void router(api::Routes& routes) { project::bind_changelog_routes(routes); }

}  // namespace rez::changelog
