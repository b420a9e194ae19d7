#pragma once
// The store boot routes: GET /api/store/boot (the last report) and the ways
// out, POST /api/store/boot/retry, /start-postgres and /folder. The blocked
// gate lets them through.
namespace rez::api {
class Routes;
}

namespace rez::storage_boot {
void router(api::Routes& routes);
}  // namespace rez::storage_boot
