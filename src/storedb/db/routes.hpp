#pragma once
// The database routes under /api/db: the status, the bootstrap, connecting,
// testing, disconnecting and forgetting the database, and the
// database jobs.
namespace rez::api {
class Routes;
}

namespace rez::db {
void router(api::Routes& routes);
}  // namespace rez::db
