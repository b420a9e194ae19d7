#pragma once
// POST /api/projects/:id/find.
namespace rez::api {
class Routes;
}

namespace rez::find {
void router(api::Routes& routes);
}
