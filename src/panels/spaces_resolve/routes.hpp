#pragma once
// What a space changes for a project: GET /api/spaces/resolve (the layer
// itself is project/spaces'). Least form: the route is served later; its
// query record is declared, so a query that does not decode is refused
// already.
namespace rez::api {
class Routes;
}

namespace rez::spaces_resolve {

void router(api::Routes& routes);

}  // namespace rez::spaces_resolve
