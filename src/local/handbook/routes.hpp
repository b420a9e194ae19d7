#pragma once
// The handbook routes: GET /api/handbook, /api/handbook/search,
// GET/POST/PUT/DELETE /api/handbook/entry, POST /api/handbook/reset and
// GET /api/handbook/asset. Each resolves the folder anew.
namespace rez::api {
class Routes;
}

namespace rez::handbook {

void router(api::Routes& routes);

}  // namespace rez::handbook
