#include "local/db_studio/routes.hpp"

#include "control/api/adapter.hpp"
#include "local/db_studio/db_studio.hpp"

namespace rez::db_studio {

namespace {

json::Value details_route(api::Context&) { return details().value_or(json::Value()); }

}  // namespace

void router(api::Routes& routes) { routes.get("/api/services/db-studio/details", &details_route); }

}  // namespace rez::db_studio
