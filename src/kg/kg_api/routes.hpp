#pragma once
// The knowledge-graph routes of the control plane: status, jobs and
// reindex, settings, the read routes, context, ask and the Cypher rows.
#include "control/api/adapter.hpp"

namespace rez::kg_api {

void router(api::Routes& routes);

}  // namespace rez::kg_api
