#include "panels/spaces_resolve/routes.hpp"

#include "control/api/adapter.hpp"
#include "panels/spaces_resolve/queries.hpp"

namespace rez::spaces_resolve {

void router(api::Routes& routes) {
  // The rows of this module served later, with the work that serves them.
  routes.later({"GET /api/spaces/resolve"}, "Stack sets and workspace links");
  // The query of the row above, decoded before it is served too.
  routes.query<ResolveQuery>("GET", "/api/spaces/resolve");
}

}  // namespace rez::spaces_resolve
