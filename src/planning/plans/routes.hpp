#pragma once
// The plan routes: list the plans, make one, read one whole, move its
// items' dates in one change.
namespace rez::api {
class Routes;
}

namespace rez::plans {

void router(api::Routes& routes);

}  // namespace rez::plans
