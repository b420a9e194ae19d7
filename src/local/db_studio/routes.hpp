#pragma once
// GET /api/services/db-studio/details: the database studio's addresses and
// database names once installed, null before.
namespace rez::api {
class Routes;
}

namespace rez::db_studio {

void router(api::Routes& routes);

}  // namespace rez::db_studio
