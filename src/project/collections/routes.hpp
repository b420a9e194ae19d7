#pragma once
// The routes of a project's collections, records and documents: the record
// reads and writes under /api/projects/:id/c/, the declarations, and the
// technology choices. routes.cpp binds them; each group's handlers are in
// its own routes_<group>.cpp.
namespace rez::api {
class Routes;
}

namespace rez::collections {

void router(api::Routes& routes);

}  // namespace rez::collections
