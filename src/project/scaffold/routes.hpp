#pragma once
// GET /api/scaffolders, GET and POST /api/projects/:id/scaffold.
namespace rez::api {
class Routes;
}

namespace rez::scaffold {
void router(api::Routes& routes);
}  // namespace rez::scaffold
