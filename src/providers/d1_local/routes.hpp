#pragma once
// A project's local D1 routes (/api/projects/:id/d1/local...).
namespace rez::api {
class Routes;
}

namespace rez::d1_local {

void router(api::Routes& routes);

}  // namespace rez::d1_local
