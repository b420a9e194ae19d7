#pragma once
// GET /api/plans/:project/export and POST /api/plans/import.
namespace rez::api {
class Routes;
}

namespace rez::plan_io {

void router(api::Routes& routes);

}  // namespace rez::plan_io
