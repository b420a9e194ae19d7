#pragma once
// The catalogue routes: GET /api/catalog, /cost, /item/:id, /loaded and
// /loaded/:session, POST /refresh and PUT /loaded/:session.
namespace rez::api {
class Routes;
}
namespace rez::catalog {
void router(api::Routes& routes);
}
