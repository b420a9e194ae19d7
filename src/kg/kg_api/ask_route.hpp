#pragma once
// POST /api/projects/:id/kg/ask: starts an ask job of the project with the
// engine "kg" and answers 202 with its ids; the runner goes on alone.
#include "control/api/adapter.hpp"

namespace rez::kg_api {

void ask_routes(api::Routes& routes);

}  // namespace rez::kg_api
