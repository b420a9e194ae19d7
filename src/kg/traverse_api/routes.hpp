#pragma once
// GET /api/projects/:id/kg/callers, POST …/kg/impact, GET …/kg/skeleton and
// GET …/kg/map.
namespace rez::api {
class Routes;
}

namespace rez::traverse_api {
void router(api::Routes& routes);
}
