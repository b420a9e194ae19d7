#pragma once
// POST /api/projects/:id/asana/connect, …/pull, …/push, …/import and GET
// …/asana/import/preview.
namespace rez::api {
class Routes;
}

namespace rez::asana_sync {

void router(api::Routes& routes);

}  // namespace rez::asana_sync
