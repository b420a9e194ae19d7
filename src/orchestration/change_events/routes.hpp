#pragma once
// The change-rule routes under /api/db/triggers.
namespace rez::api {
class Routes;
}

namespace rez::change_events {

void router(api::Routes& routes);

}  // namespace rez::change_events
