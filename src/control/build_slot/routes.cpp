/*
 * Serves the build slot's report over HTTP; every GET reads the slot folder anew, with no
 * parameters taken from the request.
 */
#include "control/build_slot/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/build_slot/build_slot.hpp"

namespace rez::build_slot {

namespace {

Status status_route(api::Context&) { return status(); }

}  // namespace

void router(api::Routes& routes) { routes.get("/api/build-slot", &status_route); }

}  // namespace rez::build_slot
