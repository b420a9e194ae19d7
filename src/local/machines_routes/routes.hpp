#pragma once
// The /api/machines routes: who the caller is, the failure form, the
// machine's answer form with the operations it allows now, and the wait an
// operation's answer may hold for its background work.
namespace rez::api {
class Routes;
}

namespace rez::machines_routes {

void router(api::Routes& routes);

}  // namespace rez::machines_routes
