#pragma once
// GET /api/app/update-check.
namespace rez::api {
class Routes;
}

namespace rez::app_update {

void router(api::Routes& routes);

}  // namespace rez::app_update
