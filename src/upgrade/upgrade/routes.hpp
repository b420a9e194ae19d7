#pragma once
// POST /api/store/upgrade (the in-place upgrade of the projects folder) and
// POST /api/store/export-v1 (the older layout written into a new folder),
// each run on the blocking pool over the service's projects root. This is
// the router of the storage module: its other routes join it here.
namespace rez::api {
class Routes;
}

namespace rez::upgrade {
void router(api::Routes& routes);
}  // namespace rez::upgrade
