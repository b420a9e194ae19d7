/*
 * Registers one GET route whose handler hands back the watcher's state as a typed struct.
 */
#include "files/store_watcher/routes.hpp"

#include "control/api/adapter.hpp"
#include "files/store_watcher/store_watcher.hpp"

namespace rez::store_watcher {

namespace {

// Nothing is read from the request; before start() the answer holds only `running` false and
// `enabled`.
WatchStatus watch_status(api::Context&) { return status(); }

}  // namespace

void router(api::Routes& routes) { routes.get("/api/store/watch", &watch_status, api::Runs::WhereRead); }

}  // namespace rez::store_watcher
