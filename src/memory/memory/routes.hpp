#pragma once
// The memory routes: /api/memory and the routes below it.
namespace rez::api {
class Routes;
}
namespace rez::memory {
void router(api::Routes& routes);
}
