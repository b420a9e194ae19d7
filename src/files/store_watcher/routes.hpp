#pragma once
// GET /api/store/watch.
namespace rez::api {
class Routes;
}

namespace rez::store_watcher {

void router(api::Routes& routes);

}  // namespace rez::store_watcher
