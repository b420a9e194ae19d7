/*
 * Binds no routes: the function leaves the table it is given unchanged.
 */
#include "control/api/adapter.hpp"
#include "project/project/routes.hpp"

namespace rez::project {

void bind_changelog_routes(api::Routes&) {}

}  // namespace rez::project
